// The hex field's rules without a toolkit: each case is the field's text and
// selection, what happens to it, and the answer a host must carry out.
#include "HexEditRules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Narrow(std::u16string_view text)
{
    std::string narrow;
    for (char16_t ch : text)
        narrow.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    return narrow;
}

struct CharCase
{
    const char16_t* Text;
    int Start, End;
    char16_t Typed;
    bool Passes;
    char16_t Becomes;   // what passes (ignored when refused)
};

TEST(HexEditRulesTest, TypedCharactersAreFilteredAndCased)
{
    const CharCase cases[] = {
        {u"", 0, 0, u'5', true, u'5'},
        {u"", 0, 0, u'f', true, u'F'},            // typed digits are stored upper-case
        {u"", 0, 0, u'A', true, u'A'},
        {u"", 0, 0, u'g', false, 0},
        {u"", 0, 0, u' ', false, 0},
        {u"0", 1, 1, u'X', true, u'x'},           // the prefix: "0", then x, kept lower-case
        {u"0", 1, 1, u'x', true, u'x'},
        {u"5", 1, 1, u'x', false, 0},             // an 'x' only right after a leading "0"
        {u"0x", 2, 2, u'x', false, 0},            // no second x
        {u"0x1", 3, 3, u'f', true, u'F'},
        {u"0x12", 0, 0, u'5', false, 0},          // nothing in front of the prefix
        {u"0x12", 1, 1, u'5', false, 0},          // nor inside it
        {u"0x12", 0, 1, u'5', false, 0},
        {u"0x12", 0, 4, u'5', true, u'5'},        // a selection reaching past it is replaced
        {u"0x12", 2, 2, u'5', true, u'5'},
        {u"0x12", 1, 1, 0x08, false, 0},          // Backspace would take the "0" off its x
        {u"0x12", 0, 1, 0x08, false, 0},
        {u"0x12", 2, 2, 0x08, true, 0x08},        // Backspace of the x itself
        {u"0x12", 1, 1, u'\t', true, u'\t'},      // other control characters pass
        {u"0x12", 0, 0, 0x1B, true, 0x1B},
        {u"012", 1, 1, 0x08, true, 0x08},         // without its x the "0" is a digit
    };
    for (const CharCase& c : cases) {
        char16_t ch = c.Typed;
        const bool passes = HexEditFilterChar(c.Text, {c.Start, c.End}, ch);
        SCOPED_TRACE(Narrow(c.Text) + " [" + std::to_string(c.Start) + "," + std::to_string(c.End) +
                     "] typed " + std::to_string(c.Typed));
        EXPECT_EQ(passes, c.Passes);
        if (c.Passes) {
            EXPECT_EQ(ch, c.Becomes);
        }
    }
}

// Typing a sequence into an empty field, carrying out each answer as a host does.
TEST(HexEditRulesTest, TypingBuildsOnlyHexadecimalText)
{
    const struct
    {
        const char16_t* Typed;
        const char16_t* Result;
    } cases[] = {
        {u"0X1f", u"0x1F"},
        {u"g x5", u"5"},
        {u"0xx2", u"0x2"},
        {u"abc", u"ABC"},
    };
    for (const auto& c : cases) {
        std::u16string text;
        for (const char16_t* p = c.Typed; *p; ++p) {
            char16_t ch = *p;
            const int caret = static_cast<int>(text.size());
            if (HexEditFilterChar(text, {caret, caret}, ch))
                text.push_back(ch);
        }
        EXPECT_EQ(Narrow(text), Narrow(c.Result)) << Narrow(c.Typed);
    }
}

TEST(HexEditRulesTest, DeleteAndCutKeepThePrefixZero)
{
    const struct
    {
        const char16_t* Text;
        int Start, End;
        bool DeleteAllowed;
        bool LeadingZeroSelected;   // what Ctrl+X, Cut and Delete of the menu refuse
    } cases[] = {
        {u"0x12", 0, 0, false, false}, {u"0x12", 0, 1, false, true}, {u"0x12", 1, 1, true, false},
        {u"0x12", 0, 2, true, false},  {u"0X12", 0, 1, false, true}, {u"012", 0, 0, true, false},
        {u"012", 0, 1, true, false},   {u"", 0, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.Text) + " [" + std::to_string(c.Start) + "," + std::to_string(c.End) + "]");
        EXPECT_EQ(HexEditAllowsDelete(c.Text, {c.Start, c.End}), c.DeleteAllowed);
        EXPECT_EQ(HexEditIsLeadingZeroSelected(c.Text, {c.Start, c.End}), c.LeadingZeroSelected);
    }
}

TEST(HexEditRulesTest, PasteIsCheckedAgainstTextAndSelection)
{
    const struct
    {
        const char16_t* Text;
        int Start, End;
        const char16_t* Pasted;
        bool Allowed;
    } cases[] = {
        {u"", 0, 0, u"0x1A", true},
        {u"0x12", 4, 4, u"0x1A", false},     // a prefix only at the start
        {u"0x12", 0, 4, u"0x1A", true},      // replacing the whole prefix
        {u"0x12", 0, 1, u"0x1A", false},
        {u"12", 1, 1, u"0x1A", false},
        {u"0", 1, 1, u"x5", true},           // an x right after a leading "0"
        {u"5", 1, 1, u"x5", false},
        {u"0", 0, 0, u"x5", false},
        {u"", 0, 0, u"12G", false},
        {u"", 0, 0, u"ab", true},            // lower case may be pasted as it is
        {u"", 0, 0, u"", true},              // an empty text is allowed
        {u"0x12", 1, 1, u"5", false},        // nothing in front of or inside the prefix
        {u"0x12", 0, 0, u"", false},
        {u"0x12", 2, 2, u"5", true},
        {u"0x12", 2, 2, u" 5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.Text) + " [" + std::to_string(c.Start) + "," + std::to_string(c.End) + "] <- " +
                     Narrow(c.Pasted));
        EXPECT_EQ(HexEditIsPasteAllowed(c.Text, {c.Start, c.End}, c.Pasted), c.Allowed);
    }
}

TEST(HexEditRulesTest, MenuEntriesAreGreyedByState)
{
    // On an empty field only Paste (of acceptable text) is open.
    HexEditMenuState empty;
    empty.ClipboardHasText = true;
    empty.ClipboardText = u"12";
    for (int command : {HEXEDIT_CMD_UNDO, HEXEDIT_CMD_CUT, HEXEDIT_CMD_COPY, HEXEDIT_CMD_CLEAR,
                        HEXEDIT_CMD_SELECTALL, HEXEDIT_CMD_CONVERT})
        EXPECT_FALSE(HexEditIsCommandEnabled(command, empty)) << command;
    EXPECT_TRUE(HexEditIsCommandEnabled(HEXEDIT_CMD_PASTE, empty));

    HexEditMenuState prefix;
    prefix.Text = u"0x";
    prefix.Selection = {0, 1};
    prefix.CanUndo = true;
    EXPECT_FALSE(HexEditIsCommandEnabled(HEXEDIT_CMD_CONVERT, prefix));   // exactly "0x"
    EXPECT_FALSE(HexEditIsCommandEnabled(HEXEDIT_CMD_CUT, prefix));       // the leading "0" alone
    EXPECT_FALSE(HexEditIsCommandEnabled(HEXEDIT_CMD_CLEAR, prefix));
    EXPECT_TRUE(HexEditIsCommandEnabled(HEXEDIT_CMD_COPY, prefix));
    EXPECT_TRUE(HexEditIsCommandEnabled(HEXEDIT_CMD_UNDO, prefix));
    EXPECT_TRUE(HexEditIsCommandEnabled(HEXEDIT_CMD_SELECTALL, prefix));
    EXPECT_FALSE(HexEditIsCommandEnabled(HEXEDIT_CMD_PASTE, prefix));     // no clipboard text

    HexEditMenuState all;
    all.Text = u"1F";
    all.Selection = {0, 2};
    all.ClipboardHasText = true;
    all.ClipboardText = u"0x5";
    EXPECT_FALSE(HexEditIsCommandEnabled(HEXEDIT_CMD_SELECTALL, all));    // already all selected
    EXPECT_TRUE(HexEditIsCommandEnabled(HEXEDIT_CMD_CUT, all));
    EXPECT_TRUE(HexEditIsCommandEnabled(HEXEDIT_CMD_CONVERT, all));
    EXPECT_TRUE(HexEditIsCommandEnabled(HEXEDIT_CMD_PASTE, all));

    all.ReadOnly = true;
    all.CanUndo = true;
    for (int command : {HEXEDIT_CMD_UNDO, HEXEDIT_CMD_CUT, HEXEDIT_CMD_CLEAR, HEXEDIT_CMD_PASTE})
        EXPECT_FALSE(HexEditIsCommandEnabled(command, all)) << command;
    EXPECT_TRUE(HexEditIsCommandEnabled(HEXEDIT_CMD_COPY, all));
    EXPECT_FALSE(HexEditIsCommandEnabled(0x0B02, all));   // not the menu's
}

TEST(HexEditRulesTest, ConvertSwitchesBaseByChangedState)
{
    const struct
    {
        const char16_t* Text;
        bool Changed;
        bool Converts;
        const char16_t* Result;
    } cases[] = {
        {u"0x1F", true, true, u"31"},
        {u"1F", true, true, u"31"},
        {u"31", true, true, u"49"},           // once changed, digits read as hexadecimal
        {u"0X1F", true, true, u"31"},         // "%x" takes its own 0X
        {u"01.02.03.04", true, true, u"1"},   // reading stops at the first non-digit
        {u"zz", true, true, u"0"},            // nothing readable gives 0
        {u"FFFFFFFF", true, true, u"4294967295"},
        {u"100000000", true, false, u""},     // does not fit: the field stays
        {u"31", false, true, u"0x1F"},        // before any change: decimal to hexadecimal
        {u"-1", false, true, u"0xFFFFFFFF"},  // a negative as its two's complement
        {u"4294967295", false, true, u"0xFFFFFFFF"},
        {u"4294967296", false, false, u""},
        {u"-2147483649", false, false, u""},
        {u"abc", false, true, u"0x0"},
    };
    for (const auto& c : cases) {
        std::u16string converted = u"unchanged";
        const bool converts = HexEditConvert(c.Text, c.Changed, converted);
        SCOPED_TRACE(Narrow(c.Text) + (c.Changed ? " changed" : " initial"));
        EXPECT_EQ(converts, c.Converts);
        EXPECT_EQ(Narrow(converted), c.Converts ? Narrow(c.Result) : "unchanged");
    }
}

TEST(HexEditRulesTest, ValuesAndClipboardTextAreFormatted)
{
    EXPECT_EQ(Narrow(HexEditFormatValue(0x32ED, true, 1)), "32ED");
    EXPECT_EQ(Narrow(HexEditFormatValue(0x90, true, 0)), "90");
    EXPECT_EQ(Narrow(HexEditFormatValue(0x123, true, 0)), "123");   // wider than its width
    EXPECT_EQ(Narrow(HexEditFormatValue(0xF6000000, true, 2)), "F6000000");
    EXPECT_EQ(Narrow(HexEditFormatValue(0x90, true, 7)), "00000090");
    EXPECT_EQ(Narrow(HexEditFormatValue(5, false, 1)), "5");
    EXPECT_EQ(Narrow(HexEditFormatValue(0xFFFFFFFF, false, 0)), "4294967295");

    EXPECT_EQ(Narrow(HexEditNormalizeText(u"0X1a zq-Xx")), "0x1A ZQ-xx");
    EXPECT_EQ(HexEditNormalizeText(u"\u00e9a"), u"\u00e9A");   // only ASCII letters change
}

TEST(HexEditRulesTest, WellFormedTextIsDigitsAfterAnOptionalPrefix)
{
    for (const char16_t* text : {u"", u"0x", u"0x1F", u"1f", u"0X1F"})
        EXPECT_TRUE(HexEditIsWellFormed(text)) << Narrow(text);
    for (const char16_t* text : {u"1x2", u" 1", u"0x1G", u"x1"})
        EXPECT_FALSE(HexEditIsWellFormed(text)) << Narrow(text);
}

} // namespace
