// The rules of the hexadecimal entry field, toolkit-free: what a typed
// character, a key, a paste and Convert do to the field's text, which context
// menu commands are open, and how the program formats a value. Each host's
// control (the Qt CHexEdit, a subclassed Win32 edit) asks these functions and
// only carries out their answer. Text is UTF-16, as both toolkits keep it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The selection of the field: End is one past the last selected character;
// Start equals End for a bare caret.
struct HexEditSelection
{
    int Start = 0;
    int End = 0;
};

// Command ids of the context menu entries (the standard edit messages and the
// field's own two).
constexpr int HEXEDIT_CMD_UNDO = 0x00C7;        // EM_UNDO
constexpr int HEXEDIT_CMD_CUT = 0x0300;         // WM_CUT
constexpr int HEXEDIT_CMD_COPY = 0x0301;        // WM_COPY
constexpr int HEXEDIT_CMD_PASTE = 0x0302;       // WM_PASTE
constexpr int HEXEDIT_CMD_CLEAR = 0x0303;       // WM_CLEAR
constexpr int HEXEDIT_CMD_SELECTALL = 0x0B00;   // ID_HEXEDIT_SELECTALL
constexpr int HEXEDIT_CMD_CONVERT = 0x0B01;     // WM_HEXEDIT_CONVERT

// The text carries a "0x" prefix when its second character is 'x' or 'X'.
bool HexEditHasPrefix(std::u16string_view text);

// Exactly the prefix's leading "0" is selected (what Cut and Delete refuse).
bool HexEditIsLeadingZeroSelected(std::u16string_view text, HexEditSelection selection);

// A typed character `ch` in `text` with `selection`: false refuses it (nothing
// happens); true lets it through, with `ch` perhaps replaced ('a'..'f'
// upper-cased, the prefix's 'x' lower-cased). Control characters pass except a
// Backspace that would take the prefix's "0" away from its 'x'.
bool HexEditFilterChar(std::u16string_view text, HexEditSelection selection, char16_t& ch);

// The Delete key: false when it would remove the prefix's "0" on its own.
bool HexEditAllowsDelete(std::u16string_view text, HexEditSelection selection);

// Whether `pasted` may replace `selection` of `text`.
bool HexEditIsPasteAllowed(std::u16string_view text, HexEditSelection selection, std::u16string_view pasted);

// Hexadecimal digits with an optional "0x" in front: what typing and pasting
// through the rules can produce.
bool HexEditIsWellFormed(std::u16string_view text);

// What the context menu's entries need to know of the field and the clipboard.
struct HexEditMenuState
{
    std::u16string_view Text;
    HexEditSelection Selection;
    bool ReadOnly = false;
    bool CanUndo = false;
    bool ClipboardHasText = false;
    std::u16string_view ClipboardText;
};

// Whether a context menu command is open (not greyed); false for an id that
// is not one of the menu's.
bool HexEditIsCommandEnabled(int command, const HexEditMenuState& state);

// The clipboard's text as the menu's edit commands leave it: every 'x' and
// 'X' as 'x', every other ASCII letter upper-cased.
std::u16string HexEditNormalizeText(std::u16string_view text);

// Convert: hexadecimal to decimal once the field has changed (`changed`),
// decimal to "0x" hexadecimal before. Text without a readable number gives 0.
// False (and `converted` untouched) when the number does not fit in 32 bits:
// the field then stays as it is.
bool HexEditConvert(std::u16string_view text, bool changed, std::u16string& converted);

// SetValue's text: "%u" (hexadecimal false) or upper-case hexadecimal without
// prefix with at least 2 (widthCode 0), 4 (1) or 8 (other) digits.
std::u16string HexEditFormatValue(uint32_t value, bool hexadecimal, uint8_t widthCode);
