#include "SafeText.h"

#include <cstddef>
#include <cstdint>

namespace {

const char kDigits[] = "0123456789abcdef";

void AppendByteEscape(std::string& out, uint8_t byte)
{
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
}

// Length of the valid UTF-8 sequence at text[at] (2 to 4), or 0.
size_t Utf8SequenceLength(const std::string& text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    uint32_t min = 0;
    uint32_t code = 0;
    // Lead bytes C0, C1 and F5 to FF are refused here, because they can only start overlong or
    // out-of-range sequences.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min = 0x80;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3Fu);
    }
    // Catches what the lead ranges let through: overlong forms (E0 80 80 decodes to 0, below
    // 0x800), surrogates (ED A0 80 gives 0xD800) and values past U+10FFFF (F4 90 and up).
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string EscapedText(const std::string& text, bool keepLineBreaks)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<uint8_t>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += text[i++];
            continue;
        }
        if (byte < 0x80) {
            ++i;
            // With keepLineBreaks only the line feed and the tab pass raw; a carriage return is
            // still escaped.
            if (keepLineBreaks && (byte == '\n' || byte == '\t'))
                out += static_cast<char>(byte);
            else if (byte == '\n')
                out += "\\n";
            else if (byte == '\r')
                out += "\\r";
            else if (byte == '\t')
                out += "\\t";
            else
                AppendByteEscape(out, byte);
            continue;
        }
        const size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            AppendByteEscape(out, byte);
            ++i;
            continue;
        }
        // U+0080..U+009F: the C1 controls.
        if (length == 2 && byte == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
            const auto code = static_cast<uint8_t>(text[i + 1]);
            out += "\\u00";
            out += kDigits[code >> 4];
            out += kDigits[code & 0x0F];
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}
