/*
 * Builds the main dialog's window from the template table and joins it to the toolkit-free logic,
 * which drives it through the CDialogHost methods. The constructor creates the controls, gives the
 * fields accessible names, lays them out with room for the longest value texts, connects the
 * buttons and only then runs the dialog's and the logic's init, so every handler finds its
 * control. Each host method looks the control up by id and acts only on a widget of the fitting Qt
 * type; otherwise it does nothing or returns an empty string, false or -1. OK, Escape, the close
 * box and RequestClose all go through the logic's OnOK or OnCancel, and only EndDialog ends the
 * dialog.
 */
#include "MainDialog.h"

#include "AboutDlg.h"
#include "AppIcon.h"
#include "AppSettings.h"
#include "FlashChips.h"
#include "HexEdit.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QKeySequence>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include <set>

namespace {

// What a screen reader calls the fields (their labels in the dialog).
const std::pair<int, const char*> kFieldNames[] = {
    {IDC_DEVICE_INFO, "HID Device Info"},   {IDC_REG_ADDR, "Register address"},
    {IDC_REG_VALUE, "Register value"},      {IDC_BURN_FILE, "Burn File"},
    {IDC_DUMP_FILE, "Dump File"},           {IDC_IIC_ADDR, "IIC device address"},
    {IDC_IIC_RET_CODE, "IIC return code"},  {IDC_IIC_DATA, "IIC data"},
    {IDC_VID, "Device VID"},                {IDC_PID, "PID"},
    {IDC_IMAGE_VERSION, "Image version"},   {IDC_FW_VERSION, "Firmware version"},
    {IDC_GPIO_NUMBER, "GPIO number"},       {IDC_GPIO_DIRECTION, "GPIO direction"},
    {IDC_GPIO_VALUE, "GPIO value"},         {IDC_HDMI_INFO, "HDMI Info"},
    {IDC_PROGRESS, "Progress"},
};

// Two filter entries separated by Qt's ";;"; ChooseFile uses the same filter for opening and
// saving.
const char kFileFilter[] = "All (*);;Text (*.TXT *.txt)";

// The longest texts the program writes into the dialog's fields and statics
// that must show whole on one line: the layout makes room for them.
DialogValueTexts MainDialogValueTexts()
{
    DialogValueTexts values;
    // "Status: Compare" takes the static's second line.
    values[IDC_STATUS] = {QStringLiteral("Status: Wait"), QStringLiteral("Status: Write"),
                          QStringLiteral("Status: Read")};
    // The device name static must hold any chip name in g_flashChips and the text shown for a chip
    // index that is not in the table.
    QStringList names;
    for (const FlashChipInfo& chip : g_flashChips)
        names << QString::fromLatin1(chip.Name);
    names << QStringLiteral("Unknown chip (index 65535)");
    values[IDC_DEVICE_NAME] = names;
    // A chained assignment gives both ids the same one-entry list.
    values[IDC_PAGE_SIZE] = values[IDC_SECTOR_SIZE] = {QStringLiteral("65536 bytes")};
    values[IDC_TOTAL_BLOCK] = values[IDC_DEVICE_ID] = {QStringLiteral("65535")};
    values[IDC_PAGES_PER_SECTOR] = values[IDC_SECTORS_PER_BLOCK] = {QStringLiteral("65535")};
    values[IDC_TOTAL_SIZE] = {QStringLiteral("4194304 KB")};
    values[IDC_CURRENT] = values[IDC_TOTAL] = {QStringLiteral("4294967295")};
    // Versions and the HDMI bytes are lower-case hexadecimal: whichever digit
    // the font draws widest, the text fits.
    for (const char digit : {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}) {
        // For the digit 'a', the version gets "aa.aa.aa.aa" and the HDMI info gets kHdmiInfoLength
        // copies of "aa" joined by spaces; the widest of the 16 candidates decides the width.
        const QString pair(2, QChar::fromLatin1(digit));
        values[IDC_IMAGE_VERSION] << QStringList(4, pair).join(QLatin1Char('.'));
        values[IDC_HDMI_INFO] << QStringList(kHdmiInfoLength, pair).join(QLatin1Char(' '));
    }
    // The firmware version gets the same 16 candidates, so both version fields are widened alike.
    values[IDC_FW_VERSION] = values[IDC_IMAGE_VERSION];
    return values;
}

} // namespace

// m_logic is declared before the reference members, so it is already built, with this dialog as
// its host, when they bind to its fields.
Cred_ode_velmorDlg::Cred_ode_velmorDlg(CHidBackendStack& backends, CDialogServices* services, QWidget* parent)
    : QDialog(parent), m_logic(*this, backends), m_nGpioPin(m_logic.m_nGpioPin),
      m_nGpioDirection(m_logic.m_nGpioDirection), m_services(services)
{
    // Without services from the caller, the dialog makes its own, and m_ownServices keeps them
    // alive as long as the dialog.
    if (!m_services) {
        m_ownServices = std::make_unique<CQtDialogServices>();
        m_services = m_ownServices.get();
    }
    m_hIcon = CreateAppIcon();
    // With CustomizeWindowHint, only the title, the window menu and the close box are shown, and
    // no minimize or maximize button. The size comes from the layout, hence no size grip.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromUtf8(g_mainDialogTemplate.Caption));
    setSizeGripEnabled(false);

    // Edits whose id is in g_hexEditIds become CHexEdit, which SetHexValue and SetLimitText need,
    // because they cast to that type.
    const std::set<int> hexIds(std::begin(g_hexEditIds), std::end(g_hexEditIds));
    DialogControls controls =
        CreateDialogControls(this, g_mainDialogTemplate, [this, &hexIds](const DialogItem& item) -> QLineEdit* {
            return hexIds.count(item.Id) ? new CHexEdit(this) : nullptr;
        });
    m_controls = std::move(controls.Widgets);
    m_radioGroups = std::move(controls.RadioGroups);
    // An id that is not in the template gives null and is skipped.
    for (const auto& [id, name] : kFieldNames) {
        if (QWidget* control = ControlById(id))
            control->setAccessibleName(QString::fromUtf8(name));
    }
    // Kept in a member so that a font change can lay the dialog out again with the same texts.
    m_valueTexts = MainDialogValueTexts();
    LayOutDialog(this, g_mainDialogTemplate, m_controls, m_valueTexts);

    // Connections exist before the logic's init runs.
    MapMessages();
    OnInitDialog();
}

Cred_ode_velmorDlg::~Cred_ode_velmorDlg()
{
    // A worker's last events are posted here: it ends while this dialog is
    // still whole.
    m_logic.StopAndWaitForWorker();
}

QWidget* Cred_ode_velmorDlg::ControlById(int id) const
{
    const DialogItem* item = FindDialogItem(g_mainDialogTemplate, id);
    // The index is the item's distance from the start of the Items array: an item at Items + 3
    // maps to m_controls[3]. This relies on FindDialogItem returning a pointer into that array.
    return item ? ControlAt(static_cast<size_t>(item - g_mainDialogTemplate.Items)) : nullptr;
}

QWidget* Cred_ode_velmorDlg::ControlAt(size_t templateIndex) const
{
    // Until the constructor fills m_controls, every lookup returns null.
    return templateIndex < m_controls.size() ? m_controls[templateIndex] : nullptr;
}

void Cred_ode_velmorDlg::MapMessages()
{
    // Id 1 is the OK button. A clicked signal's bool argument is dropped, since each handler takes
    // none.
    const std::pair<int, void (Cred_ode_velmorDlg::*)()> buttons[] = {
        {1, &Cred_ode_velmorDlg::OnOK},
        {IDC_WRITE, &Cred_ode_velmorDlg::OnWrite},
        {IDC_READ, &Cred_ode_velmorDlg::OnRead},
        {IDC_BURN_BROWSE, &Cred_ode_velmorDlg::OnBrowseBurnFile},
        {IDC_BURN, &Cred_ode_velmorDlg::OnBurn},
        {IDC_GET_ID, &Cred_ode_velmorDlg::OnGetId},
        {IDC_DUMP, &Cred_ode_velmorDlg::OnDump},
        {IDC_DUMP_BROWSE, &Cred_ode_velmorDlg::OnBrowseDumpFile},
        {IDC_OPEN_DEVICE, &Cred_ode_velmorDlg::OnOpenDevice},
        {IDC_ENTIRE_FLASH, &Cred_ode_velmorDlg::OnEntireFlash},
        {IDC_OTHER_AREA, &Cred_ode_velmorDlg::OnOtherArea},
        {IDC_GET_FW_VER, &Cred_ode_velmorDlg::OnGetFwVer},
        {IDC_SET_GPIO, &Cred_ode_velmorDlg::OnSetGpio},
        {IDC_GET_HDMI_INFO, &Cred_ode_velmorDlg::OnGetHdmiInfo},
        {IDC_TEST, &Cred_ode_velmorDlg::OnTest},
    };
    for (const auto& [id, handler] : buttons) {
        auto* button = qobject_cast<QAbstractButton*>(ControlById(id));
        connect(button, &QAbstractButton::clicked, this, handler);
    }
    // toggled fires for the button turned off as well as the one turned on, so one click in a
    // radio pair can call OnAreaControlChanged twice.
    for (int id : {IDC_ENTIRE_FLASH, IDC_OTHER_AREA, IDC_FIRMWARE, IDC_PRIVATE_DATA, IDC_CUSTOMIZED_DATA}) {
        auto* button = qobject_cast<QAbstractButton*>(ControlById(id));
        connect(button, &QAbstractButton::toggled, this, [this]() { m_logic.OnAreaControlChanged(); });
    }
}

void Cred_ode_velmorDlg::OnInitDialog()
{
    // Window managers on Linux keep the window menu to themselves (there is no
    // way to add an entry to it): the About entry is in the dialog's context
    // menu instead, and F1 opens the box from anywhere in the dialog.
    const QString aboutText = QString::fromUtf8(IDS_ABOUTBOX);
    // With an empty About text, no action is made: the context menu does not open and F1 does
    // nothing.
    if (!aboutText.isEmpty()) {
        m_aboutAction = new QAction(aboutText, this);
        // The action carries the same menu id it passes to OnSysCommand.
        m_aboutAction->setData(IDM_ABOUTBOX);
        m_aboutAction->setShortcut(QKeySequence(Qt::Key_F1));
        // F1 works while any widget of this window has the focus.
        m_aboutAction->setShortcutContext(Qt::WindowShortcut);
        addAction(m_aboutAction);
        connect(m_aboutAction, &QAction::triggered, this, [this]() { OnSysCommand(IDM_ABOUTBOX); });
    }

    setWindowIcon(m_hIcon);
    m_logic.OnInitDialog();

    // The first tab stop, "OK", takes the focus.
    ControlById(1)->setFocus();
}

// ---------------------------------------------------------------------------
// Window

void Cred_ode_velmorDlg::contextMenuEvent(QContextMenuEvent* event)
{
    if (!m_aboutAction)
        return;
    QMenu menu(this);
    menu.addAction(m_aboutAction);
    menu.exec(event->globalPos());
}

void Cred_ode_velmorDlg::changeEvent(QEvent* event)
{
    // The base class handles the event first. The emptiness check skips font changes that arrive
    // before the controls exist.
    QDialog::changeEvent(event);
    // Dialog units follow the font: a new font lays the dialog out anew.
    if (event->type() == QEvent::FontChange && !m_controls.empty())
        LayOutDialog(this, g_mainDialogTemplate, m_controls, m_valueTexts);
}

void Cred_ode_velmorDlg::accept()
{
    OnOK();
}

void Cred_ode_velmorDlg::reject()
{
    OnCancel();
}

void Cred_ode_velmorDlg::closeEvent(QCloseEvent* event)
{
    // The close box, and the close request after "no device", go through
    // OnCancel, which ends the dialog itself when nothing is running.
    event->ignore();
    // Ignoring the event keeps Qt from hiding the window; the dialog ends only if OnCancel calls
    // EndDialog.
    OnCancel();
}


// ---------------------------------------------------------------------------
// CDialogHost: the logic's requests, carried out on the widgets

std::string Cred_ode_velmorDlg::GetText(int id)
{
    // Checked in this order: line edit, label, button. A combo, a progress bar or an unknown id
    // yields an empty string.
    QWidget* control = ControlById(id);
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        return edit->text().toStdString();
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        return button->text().toStdString();
    return std::string();
}

void Cred_ode_velmorDlg::SetText(int id, const std::string& text)
{
    const QString shown = QString::fromStdString(text);
    QWidget* control = ControlById(id);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        edit->setText(shown);
        // A read-only field is scrolled back to its start, so the beginning of a long value stays
        // visible.
        if (edit->isReadOnly())
            edit->setCursorPosition(0);
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setText(shown);
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setText(shown);
    }
}

bool Cred_ode_velmorDlg::IsEnabled(int id)
{
    const QWidget* control = ControlById(id);
    return control && control->isEnabled();
}

void Cred_ode_velmorDlg::Enable(int id, bool enable)
{
    if (QWidget* control = ControlById(id))
        control->setEnabled(enable);
}

bool Cred_ode_velmorDlg::IsChecked(int id)
{
    const auto* button = qobject_cast<QAbstractButton*>(ControlById(id));
    return button && button->isChecked();
}

void Cred_ode_velmorDlg::SetCheck(int id, bool checked)
{
    if (auto* button = qobject_cast<QAbstractButton*>(ControlById(id)))
        button->setChecked(checked);
}

void Cred_ode_velmorDlg::SetComboItems(int id, const char* const* items, int count)
{
    auto* combo = qobject_cast<QComboBox*>(ControlById(id));
    if (!combo)
        return;
    combo->clear();
    for (int i = 0; i < count; ++i)
        combo->addItem(QString::fromUtf8(items[i]));
}

void Cred_ode_velmorDlg::SetComboSelection(int id, int index)
{
    if (auto* combo = qobject_cast<QComboBox*>(ControlById(id)))
        combo->setCurrentIndex(index);
}

int Cred_ode_velmorDlg::GetComboSelection(int id)
{
    // An editable combo keeps its index while the user types over the item.
    const auto* combo = qobject_cast<QComboBox*>(ControlById(id));
    if (!combo)
        return -1;
    const int index = combo->currentIndex();
    // If the item "W25Q32" is selected and the user types "W25Q", currentIndex stays on the item
    // but the text differs, so the result is -1.
    return index >= 0 && combo->currentText() == combo->itemText(index) ? index : -1;
}

void Cred_ode_velmorDlg::SetHexValue(int id, uint32_t value, bool hexadecimal, uint8_t widthCode)
{
    if (auto* edit = qobject_cast<CHexEdit*>(ControlById(id)))
        edit->SetValue(value, hexadecimal, widthCode);
}

void Cred_ode_velmorDlg::SetLimitText(int id, int limit)
{
    if (auto* edit = qobject_cast<CHexEdit*>(ControlById(id)))
        edit->SetLimitText(limit);
}

void Cred_ode_velmorDlg::SetToolTip(int id, const std::string& text)
{
    // An empty text sets a null QString, which removes the tooltip.
    if (QWidget* control = ControlById(id))
        control->setToolTip(text.empty() ? QString() : QString::fromStdString(text));
}

void Cred_ode_velmorDlg::SetProgressRange(int id, int maximum)
{
    // The minimum is always 0.
    if (auto* bar = qobject_cast<QProgressBar*>(ControlById(id)))
        bar->setRange(0, maximum);
}

void Cred_ode_velmorDlg::SetProgressPos(int id, int position)
{
    if (auto* bar = qobject_cast<QProgressBar*>(ControlById(id)))
        bar->setValue(position);
}

void Cred_ode_velmorDlg::ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon,
                                        bool owned, const std::string& details)
{
    // An owned box is modal on this dialog and may show details; otherwise a modeless message is
    // shown and the details are dropped.
    if (owned)
        m_services->MessageBox(this, QString::fromStdString(text), QString::fromStdString(caption), icon,
                               details.empty() ? QString() : QString::fromStdString(details));
    else
        m_services->ShowModelessMessage(QString::fromStdString(text), QString::fromStdString(caption), icon);
}

bool Cred_ode_velmorDlg::ChooseFile(bool save, ChosenFile& file)
{
    const QString filter = QString::fromLatin1(kFileFilter);
    const QString path = save ? m_services->GetSaveFileName(this, filter) : m_services->GetOpenFileName(this, filter);
    if (path.isEmpty())
        return false;
    // FileName is in the file system's local 8-bit encoding; ShownPath uses the platform's
    // separators for display.
    file.FileName = QFile::encodeName(path).toStdString();
    file.ShownPath = QDir::toNativeSeparators(path).toStdString();
    return true;
}

bool Cred_ode_velmorDlg::ChooseOpenFile(ChosenFile& file)
{
    return ChooseFile(false, file);
}

bool Cred_ode_velmorDlg::ChooseSaveFile(ChosenFile& file)
{
    return ChooseFile(true, file);
}

void Cred_ode_velmorDlg::ShowAbout()
{
    CAboutDlg dlgAbout(this);
    dlgAbout.exec();
}

uint8_t Cred_ode_velmorDlg::ReadIsAccessAll()
{
    // The global-scope qualifier picks the free function of the same name; without it, the call
    // would recurse into this member.
    return ::ReadIsAccessAll();
}

bool Cred_ode_velmorDlg::WriteIsAccessAll(uint8_t value)
{
    return ::WriteIsAccessAll(value);
}

void Cred_ode_velmorDlg::ScheduleRunPosted()
{
    // The slot is found by name at run time through Q_INVOKABLE, so renaming RunPosted breaks the
    // call without a compile error. The queued call runs it later from the event loop of the
    // dialog's thread.
    QMetaObject::invokeMethod(this, "RunPosted", Qt::QueuedConnection);
}

void Cred_ode_velmorDlg::EndDialog(bool ok)
{
    // done() ends the dialog and sets its result to Accepted or Rejected.
    QDialog::done(ok ? QDialog::Accepted : QDialog::Rejected);
}

void Cred_ode_velmorDlg::RequestClose()
{
    // close() sends a close event, which goes through closeEvent and so through OnCancel.
    close();
}
