#include "HexEditRules.h"

#include <cstdio>

namespace {

constexpr char16_t kBackspace = 0x08;

char16_t CharAt(std::u16string_view text, size_t index)
{
    return index < text.size() ? text[index] : char16_t(0);
}

bool IsX(char16_t ch)
{
    return ch == u'x' || ch == u'X';
}

bool IsHexDigit(char16_t ch)
{
    return (ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'F') || (ch >= u'a' && ch <= u'f');
}

int DigitValue(char16_t ch, int base)
{
    int value = -1;
    if (ch >= u'0' && ch <= u'9')
        value = ch - u'0';
    else if (ch >= u'A' && ch <= u'F')
        value = ch - u'A' + 10;
    else if (ch >= u'a' && ch <= u'f')
        value = ch - u'a' + 10;
    return value < base ? value : -1;
}

bool IsBlank(char16_t ch)
{
    return ch == u' ' || (ch >= u'\t' && ch <= u'\r');
}

// Reads a number the way scanf's "%x" (base 16) or "%d" (base 10) does:
// leading blanks, an optional sign, for base 16 an optional "0x"/"0X", then
// digits up to the first character that is not one. Text without digits reads
// as 0; a negative number gives its 32-bit two's complement. Returns false when
// the number does not fit in 32 bits.
bool ReadNumber(std::u16string_view text, int base, uint32_t& value)
{
    size_t i = 0;
    while (IsBlank(CharAt(text, i)))
        ++i;
    bool negative = false;
    if (CharAt(text, i) == u'+' || CharAt(text, i) == u'-') {
        negative = CharAt(text, i) == u'-';
        ++i;
    }
    if (base == 16 && CharAt(text, i) == u'0' && IsX(CharAt(text, i + 1)) && DigitValue(CharAt(text, i + 2), 16) >= 0)
        i += 2;

    // A negative decimal must fit a signed 32-bit number; everything else an unsigned one.
    const uint64_t limit = (negative && base == 10) ? 0x80000000u : 0xFFFFFFFFu;
    uint64_t magnitude = 0;
    for (int digit = DigitValue(CharAt(text, i), base); digit >= 0; digit = DigitValue(CharAt(text, ++i), base)) {
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (magnitude > limit)
            return false;
    }
    const auto low = static_cast<uint32_t>(magnitude);
    value = negative ? 0u - low : low;
    return true;
}

std::u16string Widen(const char* text)
{
    std::u16string wide;
    for (; *text; ++text)
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return wide;
}

} // namespace

bool HexEditHasPrefix(std::u16string_view text)
{
    return IsX(CharAt(text, 1));
}

bool HexEditIsLeadingZeroSelected(std::u16string_view text, HexEditSelection selection)
{
    return HexEditHasPrefix(text) && selection.Start == 0 && selection.End == 1;
}

bool HexEditFilterChar(std::u16string_view text, HexEditSelection selection, char16_t& ch)
{
    const bool prefix = HexEditHasPrefix(text);
    const char16_t c0 = CharAt(text, 0);
    const char16_t c = ch;

    if (c < 0x20) {
        // Backspace must not take the "0" away from its 'x'.
        return !(c == kBackspace && prefix && c0 == u'0' && selection.End == 1);
    }
    // Nothing may be typed in front of or inside the prefix unless the selection reaches past it.
    if (prefix && selection.Start <= 1 && selection.End <= 1)
        return false;
    if (selection.Start == 1 && IsX(c) && c0 == u'0') {
        ch = u'x';
        return true;
    }
    if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))
        return true;
    if (c >= u'a' && c <= u'f') {
        ch = static_cast<char16_t>(c - 0x20);
        return true;
    }
    return false;
}

bool HexEditAllowsDelete(std::u16string_view text, HexEditSelection selection)
{
    return !(HexEditHasPrefix(text) && selection.Start == 0 && selection.End <= 1);
}

bool HexEditIsPasteAllowed(std::u16string_view text, HexEditSelection selection, std::u16string_view pasted)
{
    const bool prefix = HexEditHasPrefix(text);
    const char16_t c0 = CharAt(text, 0);
    const size_t n = pasted.size();

    // Nothing may land in front of or inside the prefix unless the selection reaches past it.
    if (prefix && selection.End <= 1)
        return false;

    size_t skip = 0;
    if (n >= 2 && pasted[0] == u'0' && IsX(pasted[1])) {
        // A pasted prefix may only replace the existing one as a whole, or go to the start.
        if (prefix) {
            if (!(selection.Start == 0 && selection.End >= 2))
                return false;
        } else if (selection.Start > 0) {
            return false;
        }
        skip = 2;
    }

    if (n >= 1) {
        const bool leadingX = IsX(pasted[0]);
        if (c0 == u'0' && leadingX)
            ++skip;
        // A pasted 'x' must land right after a leading "0".
        if (leadingX && !(c0 == u'0' && selection.Start == 1 && selection.End >= 1))
            return false;
    }

    for (size_t i = skip; i < n; ++i) {
        if (!IsHexDigit(pasted[i]))
            return false;
    }
    return true;
}

bool HexEditIsWellFormed(std::u16string_view text)
{
    const size_t start = HexEditHasPrefix(text) && text.front() == u'0' ? 2 : 0;
    for (size_t i = start; i < text.size(); ++i) {
        if (!IsHexDigit(text[i]))
            return false;
    }
    return true;
}

bool HexEditIsCommandEnabled(int command, const HexEditMenuState& state)
{
    const HexEditSelection selection = state.Selection;
    const bool empty = selection.Start == selection.End;
    switch (command) {
    case HEXEDIT_CMD_UNDO:
        return state.CanUndo && !state.ReadOnly;
    case HEXEDIT_CMD_CUT:
    case HEXEDIT_CMD_CLEAR:
        return !empty && !state.ReadOnly && !HexEditIsLeadingZeroSelected(state.Text, selection);
    case HEXEDIT_CMD_COPY:
        return !empty;
    case HEXEDIT_CMD_PASTE:
        return !state.ReadOnly && state.ClipboardHasText &&
               HexEditIsPasteAllowed(state.Text, selection, state.ClipboardText);
    case HEXEDIT_CMD_SELECTALL:
        return !state.Text.empty() &&
               !(selection.Start == 0 && static_cast<size_t>(selection.End) == state.Text.size());
    case HEXEDIT_CMD_CONVERT:
        return !state.Text.empty() && state.Text != u"0x";
    default:
        return false;
    }
}

std::u16string HexEditNormalizeText(std::u16string_view text)
{
    std::u16string normalized(text);
    for (char16_t& ch : normalized) {
        if (IsX(ch))
            ch = u'x';
        else if (ch >= u'a' && ch <= u'z')
            ch = static_cast<char16_t>(ch - 0x20);
    }
    return normalized;
}

bool HexEditConvert(std::u16string_view text, bool changed, std::u16string& converted)
{
    uint32_t value = 0;
    char formatted[16];
    if (changed) {
        // Only a lower-case "0x" is skipped here; "%x" itself accepts "0X".
        if (text.substr(0, 2) == u"0x")
            text.remove_prefix(2);
        if (!ReadNumber(text, 16, value))
            return false;
        std::snprintf(formatted, sizeof formatted, "%u", value);
    } else {
        if (!ReadNumber(text, 10, value))
            return false;
        std::snprintf(formatted, sizeof formatted, "0x%X", value);
    }
    converted = Widen(formatted);
    return true;
}

std::u16string HexEditFormatValue(uint32_t value, bool hexadecimal, uint8_t widthCode)
{
    char formatted[16];
    if (!hexadecimal)
        std::snprintf(formatted, sizeof formatted, "%u", value);
    else if (widthCode == 0)
        std::snprintf(formatted, sizeof formatted, "%02X", value);
    else if (widthCode == 1)
        std::snprintf(formatted, sizeof formatted, "%04X", value);
    else
        std::snprintf(formatted, sizeof formatted, "%08X", value);
    return Widen(formatted);
}
