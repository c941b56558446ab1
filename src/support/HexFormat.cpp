/*
 * Hex text in both directions: AppendHexBytes writes bytes as lower-case digit pairs and
 * ParseHexBytes reads packed pairs back, with HexDigitValue as the one digit table every reader
 * shares. ParseHexField is the forgiving reader for typed fields, and ParseStrictNumber is the
 * all-or-nothing one for command lines. Both add up digits in 64 bits, so a value past 32 bits is
 * caught before it would be truncated.
 */
#include "HexFormat.h"

#include <cctype>

void AppendHexBytes(std::string& out, const uint8_t* bytes, size_t count, bool separated)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        if (i && separated)
            out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
}

// Accepts either case; -1 marks a non-digit, and each caller tests for it with a sign check.
static int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& bytes)
{
    // An odd count is refused before `bytes` is touched, so it keeps its old contents; a bad digit
    // found later leaves the pairs read so far.
    if (text.size() % 2)
        return false;
    bytes.clear();
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

uint32_t ParseHexField(const std::string& text, size_t maxChars)
{
    const size_t n = (maxChars && text.size() > maxChars) ? maxChars : text.size();
    size_t i = 0;
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                     text[i] == '\v' || text[i] == '\f'))
        ++i;
    // The prefix is skipped only when a hex digit follows it, so "0x" alone or "0xg" reads the
    // leading 0, stops at the x and gives 0.
    if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        i + 2 < n && HexDigitValue(text[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < n; ++i) {
        const int d = HexDigitValue(text[i]);
        if (d < 0)
            break;
        value = value * 16 + static_cast<uint64_t>(d);
        // Once set, the flag decides the result, so it does not matter if the value wraps after
        // many more digits.
        if (value > 0xFFFFFFFFull)
            overflow = true;
    }
    return overflow ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

bool ParseStrictNumber(const std::string& text, int base, uint32_t& value)
{
    size_t i = 0;
    // size > 2 means a bare "0x" is not stripped; its x then fails the digit check.
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        i = 2;
    if (i >= text.size())
        return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        int d = HexDigitValue(text[i]);
        // d >= base rejects a to f in base 10, because base 10 also goes through the hex table.
        if (d < 0 || d >= base)
            return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFull)
            return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}
