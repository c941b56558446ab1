/*
 * Drives a real CHexEdit through Qt events (key clicks, clipboard pastes, input method commits,
 * drag and drop, context menu and middle click) and checks the text, greying, colours and
 * clipboard that result. The fixture makes one QApplication for the whole suite. Field builds a
 * fresh, shown field with a given text and selection for each case, so no undo history or
 * selection carries over between cases. Press turns a short key notation into QTest clicks. The
 * clipboard is global, so every case that depends on it sets it with SetClipboard before building
 * its field.
 */
#include "HexEdit.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QPalette>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

// The exact palette colours expected for Text and Base: the first pair before the field's text has
// been changed, the second pair after; ColourStates compares against these values.
const QColor kInitialText(0xC0, 0x61, 0x0A);
const QColor kInitialBk(0xFB, 0xF4, 0xAA);
const QColor kChangedText(0x4A, 0x73, 0x84);
const QColor kChangedBk(0xDB, 0xF7, 0xDC);

// Holds the QApplication that every test in the suite needs before any CHexEdit or clipboard can
// be used.
class HexEditTest : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        // Static because QApplication keeps referring to argc and argv for its whole lifetime, so
        // they must outlive the suite.
        static int argc = 1;
        static char name[] = "test_hexedit";
        static char* argv[] = {name, nullptr};
        // If an application already exists, it is reused and s_app stays null, so
        // TearDownTestSuite deletes only an application this suite made.
        if (!QApplication::instance())
            s_app = new QApplication(argc, argv);
    }

    static void TearDownTestSuite()
    {
        // Deleting a null s_app does nothing, which covers the case where the application was
        // reused.
        delete s_app;
        s_app = nullptr;
    }

protected:
    // A shown field holding text with the selection [start, end) (a caret when equal).
    static std::unique_ptr<CHexEdit> Field(const QString& text, int start, int end)
    {
        // Made on the heap so tests can reassign edit to a new field, which destroys the previous
        // one.
        auto edit = std::make_unique<CHexEdit>();
        edit->setText(text);
        Select(*edit, start, end);
        // A width of 200 leaves room for width() - 2, the point the drop and middle-click tests
        // use, to lie to the right of the last character of their short texts.
        edit->resize(200, 30);
        // Shown, because the key, mouse and drop tests send their events to a visible widget.
        edit->show();
        return edit;
    }

    static void Select(CHexEdit& edit, int start, int end)
    {
        // A caret when start equals end. Otherwise setSelection takes a start and a length and
        // puts the cursor at start + length, so [1,4) anchors at 1 with the cursor at 4; the
        // Ctrl+Backspace case relies on this.
        if (start == end)
            edit.setCursorPosition(start);
        else
            edit.setSelection(start, end - start);
    }

    // Plain characters are typed; <...> names a key: Del, BS, C-x, C-v, C-a,
    // S-Ins, S-Del, C-BS, C-Del, C-z, C-y.
    static void Press(QWidget& widget, const QString& keys)
    {
        // One entry of the key notation: the name written between angle brackets, and the key and
        // modifiers it stands for.
        struct Named
        {
            const char* name;
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
        };
        static const Named named[] = {
            {"Del", Qt::Key_Delete, Qt::NoModifier},         {"BS", Qt::Key_Backspace, Qt::NoModifier},
            {"C-x", Qt::Key_X, Qt::ControlModifier},         {"C-v", Qt::Key_V, Qt::ControlModifier},
            {"C-a", Qt::Key_A, Qt::ControlModifier},         {"S-Ins", Qt::Key_Insert, Qt::ShiftModifier},
            {"S-Del", Qt::Key_Delete, Qt::ShiftModifier},    {"C-BS", Qt::Key_Backspace, Qt::ControlModifier},
            {"C-Del", Qt::Key_Delete, Qt::ControlModifier}, {"C-z", Qt::Key_Z, Qt::ControlModifier},
            {"C-y", Qt::Key_Y, Qt::ControlModifier},
        };
        for (qsizetype i = 0; i < keys.size(); ++i) {
            if (keys[i] != u'<') {
                // A plain character is clicked as its Latin-1 char, and QTest derives the key and
                // text from it, so 'X' and 'x' arrive as different text.
                QTest::keyClick(&widget, keys[i].toLatin1());
                continue;
            }
            // Takes the name between '<' and '>' and moves i onto the '>' so the loop's ++i
            // continues after it. For "<C-a>5", close is 4, name is "C-a", and '5' is typed next.
            const qsizetype close = keys.indexOf(u'>', i);
            const QString name = keys.mid(i + 1, close - i - 1);
            i = close;
            bool found = false;
            for (const Named& entry : named) {
                if (name == QLatin1String(entry.name)) {
                    QTest::keyClick(&widget, entry.key, entry.modifiers);
                    found = true;
                }
            }
            // ASSERT inside a void helper returns only from Press, so an unknown name fails the
            // case but the calling test keeps running.
            ASSERT_TRUE(found) << name.toStdString();
        }
    }

    // Puts text on the clipboard; without text, puts something that is not text.
    static void SetClipboard(std::optional<QString> text)
    {
        // The clipboard takes ownership of the QMimeData passed to setMimeData, so it is not
        // deleted here.
        auto* mime = new QMimeData;
        // With no text, only HTML is set, so the clipboard holds data but no plain text, which is
        // the "no text at all" paste case.
        if (text)
            mime->setText(*text);
        else
            mime->setHtml(QStringLiteral("<b>not plain text</b>"));
        QGuiApplication::clipboard()->setMimeData(mime);
    }

    // Reads the plain text of the global clipboard in Clipboard mode, after a command may have
    // rewritten it.
    static QString ClipboardText() { return QGuiApplication::clipboard()->text(); }

    // Inline, so the static member needs no separate definition outside the class.
    static inline QApplication* s_app = nullptr;
};

TEST_F(HexEditTest, KeyboardFilter)
{
    struct Case
    {
        const char* text;
        int start;
        int end;
        const char* keys;
        const char* expected;
    };
    // Each case gives the starting text, the selection [start,end), the keys and the text
    // expected. For example, in "0x12" with [1,3) selected, typing 'x' replaces "x1" and gives
    // "0x2", because the new 'x' again sits right after the leading "0".
    const Case cases[] = {
        // Digits are upper-cased, the 'x' after a leading "0" is stored lower-case.
        {"", 0, 0, "0X1f", "0x1F"},
        {"", 0, 0, "abcdef789", "ABCDEF789"},
        {"", 0, 0, "g x-", ""},
        {"0", 1, 1, "xx", "0x"},
        {"5", 1, 1, "x", "5"},
        {"0123", 3, 3, "x", "0123"},
        // Nothing goes in front of or inside the prefix unless the selection reaches past it.
        {"0x12", 0, 0, "5", "0x12"},
        {"0x12", 1, 1, "5", "0x12"},
        {"0x12", 0, 1, "5", "0x12"},
        {"0x12", 0, 4, "5", "5"},
        {"0x12", 1, 3, "x", "0x2"},
        // The prefix's "0" is not removed on its own; the 'x' may be.
        {"0x12", 0, 0, "<Del>", "0x12"},
        {"0x12", 0, 1, "<Del>", "0x12"},
        {"0x12", 1, 1, "<BS>", "0x12"},
        {"0x12", 0, 1, "<BS>", "0x12"},
        {"0x12", 0, 1, "<C-x>", "0x12"},
        {"0x12", 1, 1, "<Del>", "012"},
        {"0x12", 2, 2, "<BS>", "012"},
        {"0x12", 2, 4, "<C-x>", "0x"},
        {"0x12", 0, 2, "<Del>", "12"},
        // Ctrl letters pass as control codes.
        {"0x12", 4, 4, "<C-a>5", "5"},
        // Shift+Delete cuts, Ctrl+Backspace and Ctrl+Delete delete words.
        {"0x12", 0, 1, "<S-Del>", "0x12"},
        {"0x12", 2, 4, "<S-Del>", "0x"},
        {"0x12", 1, 1, "<C-BS>", "0x12"},
        {"0x12", 1, 4, "<C-BS>", "0x12"},   // Qt extends the selection back from its anchor
        {"0x12", 0, 0, "<C-Del>", "0x12"},
        {"0x12", 1, 1, "<C-Del>", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " [" + std::to_string(c.start) + "," + std::to_string(c.end) + ") " + c.keys);
        // A fresh field per case, so the keys act only on that case's text and selection.
        auto edit = Field(QString::fromLatin1(c.text), c.start, c.end);
        Press(*edit, QString::fromLatin1(c.keys));
        EXPECT_EQ(edit->text().toStdString(), c.expected);
    }
}

// Mixes typing, a word delete, a paste, two undos and a redo, then checks that the caret is still
// within the text and that further typing keeps the text to digits and upper-case A to F.
TEST_F(HexEditTest, UndoAndRedoNeverLeaveTheCaretPastTheEnd)
{
    // Shift+Insert in the sequence pastes this text.
    SetClipboard(QStringLiteral("05"));
    auto edit = Field(QString(), 0, 0);
    Press(*edit, QStringLiteral("1A<C-Del><S-Ins>1A2<C-z><C-z><C-y>"));
    // A caret past the end would show here as a position greater than the text's size.
    EXPECT_LE(edit->cursorPosition(), edit->text().size());
    Press(*edit, QStringLiteral("5"));
    // Lower-case letters and 'x' fail this check, so no step may have brought in either.
    for (const QChar c : edit->text())
        EXPECT_TRUE(c.isDigit() || (c >= u'A' && c <= u'F')) << edit->text().toStdString();
}

TEST_F(HexEditTest, PasteKeysCheckTheClipboardText)
{
    struct Case
    {
        std::optional<QString> clipboard;
        const char* text;
        int start;
        int end;
        const char* expected;
    };
    // Each case gives the clipboard, then text, selection and result. For example, "0x5" over the
    // selected prefix [0,2) of "0x12" gives "0x512", while "x" at the end of "0123" is refused
    // because an 'x' may only follow a leading "0" that starts the text.
    const Case cases[] = {
        {QStringLiteral("0x1A"), "", 0, 0, "0x1A"},
        {QStringLiteral("0x1A"), "0x12", 4, 4, "0x12"},
        {QStringLiteral("0x1A"), "0x12", 0, 4, "0x1A"},
        {QStringLiteral("0x5"), "0x12", 0, 2, "0x512"},
        {QStringLiteral("0x5"), "12", 2, 2, "12"},
        {QStringLiteral("x5"), "0", 1, 1, "0x5"},
        {QStringLiteral("x5"), "5", 1, 1, "5"},
        {QStringLiteral("x"), "0123", 3, 3, "0123"},
        {QStringLiteral("5"), "0x12", 1, 1, "0x12"},
        {QStringLiteral("12G"), "", 0, 0, ""},
        {QStringLiteral("1 2"), "", 0, 0, ""},
        {QStringLiteral("ab"), "", 0, 0, "ab"}, // pasted text is not upper-cased
        {QStringLiteral(""), "0x12", 2, 4, "0x"},
        {std::nullopt, "0x12", 2, 4, "0x12"}, // no text at all: nothing pasted, nothing removed
    };
    // Both paste keys run over every case, so Ctrl+V and Shift+Insert must give the same result.
    for (const char* key : {"<C-v>", "<S-Ins>"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(key) + " of '" + c.clipboard.value_or("(none)").toStdString() + "' into " + c.text
                         + " [" + std::to_string(c.start) + "," + std::to_string(c.end) + ")");
            SetClipboard(c.clipboard);
            auto edit = Field(QString::fromLatin1(c.text), c.start, c.end);
            Press(*edit, QString::fromLatin1(key));
            EXPECT_EQ(edit->text().toStdString(), c.expected);
        }
    }
}

TEST_F(HexEditTest, TextLimitHoldsForTypingAndPasting)
{
    auto edit = Field(QString(), 0, 0);
    // With a limit of four, the fifth typed digit is dropped.
    edit->SetLimitText(4);
    Press(*edit, QStringLiteral("12345"));
    EXPECT_EQ(edit->text(), QStringLiteral("1234"));

    // A paste brings in what fits; the menu's paste, Shift+Insert and the
    // selection it replaces count alike.
    struct Case
    {
        const char* clipboard;
        const char* text;
        int start;
        int end;
        const char* how;
        const char* expected;
    };
    // A paste keeps as much of its text as fits. "0xABCDEF" into an empty field gives its first
    // four characters, "0xAB". Over the selection [1,3) of "1234", two places are freed, so "AB"
    // replaces "23" and gives "1AB4". At the end of a full "1234", nothing fits.
    const Case cases[] = {
        {"0xABCDEF", "", 0, 0, "<C-v>", "0xAB"},
        {"0xABCDEF", "", 0, 0, "<S-Ins>", "0xAB"},
        {"0xABCDEF", "", 0, 0, "menu", "0xAB"},
        {"0xABCDEF", "1234", 0, 4, "<C-v>", "0xAB"},
        {"ABCDEF", "1234", 1, 3, "menu", "1AB4"},
        {"ABCDEF", "1234", 4, 4, "<C-v>", "1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " of " + c.clipboard + " into " + c.text);
        SetClipboard(QString::fromLatin1(c.clipboard));
        auto field = Field(QString::fromLatin1(c.text), c.start, c.end);
        field->SetLimitText(4);
        // "menu" runs the context menu's command directly through OnCommand instead of a key.
        if (std::string(c.how) == "menu")
            field->OnCommand(CHexEdit::WM_PASTE);
        else
            Press(*field, QString::fromLatin1(c.how));
        EXPECT_EQ(field->text().toStdString(), c.expected);
    }

    // Input method text and drops are held to the limit too.
    auto composed = Field(QStringLiteral("12"), 2, 2);
    composed->SetLimitText(4);
    // A plain commit of "345" after "12" with a limit of four keeps only "3", giving "1234".
    QInputMethodEvent commit(QString(), {});
    commit.setCommitString(QStringLiteral("345"));
    QApplication::sendEvent(composed.get(), &commit);
    EXPECT_EQ(composed->text(), QStringLiteral("1234"));

    auto dropTarget = Field(QStringLiteral("123"), 3, 3);
    dropTarget->SetLimitText(4);
    QMimeData mime;
    mime.setText(QStringLiteral("45"));
    // Unlike a paste, this drop is expected to bring in nothing: "45" after "123" would make five
    // characters, and the text stays "123".
    const QPoint end(dropTarget->width() - 2, dropTarget->height() / 2);
    QDropEvent drop(end, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dropTarget.get(), &drop);
    EXPECT_EQ(dropTarget->text(), QStringLiteral("123"));
}

// The limit is for the user: the program's own text, Convert's included, is never cut.
TEST_F(HexEditTest, TextLimitLeavesTheProgramsTextWhole)
{
    const struct
    {
        const char* text;
        int limit;
        const char* converted;
    } cases[] = {{"FFFFFFFF", 8, "4294967295"}, {"3200", 4, "12800"}, {"FFFF", 4, "65535"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto edit = Field(QString(), 0, 0);
        edit->SetLimitText(c.limit);
        // Text set by the program is not held to the limit and counts as a change, so Convert
        // reads "FFFFFFFF" as hexadecimal and writes the ten-digit 4294967295 despite a limit of
        // eight.
        edit->setText(QString::fromLatin1(c.text));
        edit->Convert();
        EXPECT_EQ(edit->text().toStdString(), c.converted);
        // SetValue is not held to the limit either: 0xF6000000 in decimal is the ten digits
        // 4127195136, even with limits of four and eight.
        edit->SetValue(0xF6000000, false, 0);
        EXPECT_EQ(edit->text(), QStringLiteral("4127195136"));
    }

    // Over the limit, typing adds nothing but Backspace still removes.
    auto edit = Field(QStringLiteral("4294967295"), 10, 10);
    edit->SetLimitText(8);
    // The field holds ten characters with a limit of eight, so a typed digit is refused.
    Press(*edit, QStringLiteral("1"));
    EXPECT_EQ(edit->text(), QStringLiteral("4294967295"));
    Press(*edit, QStringLiteral("<BS>"));
    EXPECT_EQ(edit->text(), QStringLiteral("429496729"));
    // The limit is kept as set, not raised to fit the longer text.
    EXPECT_EQ(edit->GetLimitText(), 8);
}

TEST_F(HexEditTest, ContextMenuEntries)
{
    CHexEdit edit;
    // The menu is returned to the caller, and the test deletes it through unique_ptr.
    std::unique_ptr<QMenu> menu(edit.CreateContextMenu());
    const QList<QAction*> actions = menu->actions();
    struct Entry
    {
        const char* caption; // nullptr for a separator
        int command;
    };
    const Entry expected[] = {
        {"&Undo", CHexEdit::EM_UNDO},
        {nullptr, 0},
        {"Cu&t", CHexEdit::WM_CUT},
        {"&Copy", CHexEdit::WM_COPY},
        {"&Paste", CHexEdit::WM_PASTE},
        {"&Delete", CHexEdit::WM_CLEAR},
        {nullptr, 0},
        {"Select &All", CHexEdit::ID_HEXEDIT_SELECTALL},
        {nullptr, 0},
        {"Con&vert", CHexEdit::WM_HEXEDIT_CONVERT},
    };
    // Separators are counted as actions, so three separators and seven commands give ten.
    ASSERT_EQ(actions.size(), std::size(expected));
    for (qsizetype i = 0; i < actions.size(); ++i) {
        SCOPED_TRACE(i);
        const Entry& entry = expected[i];
        EXPECT_EQ(actions[i]->isSeparator(), entry.caption == nullptr);
        if (entry.caption) {
            EXPECT_EQ(actions[i]->text().toStdString(), entry.caption);
            // Each command action carries in its data the id that OnCommand takes.
            EXPECT_EQ(actions[i]->data().toInt(), entry.command);
        }
    }
}

TEST_F(HexEditTest, ContextMenuGreying)
{
    struct Case
    {
        const char* text;
        int start;
        int end;
        bool readOnly;
        const char* clipboard;
        // Enabled entries, in menu order: Undo, Cut, Copy, Paste, Delete, Select All, Convert.
        const char* enabled;
    };
    // The enabled string is read in menu order. For "0x12" with [0,1) selected, "0010011" leaves
    // only Copy, Select All and Convert enabled: Cut and Delete would remove the lone leading "0",
    // "12" may not replace it, and nothing has been undone-able yet.
    const Case cases[] = {
        {"", 0, 0, false, "12", "0001000"},
        {"0x", 2, 2, false, "12", "0001010"},
        {"0x12", 0, 1, false, "12", "0010011"},
        {"0x12", 0, 4, false, "12", "0111101"},
        {"0x12", 2, 4, false, "12", "0111111"},
        {"0x12", 4, 4, false, "G", "0000011"},
        {"0x12", 2, 4, true, "12", "0010011"},
    };
    // Indices of the seven command actions, skipping the separators at 1, 6 and 8.
    const int positions[] = {0, 2, 3, 4, 5, 7, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " [" + std::to_string(c.start) + "," + std::to_string(c.end) + ")"
                     + (c.readOnly ? " read-only" : "") + " clipboard " + c.clipboard);
        // Set before the menu is built, because Paste's greying depends on the clipboard text at
        // that moment.
        SetClipboard(QString::fromLatin1(c.clipboard));
        auto edit = Field(QString::fromLatin1(c.text), c.start, c.end);
        edit->setReadOnly(c.readOnly);
        std::unique_ptr<QMenu> menu(edit->CreateContextMenu());
        std::string enabled;
        for (const int position : positions)
            enabled += menu->actions().at(position)->isEnabled() ? '1' : '0';
        EXPECT_EQ(enabled, c.enabled);
    }

    // Undo becomes available once the user has edited the field.
    auto edit = Field(QStringLiteral("0x12"), 4, 4);
    // A typed edit gives the field something to undo, so Undo is enabled in a menu built
    // afterwards.
    Press(*edit, QStringLiteral("5"));
    std::unique_ptr<QMenu> menu(edit->CreateContextMenu());
    EXPECT_TRUE(menu->actions().at(0)->isEnabled());
}

TEST_F(HexEditTest, ContextMenuRunsTheChosenCommand)
{
    auto edit = Field(QStringLiteral("0x1F"), 4, 4);
    // Pick "Con&vert" by its mnemonic once the menu is open; close any popup left over.
    QTimer::singleShot(0, [] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
            QTest::keyClick(menu, Qt::Key_V);
    });
    // Closes any popup still open after five seconds, so a menu that missed the key does not block
    // the test.
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, [] {
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
    });
    fallback.start(5000);
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), edit->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(edit.get(), &event);
    // Convert ran: "0x1F" is 31 in decimal.
    EXPECT_EQ(edit->text(), QStringLiteral("31"));
}

TEST_F(HexEditTest, Commands)
{
    // Paste inserts the normalised clipboard text.
    auto edit = Field(QString(), 0, 0);
    SetClipboard(QStringLiteral("0Xab"));
    // OnCommand returns true for a command it handles, and the pasted text is normalised, "0Xab"
    // to "0xAB".
    EXPECT_TRUE(edit->OnCommand(CHexEdit::WM_PASTE));
    EXPECT_EQ(edit->text(), QStringLiteral("0xAB"));
    // The clipboard's own text is rewritten in the same normalised form.
    EXPECT_EQ(ClipboardText(), QStringLiteral("0xAB"));

    // Text that may not be pasted is refused even when the menu was built before it came.
    SetClipboard(QStringLiteral("12G"));
    edit = Field(QStringLiteral("0x12"), 4, 4);
    // The clipboard is checked when the command runs, so "12G" is refused here and still reported
    // as handled.
    EXPECT_TRUE(edit->OnCommand(CHexEdit::WM_PASTE));
    EXPECT_EQ(edit->text(), QStringLiteral("0x12"));

    edit = Field(QStringLiteral("0x12"), 2, 4);
    EXPECT_TRUE(edit->OnCommand(CHexEdit::WM_CUT));
    EXPECT_EQ(edit->text(), QStringLiteral("0x"));
    // Cut removes "12" and puts it on the clipboard, leaving the prefix.
    EXPECT_EQ(ClipboardText(), QStringLiteral("12"));

    SetClipboard(QStringLiteral("zz"));
    edit = Field(QStringLiteral("0x12"), 2, 4);
    EXPECT_TRUE(edit->OnCommand(CHexEdit::WM_CLEAR));
    EXPECT_EQ(edit->text(), QStringLiteral("0x"));
    // Clear does not copy the removed "12"; it only normalises the clipboard's existing text, "zz"
    // to "ZZ".
    EXPECT_EQ(ClipboardText(), QStringLiteral("ZZ"));

    edit = Field(QStringLiteral("0x12"), 0, 4);
    EXPECT_TRUE(edit->OnCommand(0x10000 | CHexEdit::WM_COPY)); // only the low 16 bits count
    EXPECT_EQ(ClipboardText(), QStringLiteral("0x12"));

    edit = Field(QStringLiteral("0x12"), 4, 4);
    Press(*edit, QStringLiteral("5"));
    // Undo takes back the typed "5".
    EXPECT_TRUE(edit->OnCommand(CHexEdit::EM_UNDO));
    EXPECT_EQ(edit->text(), QStringLiteral("0x12"));

    EXPECT_TRUE(edit->OnCommand(CHexEdit::ID_HEXEDIT_SELECTALL));
    EXPECT_EQ(edit->selectedText(), QStringLiteral("0x12"));

    // The field counts as changed after the typing, so Convert reads "0x12" as hexadecimal, 1 × 16
    // + 2 = 18.
    EXPECT_TRUE(edit->OnCommand(CHexEdit::WM_HEXEDIT_CONVERT));
    EXPECT_EQ(edit->text(), QStringLiteral("18"));

    // An id that is not one of the menu's commands is reported as not handled.
    EXPECT_FALSE(edit->OnCommand(0x0B02));
}

TEST_F(HexEditTest, CommandsOfGreyedEntriesDoNothing)
{
    // The leading "0" of a prefix stays, and a read-only field is not edited.
    auto edit = Field(QStringLiteral("0x12"), 0, 1);
    // Greyed commands are still reported as handled, but the lone leading "0" stays.
    EXPECT_TRUE(edit->OnCommand(CHexEdit::WM_CUT));
    EXPECT_TRUE(edit->OnCommand(CHexEdit::WM_CLEAR));
    EXPECT_EQ(edit->text(), QStringLiteral("0x12"));

    SetClipboard(QStringLiteral("AB"));
    edit = Field(QStringLiteral("0x12"), 2, 4);
    edit->setReadOnly(true);
    // A read-only field takes no paste, cut or clear, whatever the clipboard holds.
    for (const int command : {CHexEdit::WM_PASTE, CHexEdit::WM_CUT, CHexEdit::WM_CLEAR})
        EXPECT_TRUE(edit->OnCommand(command));
    EXPECT_EQ(edit->text(), QStringLiteral("0x12"));
}

TEST_F(HexEditTest, NormalizeClipboardTextKeepsOtherFormats)
{
    auto* mime = new QMimeData;
    // Holds both text and HTML, so the test can show that normalising leaves the HTML as it was.
    mime->setText(QStringLiteral("0XabZ-q\u00e9"));
    mime->setHtml(QStringLiteral("<i>keep</i>"));
    QGuiApplication::clipboard()->setMimeData(mime);

    CHexEdit edit;
    edit.NormalizeClipboardText();
    const QMimeData* now = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(now, nullptr);
    // The prefix's 'X' becomes lower case and the other ASCII letters become upper case; 'é' is
    // not ASCII and stays as it is.
    EXPECT_EQ(now->text(), QStringLiteral("0xABZ-Q\u00e9"));
    EXPECT_EQ(now->html(), QStringLiteral("<i>keep</i>"));
}

TEST_F(HexEditTest, Convert)
{
    struct Case
    {
        const char* text;
        bool changed; // the text came after the field was created
        const char* expected;
    };
    const Case cases[] = {
        {"0x1F", true, "31"},
        {"1F", true, "31"},
        {"31", true, "49"},
        {"0X1F", true, "31"},
        {"01.02.03.04", true, "1"},
        {"zz", true, "0"},
        {"0x", true, "0"},
        {"FFFFFFFF", true, "4294967295"},
        {"123456789", true, "123456789"}, // more than 32 bits: left as it is
        {"31", false, "0x1F"},
        {"-1", false, "0xFFFFFFFF"},
        {"4294967295", false, "0xFFFFFFFF"},
        {"abc", false, "0x0"},
        {"4294967296", false, "4294967296"},
        {"-2147483649", false, "-2147483649"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.changed ? " changed" : " initial"));
        // A field counts as changed only when text is set after it was built; text given to the
        // constructor is its initial text, and the ASSERT confirms which state each case starts
        // in.
        std::unique_ptr<CHexEdit> edit;
        if (c.changed) {
            edit = std::make_unique<CHexEdit>();
            edit->setText(QString::fromLatin1(c.text));
        } else {
            edit = std::make_unique<CHexEdit>(QString::fromLatin1(c.text));
        }
        ASSERT_EQ(edit->IsChanged(), c.changed);
        // Initial text is read as decimal and written as hexadecimal ("31" to "0x1F", "-1" to its
        // two's complement "0xFFFFFFFF"). Changed text is read as hexadecimal and written as
        // decimal ("31" to 49). A value beyond 32 bits, such as "4294967296" initial or
        // "123456789" changed, leaves the text as it was.
        edit->Convert();
        EXPECT_EQ(edit->text().toStdString(), c.expected);
    }
}

TEST_F(HexEditTest, SetValueFormats)
{
    struct Case
    {
        uint32_t value;
        bool hexadecimal;
        uint8_t widthCode;
        const char* expected;
    };
    // The cases show how the width code works: 0 adds no zeros, 1 pads to four digits ("0090"), 7
    // pads to eight ("00000090"). A value wider than its width is not cut ("123" with code 0).
    // Decimal output shows no padding.
    const Case cases[] = {
        {0x32ED, true, 1, "32ED"},     {0x90, true, 0, "90"},     {0x123, true, 0, "123"},
        {0xF6000000, true, 2, "F6000000"}, {5, false, 0, "5"},    {0x90, true, 1, "0090"},
        {0x90, true, 7, "00000090"},   {0xab, true, 0, "AB"},     {0xF6000000, false, 2, "4127195136"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        CHexEdit edit;
        edit.SetValue(c.value, c.hexadecimal, c.widthCode);
        EXPECT_EQ(edit.text().toStdString(), c.expected);
    }
}

TEST_F(HexEditTest, ColourStates)
{
    const auto colours = [](const CHexEdit& edit) {
        const QPalette& palette = edit.palette();
        // Compares the Active group's Text and Base colours, the pair the field sets for its
        // state.
        return std::make_pair(palette.color(QPalette::Active, QPalette::Text), palette.color(QPalette::Active, QPalette::Base));
    };
    const auto initial = std::make_pair(kInitialText, kInitialBk);
    const auto changed = std::make_pair(kChangedText, kChangedBk);

    CHexEdit set;
    EXPECT_EQ(colours(set), initial);
    set.SetValue(0x32ED, true, 1);
    EXPECT_EQ(colours(set), changed);
    set.clear();
    // Once changed, the field keeps the changed colours, even when emptied.
    EXPECT_EQ(colours(set), changed); // emptying does not go back

    auto typed = std::make_unique<CHexEdit>(QStringLiteral("12"));
    EXPECT_EQ(colours(*typed), initial);
    // Shown, as Press sends key clicks to a visible widget.
    typed->show();
    Press(*typed, QStringLiteral("3"));
    EXPECT_EQ(colours(*typed), changed);

    CHexEdit same(QStringLiteral("32ED"));
    // SetValue counts as a change even when it writes the text the field already holds.
    same.SetValue(0x32ED, true, 1); // the same text set again still counts
    EXPECT_TRUE(same.IsChanged());
    EXPECT_EQ(colours(same), changed);
}

TEST_F(HexEditTest, DropsAreCheckedAtTheDropPosition)
{
    struct Case
    {
        const char* text;
        bool atEnd;
        const char* dropped;
        const char* expected;
    };
    const Case cases[] = {
        {"0x12", true, "5", "0x125"},
        {"0x12", false, "5", "0x12"},
        {"0x12", true, "G", "0x12"},
        {"", false, "0x1a", "0x1a"},
        {"0", true, "x5", "0x5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dropped) + " onto " + c.text + (c.atEnd ? " at the end" : " at the start"));
        auto edit = Field(QString::fromLatin1(c.text), 0, 0);
        // x = 0 drops before the first character, and width() - 2 drops after the last for these
        // short texts.
        const QPoint at(c.atEnd ? edit->width() - 2 : 0, edit->height() / 2);
        QMimeData mime;
        mime.setText(QString::fromLatin1(c.dropped));
        // A case expects the drop to be allowed exactly when its expected text differs from the
        // starting text.
        const bool allowed = c.expected != std::string(c.text);

        // Enter and then move, the order in which Qt delivers a drag; the move's acceptance
        // decides whether a drop is offered at that point. "5" at the start of "0x12" would land
        // in front of the prefix, so it is refused.
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit.get(), &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit.get(), &move);
        EXPECT_EQ(move.isAccepted(), allowed);

        // The drop is checked again at its own position, so a refused drop leaves the text
        // unchanged.
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit.get(), &drop);
        EXPECT_EQ(edit->text().toStdString(), c.expected);
    }
}

TEST_F(HexEditTest, InputMethodTextGoesThroughTheFilter)
{
    struct Case
    {
        const char* text;
        int start;
        int end;
        const char* preedit;
        const char* commit;
        int replaceFrom; // relative to the caret; 0 with replaceLength 0 for none
        int replaceLength;
        const char* expected;
    };
    // Commits go through the same rules as typing: "0X1f" becomes "0x1F" and "g" is dropped. A
    // commit that replaces the character before the caret, the "2" here, leaves the field as it
    // was.
    const Case cases[] = {
        {"", 0, 0, "", "0X1f", 0, 0, "0x1F"},
        {"0x12", 4, 4, "", "g", 0, 0, "0x12"},
        {"0x12", 0, 1, "", "5", 0, 0, "0x12"},
        {"0x12", 0, 1, "5", "", 0, 0, "0x12"}, // starting a composition keeps the selected "0"
        {"0x12", 4, 4, "", "5", -1, 1, "0x12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " commit " + c.commit + " preedit " + c.preedit);
        auto edit = Field(QString::fromLatin1(c.text), c.start, c.end);
        QInputMethodEvent event(QString::fromLatin1(c.preedit), {});
        event.setCommitString(QString::fromLatin1(c.commit), c.replaceFrom, c.replaceLength);
        QApplication::sendEvent(edit.get(), &event);
        EXPECT_EQ(edit->text().toStdString(), c.expected);
    }
}

TEST_F(HexEditTest, MiddleButtonPasteOfTheSelection)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Platforms without a selection clipboard have no middle-button paste, so the test is skipped
    // there.
    if (!clipboard->supportsSelection())
        GTEST_SKIP() << "the platform has no selection clipboard";

    struct Case
    {
        const char* text;
        bool atEnd;
        const char* selection;
        const char* expected;
    };
    const Case cases[] = {
        {"0x12", true, "5", "0x125"},
        {"0x12", false, "5", "0x12"},
        {"0x12", true, "G", "0x12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selection) + " onto " + c.text + (c.atEnd ? " at the end" : " at the start"));
        auto edit = Field(QString::fromLatin1(c.text), 0, 0);
        // Middle click pastes from the Selection clipboard, not the ordinary one, at the point
        // clicked.
        clipboard->setText(QString::fromLatin1(c.selection), QClipboard::Selection);
        QTest::mouseClick(edit.get(), Qt::MiddleButton, Qt::NoModifier,
                          QPoint(c.atEnd ? edit->width() - 2 : 0, edit->height() / 2));
        // The pasted text follows the drop rules: allowed after "0x12", refused in front of its
        // prefix, and refused for a non-hex "G".
        EXPECT_EQ(edit->text().toStdString(), c.expected);
    }
}

} // namespace
