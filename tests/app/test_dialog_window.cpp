// The dialog as a window: controls and layout, start state, the stored Burn
// Area choice, the About box, the icon and the command line.
#include "AppTestSupport.h"

#include "AboutDlg.h"
#include "FlashChips.h"
#include "AppIcon.h"
#include "AppOptions.h"
#include "DialogTemplate.h"
#include "HexEdit.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <array>
#include <cstdlib>
#include <cstring>
#include <set>

#ifdef PELLARO_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace {

using WindowTest = AppTest;

// The text a control shows, whatever its kind.
QString ShownText(QWidget* control)
{
    // Group boxes give their title and every QAbstractButton (push, radio or check) its text. A
    // control of any other kind, such as a progress bar or combo box, yields an empty string, so
    // its template text is compared against empty.
    if (auto* box = qobject_cast<QGroupBox*>(control))
        return box->title();
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        return edit->text();
    return QString();
}

// Maps a template kind to the Qt class the dialog must have built for it. A qobject_cast pointer
// converts to bool. Push buttons are told apart by the default flag, so only one of the two button
// kinds fits a given button, and a dropdown combo must also be editable.
bool IsKind(QWidget* control, DialogItemKind kind)
{
    switch (kind) {
    case DialogItemKind::DefPushButton:
        return qobject_cast<QPushButton*>(control) && qobject_cast<QPushButton*>(control)->isDefault();
    case DialogItemKind::PushButton:
        return qobject_cast<QPushButton*>(control) && !qobject_cast<QPushButton*>(control)->isDefault();
    case DialogItemKind::Static:
    // Icon items are built as labels too, so by class they cannot be told from static text here.
    case DialogItemKind::Icon: return qobject_cast<QLabel*>(control);
    case DialogItemKind::GroupBox: return qobject_cast<QGroupBox*>(control);
    case DialogItemKind::Edit: return qobject_cast<QLineEdit*>(control);
    case DialogItemKind::AutoRadioButton: return qobject_cast<QRadioButton*>(control);
    case DialogItemKind::AutoCheckBox: return qobject_cast<QCheckBox*>(control);
    case DialogItemKind::ProgressBar: return qobject_cast<QProgressBar*>(control);
    case DialogItemKind::DropDownCombo:
        return qobject_cast<QComboBox*>(control) && qobject_cast<QComboBox*>(control)->isEditable();
    }
    // Reached only for a kind value the switch does not list, so a kind added to the enum fails
    // every check until it is handled above.
    return false;
}

// Walks the template items in order and matches each to the widget at the same index: id lookup,
// object name, class, shown text, and geometry mapped from dialog units through the layout's base
// units.
TEST_F(WindowTest, EveryControlOfTheTemplateIsThereWithItsKindTextAndPlace)
{
    Cred_ode_velmorDlg& dlg = Dialog();
    EXPECT_EQ(dlg.windowTitle(), "Pellaro Update tool");
    const QSize fontBase = DialogBaseUnits(dlg.font());
    const QSizeF base = LayoutBaseUnits(&dlg, g_mainDialogTemplate, dlg.Controls(), dlg.ValueTexts());
    // The layout's base width may exceed the font's own dialog unit, by at most half again, to
    // make room for values; it never falls below it, and the height unit stays the font's.
    EXPECT_GE(base.width(), fontBase.width());
    EXPECT_LE(base.width(), fontBase.width() * 1.5);
    EXPECT_EQ(base.height(), fontBase.height());
    EXPECT_EQ(dlg.size(), MapDialogRect(QRect(0, 0, 332, 358), base).size());

    // The item count is pinned, so adding or removing a template item makes this test fail until
    // the indexes used below are checked again.
    ASSERT_EQ(g_mainDialogTemplate.Count, 79u);
    for (size_t i = 0; i < g_mainDialogTemplate.Count; ++i) {
        const DialogItem& item = g_mainDialogTemplate.Items[i];
        SCOPED_TRACE(testing::Message() << "item " << i << " id " << item.Id);
        QWidget* control = dlg.ControlAt(i);
        ASSERT_TRUE(control);
        // IDC_STATIC items share one id and are reached only by index; every other id must resolve
        // back to this same widget and be named ctl followed by its id.
        if (item.Id != IDC_STATIC) {
            EXPECT_EQ(dlg.ControlById(item.Id), control);
            EXPECT_EQ(control->objectName(), QString("ctl%1").arg(item.Id));
        }
        // findChild returns the first match, so this also fails if an earlier control carries the
        // same object name.
        EXPECT_EQ(dlg.findChild<QWidget*>(control->objectName()), control);
        EXPECT_TRUE(IsKind(control, item.Kind));
        // Edits start empty; texts set by the dialog at start are checked elsewhere.
        if (item.Kind != DialogItemKind::Edit && item.Id != 1010 && item.Id != 1011 && item.Id != 1012) {
            // Ids 1010 to 1012 are left out because the dialog sets their text itself at start.
            EXPECT_EQ(ShownText(control), QString::fromUtf8(item.Text));
        }
        // Every control at its place; values the program writes may reach
        // right up to the next control on their row.
        const int width = DialogItemWidth(g_mainDialogTemplate, i);
        // A width other than the template's is accepted only for a static with its own id, and
        // only wider, since DialogItemWidth may stretch such value fields toward the next control
        // on the row.
        if (width != item.Width) {
            EXPECT_TRUE(item.Kind == DialogItemKind::Static && item.Id != IDC_STATIC);
            EXPECT_GT(width, item.Width);
        }
        // Dropdown combos are left out of the rectangle check, so for them only the class,
        // editability and text are compared.
        if (item.Kind != DialogItemKind::DropDownCombo) {
            EXPECT_EQ(control->geometry(), MapDialogRect(QRect(item.X, item.Y, width, item.Height), base));
        }
        // Labels show their whole text in the dialog's font.
        if (item.Kind == DialogItemKind::Static && item.Id == IDC_STATIC) {
            // Only fixed labels are measured here; value fields get their text at run time and are
            // measured in ValuesShowWholeOnOneLine.
            EXPECT_LE(control->fontMetrics().horizontalAdvance(QString::fromUtf8(item.Text)),
                      control->width());
        }
    }
    // Blanks and the doubled ampersand are kept as the template has them.
    EXPECT_EQ(ShownText(dlg.ControlAt(32)), "Device ID            :");
    // ShownText returns the raw title, so the escaped ampersand is compared as stored, not as
    // painted.
    EXPECT_EQ(ShownText(dlg.ControlAt(58)), "Peripheral Read && Write");
    EXPECT_EQ(Text(1010), "Static");
    EXPECT_TRUE(Ctl<QLineEdit>(1001)->isReadOnly());
    EXPECT_TRUE(Ctl<QLineEdit>(1052)->isReadOnly());
    // The mask drops the vertical flags, so only the horizontal alignment is compared.
    EXPECT_EQ(Ctl<QLineEdit>(1005)->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    EXPECT_EQ(Ctl<QLineEdit>(1025)->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    // qobject_cast yields null for the wrong class: 1004 must be the hex edit, and the path field
    // 1007 a plain line edit.
    EXPECT_TRUE(qobject_cast<CHexEdit*>(dlg.ControlById(1004)));
    EXPECT_FALSE(qobject_cast<CHexEdit*>(dlg.ControlById(1007)));
}

// Geometry comes from dialog units and the font alone: growing the window moves nothing, while a
// larger font recomputes the base units and with them every rectangle and the dialog size.
TEST_F(WindowTest, LayoutFollowsTheFontAndStaysWhenTheWindowIsResized)
{
    Cred_ode_velmorDlg& dlg = Dialog();
    QWidget* openDevice = dlg.ControlById(1027);
    const QRect before = openDevice->geometry();
    dlg.resize(dlg.width() + 120, dlg.height() + 80);
    QCoreApplication::processEvents();
    EXPECT_EQ(openDevice->geometry(), before);

    // The size at the old font, kept to compare the ratio after the font is doubled.
    const QSize smallSize =
        MapDialogRect(QRect(0, 0, 332, 358),
                      LayoutBaseUnits(&dlg, g_mainDialogTemplate, dlg.Controls(), dlg.ValueTexts()))
            .size();
    QFont larger = dlg.font();
    larger.setPointSizeF(larger.pointSizeF() * 2);
    dlg.setFont(larger);
    // One pass of the event loop must be enough for the dialog to lay itself out again after the
    // font change.
    QCoreApplication::processEvents();
    const QSizeF base = LayoutBaseUnits(&dlg, g_mainDialogTemplate, dlg.Controls(), dlg.ValueTexts());
    // Control 1027's template rectangle, mapped with the new base, must be exactly where the
    // button now sits.
    EXPECT_EQ(openDevice->geometry(), MapDialogRect(QRect(196, 9, 50, 14), base));
    EXPECT_EQ(dlg.size(), MapDialogRect(QRect(0, 0, 332, 358), base).size());
    // Twice the font, about twice the dialog.
    EXPECT_NEAR(dlg.width() / double(smallSize.width()), 2.0, 0.25);
    EXPECT_NEAR(dlg.height() / double(smallSize.height()), 2.0, 0.25);
}

// Whether an edit shows the whole text without scrolling it: with the caret
// at the end, the text still starts where it starts with the caret in front.
bool EditShowsWhole(QLineEdit* edit, const QString& text)
{
    const auto caret = [edit]() { return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect(); };
    edit->setText(text);
    edit->setCursorPosition(0);
    edit->grab();   // the edit scrolls its text when it paints
    const int start = caret().center().x();
    edit->setCursorPosition(static_cast<int>(text.size()));
    edit->grab();
    const int end = caret().center().x();
    // The caret moves by the text's advance, within a pixel, only if the text was not scrolled,
    // and the end caret must still lie inside the edit. For example, an advance of 300 with the
    // front caret at x 2 needs the end caret between 301 and 303 and below the edit's width.
    return std::abs(end - start - edit->fontMetrics().horizontalAdvance(text)) <= 1 && end < edit->width();
}

TEST_F(WindowTest, ValuesShowWholeOnOneLine)
{
    InstallDevice();
    Cred_ode_velmorDlg& dlg = OpenedDialog();
    // contentsRect leaves out frame and margins, so the text must fit the room the label actually
    // paints in.
    const auto fits = [](QLabel* label, const QString& text) {
        label->setText(text);
        return label->fontMetrics().horizontalAdvance(text) <= label->contentsRect().width();
    };

    // Every chip name of the table, the longest one among them.
    QString longest;
    // Every chip name must fit. The widest in the dialog's font is kept; since longest starts
    // empty, with advance 0, the first name always replaces it.
    for (const FlashChipInfo& chip : g_flashChips) {
        const QString name = QString::fromLatin1(chip.Name);
        if (dlg.fontMetrics().horizontalAdvance(name) > dlg.fontMetrics().horizontalAdvance(longest))
            longest = name;
        EXPECT_TRUE(fits(Ctl<QLabel>(1018), name)) << chip.Name;
    }
    // Checking IsElided right after the widest name was set catches a value field that would cut
    // that name.
    EXPECT_TRUE(fits(Ctl<QLabel>(1018), longest)) << longest.toStdString();
    EXPECT_FALSE(qobject_cast<CValueStatic*>(Ctl(1018))->IsElided());

    // The status of a transfer, on the first line of its static.
    for (const char* status : {"Status: Write", "Status: Read", "Status: Wait"})
        EXPECT_TRUE(fits(Ctl<QLabel>(1010), status)) << status;

    // The HDMI information as the device gives it, and with every digit alike.
    std::array<uint8_t, kSimHdmiInfoBytes> hdmi{};
    // Distinct bytes from 0xA0 upward, so each position shows a different two-digit hex value.
    for (size_t i = 0; i < hdmi.size(); ++i)
        hdmi[i] = static_cast<uint8_t>(0xA0 + i);
    m_device->SetHdmiInfo(hdmi);
    Click(1043);
    const QString answer = Text(1052);
    // 71 characters is 24 hex pairs joined by single spaces: 24 × 2 + 23 = 71, the same shape as
    // the texts built below.
    ASSERT_EQ(answer.size(), 71);
    EXPECT_TRUE(EditShowsWhole(Ctl<QLineEdit>(1052), answer));
    // In a proportional font the digits differ in width, so each is tried repeated across all 24
    // pairs.
    for (const char digit : {'0', '8', 'a', 'd', 'f'}) {
        const QString text = QStringList(24, QString(2, QChar::fromLatin1(digit))).join(' ');
        EXPECT_TRUE(EditShowsWhole(Ctl<QLineEdit>(1052), text)) << digit;
    }

    // A value longer than the room there is: cut, and whole in the tooltip.
    auto* name = qobject_cast<CValueStatic*>(Ctl(1018));
    // Four copies of the widest name are far beyond the field, forcing elision.
    const QString tooLong = QString(longest).repeated(4);
    name->setText(tooLong);
    EXPECT_TRUE(name->IsElided());
    // The tooltip carries the whole text only while it is cut; setting a text that fits clears it
    // again.
    EXPECT_EQ(name->ShownToolTip(), tooLong);
    // Painting the cut text must still produce a pixmap.
    EXPECT_FALSE(name->grab().isNull());
    name->setText(longest);
    EXPECT_EQ(name->ShownToolTip(), "");
}

// Both the focus chain and the radio groups must follow the template: its tab-stop items in order,
// and two separate exclusive groups.
TEST_F(WindowTest, TabOrderAndRadioGroupsFollowTheTemplate)
{
    Cred_ode_velmorDlg& dlg = Dialog();
    std::vector<QWidget*> expected;
    std::set<QWidget*> controls;
    for (size_t i = 0; i < g_mainDialogTemplate.Count; ++i) {
        controls.insert(dlg.ControlAt(i));
        // The expected chain is the template order of the items whose style has the tab-stop bit.
        if (g_mainDialogTemplate.Items[i].Style & kItemTabStop)
            expected.push_back(dlg.ControlAt(i));
    }
    std::vector<QWidget*> chain;
    // The walk starts at control 1 and follows nextInFocusChain until it comes round again.
    // Widgets not built from the template, or without tab focus, are skipped, so only the
    // template's tab stops are compared.
    QWidget* first = dlg.ControlById(1);
    QWidget* w = first;
    do {
        if (controls.count(w) && (w->focusPolicy() & Qt::TabFocus))
            chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w && w != first);
    EXPECT_EQ(chain, expected);
    EXPECT_EQ(dlg.focusWidget(), first);   // "OK" has the focus at start

    // Two groups: the first has two buttons and starts with 1032, the second has three. Clicking
    // 1046 after 1044 must uncheck only within its own group.
    ASSERT_EQ(dlg.RadioGroups().size(), 2u);
    EXPECT_EQ(dlg.RadioGroups()[0]->buttons().size(), 2);
    EXPECT_EQ(dlg.RadioGroups()[0]->id(dlg.RadioGroups()[0]->buttons()[0]), 1032);
    EXPECT_EQ(dlg.RadioGroups()[1]->buttons().size(), 3);
    Click(1044);
    Click(1046);
    EXPECT_TRUE(Ctl<QRadioButton>(1046)->isChecked());
    EXPECT_FALSE(Ctl<QRadioButton>(1044)->isChecked());
    EXPECT_TRUE(Ctl<QRadioButton>(1032)->isChecked());   // the other group is untouched
}

TEST_F(WindowTest, StartState)
{
    Dialog();
    EXPECT_EQ(Text(1025), "32ED");
    EXPECT_EQ(Text(1026), "3200");
    // A limit of 4 caps these hex fields at the four characters of their start values.
    EXPECT_EQ(Ctl<CHexEdit>(1025)->GetLimitText(), 4);
    EXPECT_EQ(Ctl<CHexEdit>(1026)->GetLimitText(), 4);
    for (int id : {1008, 1015, 1016, 1017, 1042, 1043})
        EXPECT_FALSE(Enabled(id)) << id;
    for (int id : {1, 1027, 1003, 1006, 1051, 1014})
        EXPECT_TRUE(Enabled(id)) << id;
    EXPECT_TRUE(Ctl(1053)->isHidden());
    for (int id : {1044, 1045, 1046})
        EXPECT_FALSE(Ctl<QRadioButton>(id)->isChecked()) << id;
    // First run: "Entire Flash", the area boxes disabled and unticked.
    EXPECT_TRUE(Ctl<QRadioButton>(1032)->isChecked());
    EXPECT_FALSE(Ctl<QRadioButton>(1033)->isChecked());
    for (int id : {1034, 1035, 1036}) {
        EXPECT_FALSE(Enabled(id)) << id;
        EXPECT_FALSE(Ctl<QCheckBox>(id)->isChecked()) << id;
    }
    EXPECT_TRUE(m_services.Messages.empty());
}

// The stored setting picks the radio by its low byte. 257 is 0x101 with low byte 1, so Entire
// Flash. 2 has low byte 2 and, like 0, selects the areas with only the first box ticked. A value
// that is not a number falls back to Entire Flash.
TEST_F(WindowTest, BurnAreaComesFromTheLowByteOfTheStoredSetting)
{
    const struct
    {
        QVariant Stored;
        bool Entire;
    } cases[] = {{0, false}, {2, false}, {257, true}, {1, true}, {"garbage", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stored.toString().toStdString());
        // The setting is written first and the dialog rebuilt afterwards, so the new dialog starts
        // from the stored value.
        StoreIsAccessAll(c.Stored);
        m_dialog.reset();
        Dialog();
        EXPECT_EQ(Ctl<QRadioButton>(1032)->isChecked(), c.Entire);
        EXPECT_EQ(Ctl<QRadioButton>(1033)->isChecked(), !c.Entire);
        EXPECT_EQ(Ctl<QCheckBox>(1034)->isChecked(), !c.Entire);
        EXPECT_FALSE(Ctl<QCheckBox>(1035)->isChecked());
        EXPECT_FALSE(Ctl<QCheckBox>(1036)->isChecked());
        for (int id : {1034, 1035, 1036})
            EXPECT_EQ(Enabled(id), !c.Entire) << id;
        // CurrentBurnAreaChoice must agree with the widgets, with index 0 of IsTicked standing for
        // box 1034.
        EXPECT_EQ(m_dialog->CurrentBurnAreaChoice().EntireFlash, c.Entire);
        EXPECT_EQ(m_dialog->CurrentBurnAreaChoice().IsTicked(0), !c.Entire);
    }
}

TEST_F(WindowTest, TheRadiosSwitchTheAreaBoxes)
{
    Dialog();
    Click(1033);
    for (int id : {1034, 1035, 1036})
        EXPECT_TRUE(Enabled(id));
    Click(1035);
    // Ticking 1035, index 1 of IsTicked, makes OtherArea true.
    EXPECT_TRUE(m_dialog->CurrentBurnAreaChoice().OtherArea);
    EXPECT_TRUE(m_dialog->CurrentBurnAreaChoice().IsTicked(1));
    Click(1032);
    for (int id : {1034, 1035, 1036})
        EXPECT_FALSE(Enabled(id));
    // Going back to Entire Flash only disables the boxes, so a later switch to areas finds the
    // earlier ticks.
    EXPECT_TRUE(Ctl<QCheckBox>(1035)->isChecked());   // ticks are kept
}

// Of the four ways of leaving, OK and Enter accept and store the radio choice; Escape and the
// close box reject and store nothing. No message box appears in any case.
TEST_F(WindowTest, TheChoiceIsStoredByOkAndEnterOnly)
{
    enum class Leave { OkButton, EnterInField, Escape, CloseBox };
    const struct
    {
        Leave How;
        bool Stored;
        int Result;
    } cases[] = {{Leave::OkButton, true, QDialog::Accepted},
                 {Leave::EnterInField, true, QDialog::Accepted},
                 {Leave::Escape, false, QDialog::Rejected},
                 {Leave::CloseBox, false, QDialog::Rejected}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.How));
        // Removing the settings file first makes isValid tell whether this particular leave wrote
        // the setting.
        QFile::remove(StoredSettingsPath());
        m_dialog.reset();
        Cred_ode_velmorDlg& dlg = Dialog();
        Click(1033);
        switch (c.How) {
        case Leave::OkButton: Click(1); break;
        // Enter in an edit field still accepts, since the dialog's default push button takes it.
        case Leave::EnterInField: QTest::keyClick(Ctl(1025), Qt::Key_Return); break;
        case Leave::Escape: QTest::keyClick(Ctl(1026), Qt::Key_Escape); break;
        case Leave::CloseBox: dlg.close(); break;
        }
        QCoreApplication::processEvents();
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), c.Result);
        EXPECT_EQ(StoredIsAccessAll().isValid(), c.Stored);
        if (c.Stored) {
            // With the areas radio chosen, the stored value is 0.
            EXPECT_EQ(StoredIsAccessAll().toInt(), 0);
        }
        EXPECT_TRUE(m_services.Messages.empty());
    }
    // Enter right after start closes with "Entire Flash" stored.
    m_dialog.reset();
    Cred_ode_velmorDlg& dlg = Dialog();
    // OK has the focus at start, so Enter lands on it and stores 1 for Entire Flash.
    QTest::keyClick(dlg.focusWidget(), Qt::Key_Return);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(StoredIsAccessAll().toInt(), 1);
}

TEST_F(WindowTest, SystemCommandsOfTheAboutEntryOpenTheAboutBox)
{
    Cred_ode_velmorDlg& dlg = Dialog();
    ASSERT_TRUE(dlg.AboutAction());
    EXPECT_EQ(dlg.AboutAction()->text(), "&About  RIZ Adad...");
    EXPECT_EQ(dlg.AboutAction()->data().toUInt(), IDM_ABOUTBOX);

    // The single-shot timer fires inside the modal loop that command() starts, records the box's
    // title and size, and closes it. If no modal box opened, the timer runs during processEvents,
    // finds none, and the title stays empty.
    const auto opensAbout = [&dlg](const std::function<void()>& command) {
        QString title;
        QSize size;
        QTimer::singleShot(0, [&]() {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                title = modal->windowTitle();
                size = modal->size();
                modal->close();
            }
        });
        command();
        QCoreApplication::processEvents();
        if (!title.isEmpty()) {
            // The about template is 170 by 62 dialog units in the dialog's font: the box may be
            // wider in pixels, but its height must match exactly.
            const QSize units = MapDialogRect(QRect(0, 0, 170, 62), DialogBaseUnits(dlg.font())).size();
            EXPECT_GE(size.width(), units.width());
            EXPECT_EQ(size.height(), units.height());
        }
        return title;
    };
    // Both 0x0010 and 0x001F must open the box, while 0x0020 must not.
    EXPECT_EQ(opensAbout([&]() { dlg.OnSysCommand(0x0010); }), "About RIZ Adad");
    EXPECT_EQ(opensAbout([&]() { dlg.OnSysCommand(0x001F); }), "About RIZ Adad");
    EXPECT_EQ(opensAbout([&]() { dlg.AboutAction()->trigger(); }), "About RIZ Adad");
    EXPECT_EQ(opensAbout([&]() { dlg.OnSysCommand(0x0020); }), "");
}

TEST_F(WindowTest, F1OpensTheAboutBoxFromAnyControl)
{
    Cred_ode_velmorDlg& dlg = Dialog();
    for (int id : {1, 1025, 1004}) {
        SCOPED_TRACE(id);
        dlg.activateWindow();
        // Key events go to the focused widget of the active window, so the window must be active
        // before F1 is sent.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
        Ctl(id)->setFocus();
        QString title;
        QTimer::singleShot(0, [&title]() {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                title = modal->windowTitle();
                modal->close();
            }
        });
        QTest::keyClick(Ctl(id), Qt::Key_F1);
        QCoreApplication::processEvents();
        EXPECT_EQ(title, "About RIZ Adad");
    }
    // The about action carries F1 as its shortcut.
    EXPECT_EQ(dlg.AboutAction()->shortcut(), QKeySequence(Qt::Key_F1));
}

// The name of an X11 window as the window manager shows it (_NET_WM_NAME).
QString WindowManagerTitle(QWidget* window)
{
#ifdef PELLARO_HAVE_XCB
    // Without an X11 connection a placeholder is returned that cannot equal any caption, so the
    // comparison fails instead of passing unread.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return QStringLiteral("(no X11 connection)");
    // Interns an atom name and gives XCB_ATOM_NONE when the server sends no reply; xcb allocates
    // the reply with malloc, so it is freed here.
    const auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    };
    // Reads up to 1024 32-bit units of _NET_WM_NAME as UTF8_STRING; the delete flag 0 leaves the
    // property in place.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, static_cast<xcb_window_t>(window->winId()), atom("_NET_WM_NAME"),
                         atom("UTF8_STRING"), 0, 1024),
        nullptr);
    QString title;
    // A missing reply leaves the title empty, which also fails the comparison.
    if (reply)
        title = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)),
                                  xcb_get_property_value_length(reply));
    std::free(reply);
    return title;
#else
    // Off X11 only Qt's own title is available, so this returns it.
    return window->windowTitle();
#endif
}

// The captions are the whole titles: nothing (such as the application's
// name) is added to them on the way to the window system. Run by CTest under
// Xvfb on the X11 platform too, where the window manager's title is read back.
TEST_F(WindowTest, WindowTitlesAreTheCaptionsAlone)
{
    // On X11 the title is read back from the window manager as well as from the widget and its
    // QWindow.
    const bool x11 = QGuiApplication::platformName() == "xcb";
    Cred_ode_velmorDlg& dlg = Dialog();
    CAboutDlg about(&dlg);
    about.show();
    CQtDialogServices desktop;
    // Three modeless boxes are shown, so they stay open while their titles are read.
    for (const char* caption : {"Error", "Info", "Dump Filter failure"})
        desktop.ShowModelessMessage("text", QString::fromLatin1(caption), MessageIcon::Information);
    QCoreApplication::processEvents();

    std::vector<std::pair<QWidget*, QString>> windows = {{&dlg, "Pellaro Update tool"},
                                                         {&about, "About RIZ Adad"}};
    // Visible message boxes are collected with their own titles as captions; the fixed set checked
    // below makes a missing or renamed box fail.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox*>(top) && top->isVisible())
            windows.emplace_back(top, top->windowTitle());
    }
    // The dialog, the about box and the three message boxes.
    ASSERT_EQ(windows.size(), 5u);
    std::set<QString> captions;
    for (const auto& [window, caption] : windows) {
        SCOPED_TRACE(caption.toStdString());
        captions.insert(caption);
        EXPECT_EQ(window->windowTitle(), caption);
        ASSERT_TRUE(window->windowHandle());
        // The QWindow's title is what Qt hands to the window system, so it must equal the caption
        // unchanged.
        EXPECT_EQ(window->windowHandle()->title(), caption);
        if (x11) {
            EXPECT_EQ(WindowManagerTitle(window).toStdString(), caption.toStdString());
        }
    }
    EXPECT_EQ(captions, (std::set<QString>{"Pellaro Update tool", "About RIZ Adad", "Error", "Info",
                                           "Dump Filter failure"}));
    // The message boxes are closed before any skip, so they do not outlive the test.
    for (const auto& [window, caption] : windows) {
        if (qobject_cast<QMessageBox*>(window))
            window->close();
    }
    // The skip comes after every check, so on other platforms the Qt-side titles are still
    // verified before the test is reported as skipped.
    if (!x11)
        GTEST_SKIP() << "the window system's own titles are read on X11 only (CTest runs this under Xvfb)";
}

TEST_F(WindowTest, TheIconComesInEverySize)
{
    const QList<QSize> sizes = Dialog().windowIcon().availableSizes();
    for (int size : {16, 24, 32, 48, 256})
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    const QImage image = RenderAppIcon(48);
    // In the 48-pixel render the corner pixel is fully transparent and a pixel in the middle fully
    // opaque.
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);      // rounded corner
    EXPECT_EQ(image.pixelColor(24, 44).alpha(), 255);  // drawn middle
}

// With SkipOthers set, an unknown option such as Qt's -platform is let through, but bad values of
// known options are still refused: a chip row of 44, --write-icons without a folder, and --replay
// combined with simulation options, in either spelling.
TEST(AppOptionsTest, OptionsAreReadOrRefused)
{
    const struct
    {
        std::vector<const char*> Args;
        bool SkipOthers;
        bool Ok;
    } cases[] = {
        {{"--sim-chip", "5", "--sim"}, false, true},
        {{"--version"}, false, true},
        {{"--help"}, false, true},
        {{"--bogus"}, false, false},
        {{"--bogus", "-platform", "offscreen"}, true, true},
        {{"--sim-chip", "44"}, true, false},
        {{"--write-icons"}, true, false},
        {{"--replay", "session.jsonl", "--sim"}, false, false},
        {{"--sim-count", "2", "--replay=session.jsonl"}, false, false},
    };
    for (const auto& c : cases) {
        // The program name is prepended as argv[0], as the parser receives it from main.
        std::vector<const char*> argv{"pellaro-update"};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        AppOptions options;
        std::string error;
        EXPECT_EQ(ParseAppOptions(static_cast<int>(argv.size()), argv.data(), options, error, c.SkipOthers),
                  c.Ok)
            << c.Args[0];
        // An error text is set exactly when parsing fails.
        EXPECT_EQ(error.empty(), c.Ok) << error;
    }
    AppOptions options;
    std::string error;
    // The =value form and the separate-value form must both parse.
    const char* argv[] = {"pellaro-update", "--sim-chip=12", "--sim-flash", "/tmp/f.bin"};
    ASSERT_TRUE(ParseAppOptions(4, argv, options, error, false));
    EXPECT_TRUE(options.Sim.Enabled);
    EXPECT_EQ(options.Sim.ChipRow, 12u);
    EXPECT_EQ(options.Sim.FlashFile, "/tmp/f.bin");
}

// Runs the built executable itself, checking its output and exit codes: 0 for --version, --help
// and icon writing, and 2 for an out-of-range chip row.
TEST(AppExecutableTest, VersionHelpAndBadOptions)
{
    const auto run = [](const QStringList& args, QString* out) {
        QProcess process;
        process.start(PELLARO_UPDATE_EXE, args);
        EXPECT_TRUE(process.waitForFinished(20000));
        *out = QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
        return process.exitCode();
    };
    QString out;
    EXPECT_EQ(run({"--version"}, &out), 0);
    EXPECT_EQ(out, "Pellaro Update Tool 1.0.5.0\n");
    EXPECT_EQ(run({"--help"}, &out), 0);
    EXPECT_TRUE(out.contains("--sim-chip N")) << out.toStdString();
    EXPECT_EQ(run({"--sim-chip", "99"}, &out), 2);
    EXPECT_TRUE(out.contains("--sim-chip")) << out.toStdString();

    QTemporaryDir icons;
    EXPECT_EQ(run({"--write-icons", icons.path()}, &out), 0);
    // The icons are written as size folders, each holding an apps subfolder with one image of
    // exactly that size.
    for (int size : {16, 24, 32, 48, 256}) {
        QImage image(QString("%1/%2x%2/apps/pellaro-update.png").arg(icons.path()).arg(size));
        EXPECT_EQ(image.size(), QSize(size, size));
    }
}

} // namespace
