#include "MainDialog.h"

#include "AboutDlg.h"
#include "AppIcon.h"
#include "AppSettings.h"
#include "Diagnostics.h"
#include "FlashChips.h"
#include "HexEdit.h"
#include "HexFormat.h"
#include "HidDevice.h"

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
#include <QThread>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>

namespace {

const int kHexEditIds[] = {IDC_REG_ADDR, IDC_REG_VALUE,     IDC_IIC_ADDR,   IDC_IIC_RET_CODE,
                           IDC_IIC_DATA, IDC_VID,           IDC_PID,        IDC_IMAGE_VERSION,
                           IDC_FW_VERSION, IDC_GPIO_VALUE};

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

// The buttons whose handlers use the device, the payload buffers or the flash
// file: none of them may run while a burn or dump does.
const int kDeviceButtonIds[] = {IDC_OPEN_DEVICE, IDC_WRITE,       IDC_READ,        IDC_SET_GPIO,
                                IDC_GET_ID,      IDC_BURN_BROWSE, IDC_DUMP_BROWSE, IDC_BURN,
                                IDC_DUMP,        IDC_GET_FW_VER,  IDC_GET_HDMI_INFO, IDC_TEST};

const char kNoDevice[] = "HID Device no found !";
const char kSelectGpioMode[] = "Please select GPIO mode !";
const char kFileFilter[] = "All (*);;Text (*.TXT *.txt)";
const char kChooseBurnFileAgain[] =
    "The burn file was closed when the burn ended: choose it again with \"...\" to burn again.";
const char kChooseDumpFileAgain[] =
    "The dump file was closed when the dump ended: choose a file again with \"...\" to dump again.";

const char kCannotCarryCommands[] =
    "The opened device cannot carry this command: it does not have the three report slots "
    "the tool needs.";
const char kPlugAgain[] = "Plug it in again and press Open Device.";
const char kBusy[] = "A burn or dump is in progress.\nPlease wait until it has finished.";
const char kBusyClosing[] =
    "A burn or dump is in progress.\n"
    "The tool stays open until it has finished; do not unplug the device.";

// The plain sentence of a failure the core recorded.
QString FailureText(const FailureRecord& failure)
{
    char sentence[kFailureDetailSize + 128];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    return QString::fromUtf8(sentence);
}

// Reads a hexadecimal field as the panel does: at most 9 characters, leading
// blanks skipped, an optional 0x, up to the first non-digit.
uint32_t ParseField(const QLineEdit* edit)
{
    return ParseHexField(edit->text().left(9).toStdString(), 9);
}

QString Hex2(uint32_t value)
{
    return QString::asprintf("%02x", value & 0xFF);
}

// The longest texts the program writes into the dialog's fields and statics
// that must show whole on one line: the layout makes room for them.
DialogValueTexts MainDialogValueTexts()
{
    DialogValueTexts values;
    // "Status: Compare" takes the static's second line.
    values[IDC_STATUS] = {QStringLiteral("Status: Wait"), QStringLiteral("Status: Write"),
                          QStringLiteral("Status: Read")};
    QStringList names;
    for (const FlashChipInfo& chip : g_flashChips)
        names << QString::fromLatin1(chip.Name);
    names << QStringLiteral("Unknown chip (index 65535)");
    values[IDC_DEVICE_NAME] = names;
    values[IDC_PAGE_SIZE] = values[IDC_SECTOR_SIZE] = {QStringLiteral("65536 bytes")};
    values[IDC_TOTAL_BLOCK] = values[IDC_DEVICE_ID] = {QStringLiteral("65535")};
    values[IDC_PAGES_PER_SECTOR] = values[IDC_SECTORS_PER_BLOCK] = {QStringLiteral("65535")};
    values[IDC_TOTAL_SIZE] = {QStringLiteral("4194304 KB")};
    values[IDC_CURRENT] = values[IDC_TOTAL] = {QStringLiteral("4294967295")};
    // Versions and the HDMI bytes are lower-case hexadecimal: whichever digit
    // the font draws widest, the text fits.
    for (const char digit : {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}) {
        const QString pair(2, QChar::fromLatin1(digit));
        values[IDC_IMAGE_VERSION] << QStringList(4, pair).join(QLatin1Char('.'));
        values[IDC_HDMI_INFO] << QStringList(kHdmiInfoLength, pair).join(QLatin1Char(' '));
    }
    values[IDC_FW_VERSION] = values[IDC_IMAGE_VERSION];
    return values;
}

// Takes the selection of a combo box into `member` unless the user has typed
// over it (then the stored value stays).
void TakeSelection(const QComboBox* combo, uint8_t& member)
{
    const int index = combo->currentIndex();
    if (index >= 0 && combo->currentText() == combo->itemText(index))
        member = static_cast<uint8_t>(index);
}

} // namespace

Cred_ode_velmorDlg::Cred_ode_velmorDlg(CHidBackendStack& backends, CDialogServices* services, QWidget* parent)
    : QDialog(parent), m_services(services), m_backends(backends), m_session(backends),
      m_programmer(m_session, *this)
{
    if (!m_services) {
        m_ownServices = std::make_unique<CQtDialogServices>();
        m_services = m_ownServices.get();
    }
    m_hIcon = CreateAppIcon();
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromUtf8(g_mainDialogTemplate.Caption));
    setSizeGripEnabled(false);

    const std::set<int> hexIds(std::begin(kHexEditIds), std::end(kHexEditIds));
    DialogControls controls =
        CreateDialogControls(this, g_mainDialogTemplate, [this, &hexIds](const DialogItem& item) -> QLineEdit* {
            return hexIds.count(item.Id) ? new CHexEdit(this) : nullptr;
        });
    m_controls = std::move(controls.Widgets);
    m_radioGroups = std::move(controls.RadioGroups);
    for (const auto& [id, name] : kFieldNames) {
        if (QWidget* control = ControlById(id))
            control->setAccessibleName(QString::fromUtf8(name));
    }
    m_valueTexts = MainDialogValueTexts();
    LayOutDialog(this, g_mainDialogTemplate, m_controls, m_valueTexts);

    DoDataExchange();
    MapMessages();
    OnInitDialog();
}

Cred_ode_velmorDlg::~Cred_ode_velmorDlg()
{
    // Only reached with a worker running when the application is made to
    // quit: a dump may stop after its chunk, a burn is left to finish its
    // work. The worker never waits for this thread, so waiting is safe.
    if (m_programmer.IsBusy() && !m_bWorkerIsBurn)
        m_programmer.RequestStop();
    m_programmer.WaitForWorker();
}

QWidget* Cred_ode_velmorDlg::ControlById(int id) const
{
    const DialogItem* item = FindDialogItem(g_mainDialogTemplate, id);
    return item ? ControlAt(static_cast<size_t>(item - g_mainDialogTemplate.Items)) : nullptr;
}

QWidget* Cred_ode_velmorDlg::ControlAt(size_t templateIndex) const
{
    return templateIndex < m_controls.size() ? m_controls[templateIndex] : nullptr;
}

QPushButton* Cred_ode_velmorDlg::Button(int id) const
{
    return qobject_cast<QPushButton*>(ControlById(id));
}

QLabel* Cred_ode_velmorDlg::Static(int id) const
{
    return qobject_cast<QLabel*>(ControlById(id));
}

void Cred_ode_velmorDlg::DoDataExchange()
{
    m_editDeviceInfo = qobject_cast<QLineEdit*>(ControlById(IDC_DEVICE_INFO));
    m_hexRegAddr = qobject_cast<CHexEdit*>(ControlById(IDC_REG_ADDR));
    m_hexRegValue = qobject_cast<CHexEdit*>(ControlById(IDC_REG_VALUE));
    m_btnBurn = Button(IDC_BURN);
    m_btnDump = Button(IDC_DUMP);
    m_editBurnFile = qobject_cast<QLineEdit*>(ControlById(IDC_BURN_FILE));
    m_editDumpFile = qobject_cast<QLineEdit*>(ControlById(IDC_DUMP_FILE));
    m_btnBurnBrowse = Button(IDC_BURN_BROWSE);
    m_btnDumpBrowse = Button(IDC_DUMP_BROWSE);
    m_progress = qobject_cast<QProgressBar*>(ControlById(IDC_PROGRESS));
    m_hexVid = qobject_cast<CHexEdit*>(ControlById(IDC_VID));
    m_hexPid = qobject_cast<CHexEdit*>(ControlById(IDC_PID));
    m_btnOpenDevice = Button(IDC_OPEN_DEVICE);
    m_chkFirmware = qobject_cast<QCheckBox*>(ControlById(IDC_FIRMWARE));
    m_chkCustomizedData = qobject_cast<QCheckBox*>(ControlById(IDC_CUSTOMIZED_DATA));
    m_chkPrivateData = qobject_cast<QCheckBox*>(ControlById(IDC_PRIVATE_DATA));
    m_hexImageVersion = qobject_cast<CHexEdit*>(ControlById(IDC_IMAGE_VERSION));
    m_hexFwVersion = qobject_cast<CHexEdit*>(ControlById(IDC_FW_VERSION));
    m_btnGetFwVer = Button(IDC_GET_FW_VER);
    m_hexIicAddr = qobject_cast<CHexEdit*>(ControlById(IDC_IIC_ADDR));
    m_hexIicRetCode = qobject_cast<CHexEdit*>(ControlById(IDC_IIC_RET_CODE));
    m_hexIicData = qobject_cast<CHexEdit*>(ControlById(IDC_IIC_DATA));
    m_comboGpioNumber = qobject_cast<QComboBox*>(ControlById(IDC_GPIO_NUMBER));
    m_comboGpioDirection = qobject_cast<QComboBox*>(ControlById(IDC_GPIO_DIRECTION));
    m_hexGpioValue = qobject_cast<CHexEdit*>(ControlById(IDC_GPIO_VALUE));
    m_btnGetHdmiInfo = Button(IDC_GET_HDMI_INFO);
    m_editHdmiInfo = qobject_cast<QLineEdit*>(ControlById(IDC_HDMI_INFO));
}

void Cred_ode_velmorDlg::MapMessages()
{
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
    for (int id : {IDC_ENTIRE_FLASH, IDC_OTHER_AREA, IDC_FIRMWARE, IDC_PRIVATE_DATA, IDC_CUSTOMIZED_DATA}) {
        auto* button = qobject_cast<QAbstractButton*>(ControlById(id));
        connect(button, &QAbstractButton::toggled, this, &Cred_ode_velmorDlg::UpdateAreaSnapshot);
    }
}

bool Cred_ode_velmorDlg::OnInitDialog()
{
    // Window managers on Linux keep the window menu to themselves (there is no
    // way to add an entry to it): the About entry is in the dialog's context
    // menu instead, and F1 opens the box from anywhere in the dialog.
    const QString aboutText = QString::fromUtf8(IDS_ABOUTBOX);
    if (!aboutText.isEmpty()) {
        m_aboutAction = new QAction(aboutText, this);
        m_aboutAction->setData(IDM_ABOUTBOX);
        m_aboutAction->setShortcut(QKeySequence(Qt::Key_F1));
        m_aboutAction->setShortcutContext(Qt::WindowShortcut);
        addAction(m_aboutAction);
        connect(m_aboutAction, &QAction::triggered, this, [this]() { OnSysCommand(IDM_ABOUTBOX); });
    }

    setWindowIcon(m_hIcon);

    m_hexVid->SetValue(0x32ED, true, 1);
    m_hexVid->SetLimitText(4);
    m_hexPid->SetValue(0x3200, true, 1);
    m_hexPid->SetLimitText(4);

    for (int id : {IDC_BURN_BROWSE, IDC_DUMP_BROWSE, IDC_BURN, IDC_DUMP, IDC_GET_FW_VER, IDC_GET_HDMI_INFO})
        Button(id)->setEnabled(false);

    m_pRadioEntireFlash = qobject_cast<QRadioButton*>(ControlById(IDC_ENTIRE_FLASH));
    m_pRadioOtherArea = qobject_cast<QRadioButton*>(ControlById(IDC_OTHER_AREA));

    g_bIsAccessAll = ReadIsAccessAll();
    if (g_bIsAccessAll == 1) {
        m_pRadioEntireFlash->setChecked(true);
        m_pRadioOtherArea->setChecked(false);
        EnableAreaChecks(false);
    } else {
        m_pRadioOtherArea->setChecked(true);
        m_pRadioEntireFlash->setChecked(false);
        EnableAreaChecks(true);
        m_chkFirmware->setChecked(true);
    }
    UpdateAreaSnapshot();

    m_pRadioRegister = qobject_cast<QRadioButton*>(ControlById(IDC_MODE_REGISTER));
    m_pRadioIic = qobject_cast<QRadioButton*>(ControlById(IDC_MODE_IIC));
    m_pRadioGpio = qobject_cast<QRadioButton*>(ControlById(IDC_MODE_GPIO));

    // The first tab stop, "OK", takes the focus.
    Button(1)->setFocus();
    return true;
}

// ---------------------------------------------------------------------------
// Window

void Cred_ode_velmorDlg::OnSysCommand(unsigned id)
{
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        dlgAbout.exec();
    }
}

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
    OnCancel();
}

bool Cred_ode_velmorDlg::RefuseWhileBusy()
{
    if (!m_bWorkerRunning && !m_programmer.IsBusy())
        return false;
    ShowError(QString::fromUtf8(kBusyClosing));
    return true;
}

void Cred_ode_velmorDlg::ReleaseDeviceAndFile()
{
    m_session.CloseDevice();                 // the device record and the payload buffers
    m_programmer.File().CloseFlashFile();    // the file and the loaded image
}

void Cred_ode_velmorDlg::OnOK()
{
    if (RefuseWhileBusy())
        return;
    ReleaseDeviceAndFile();
    if (m_pRadioEntireFlash)
        g_bIsAccessAll = m_pRadioEntireFlash->isChecked() ? 1 : 0;
    if (!WriteIsAccessAll(g_bIsAccessAll))
        DebugOutput("The Burn Area choice could not be stored\n");
    QDialog::done(QDialog::Accepted);
}

void Cred_ode_velmorDlg::OnCancel()
{
    if (RefuseWhileBusy())
        return;
    ReleaseDeviceAndFile();
    QDialog::done(QDialog::Rejected);
}

// ---------------------------------------------------------------------------
// Messages and refusals

void Cred_ode_velmorDlg::Post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        // Progress held back goes first, so that what follows sees it shown.
        PostProgressLocked();
        m_posted.push_back(std::move(work));
    }
    // One run per item. The item itself crosses over in m_posted, under a
    // lock every thread checker sees; Qt's event only says "run one".
    QMetaObject::invokeMethod(this, "RunPosted", Qt::QueuedConnection);
}

void Cred_ode_velmorDlg::RunPosted()
{
    std::function<void()> work;
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        if (m_posted.empty())
            return;
        work = std::move(m_posted.front());
        m_posted.pop_front();
    }
    work();
}

// Queues the progress held back, if any. With m_postMutex held; the caller
// asks for the runs of what it queued.
bool Cred_ode_velmorDlg::PostProgressLocked()
{
    if (!m_bCurrentPending && !m_bPositionPending)
        return false;
    m_lastProgressPost = std::chrono::steady_clock::now();
    m_posted.push_back([this, current = m_pendingCurrent, hasCurrent = m_bCurrentPending,
                        position = m_nPendingPosition, hasPosition = m_bPositionPending]() {
        if (hasCurrent && m_pStaticCurrent)
            m_pStaticCurrent->setText(current);
        if (hasPosition)
            m_progress->setValue(static_cast<int>(
                std::min<uint32_t>(position >> m_nProgressShift, static_cast<uint32_t>(INT_MAX))));
    });
    m_bCurrentPending = false;
    m_bPositionPending = false;
    QMetaObject::invokeMethod(this, "RunPosted", Qt::QueuedConnection);
    return true;
}

// A transfer reports its progress per chunk, thousands of times: the dialog
// shows it at most every kProgressInterval, and always the last figure of a
// range, so that the GUI thread is never flooded by the worker.
void Cred_ode_velmorDlg::UpdateProgress(const char* current, const uint32_t* position)
{
    std::lock_guard<std::mutex> lock(m_postMutex);
    if (current) {
        m_pendingCurrent = QString::fromUtf8(current);
        m_bCurrentPending = true;
    }
    if (position) {
        m_nPendingPosition = *position;
        m_bPositionPending = true;
    }
    const bool last = position && *position >= m_nProgressTotal;
    if (last || std::chrono::steady_clock::now() - m_lastProgressPost >= kProgressInterval)
        PostProgressLocked();
}

void Cred_ode_velmorDlg::ShowError(const QString& text, const QString& details)
{
    m_services->MessageBox(this, text, QStringLiteral("Error"), MessageIcon::Error, details);
}

void Cred_ode_velmorDlg::DeliverMessage(const QString& text, const QString& caption,
                                        MessageIcon icon, bool fromWorker)
{
    if (icon != MessageIcon::Information)
        ++m_nWorkerProblems;
    // A worker's boxes have no owner, so the dialog stays usable; a refused
    // start is answered by a box owned by the dialog.
    if (fromWorker)
        m_services->ShowModelessMessage(text, caption, icon);
    else
        m_services->MessageBox(this, text, caption, icon, QString());
}

bool Cred_ode_velmorDlg::CheckDeviceOpened()
{
    // Their buttons are disabled while a worker runs; a command that still got
    // here would wait for the whole transfer, since the worker holds the device.
    if (m_bWorkerRunning || m_programmer.IsBusy()) {
        ShowError(QString::fromUtf8(kBusy));
        return false;
    }
    if (m_session.m_bDeviceOpened)
        return true;
    ShowError(QString::fromUtf8(kNoDevice));
    return false;
}

bool Cred_ode_velmorDlg::CheckDeviceCommands()
{
    if (!CheckDeviceOpened())
        return false;
    if (m_session.CanRunCommands())
        return true;
    ShowError(QString::fromUtf8(kCannotCarryCommands));
    return false;
}

void Cred_ode_velmorDlg::ReportCommandFailure()
{
    const FailureRecord failure = m_session.LastFailure();
    QString text = failure.Failed() ? FailureText(failure)
                                    : QStringLiteral("The device did not carry out the command.");
    if (failure.Kind == FailureKind::Gone)
        text += QLatin1Char('\n') + QString::fromUtf8(kPlugAgain);
    ShowError(text);
}

// ---------------------------------------------------------------------------
// Open Device

void Cred_ode_velmorDlg::ReportNoDevice(OpenDeviceResult result, uint16_t vendorId, uint16_t productId)
{
    QString details = QString::fromUtf8(m_session.SearchProblem());
    if (details.isEmpty() && result == OpenDeviceResult::NotUsable)
        details = QString::asprintf("A device with VID 0x%04X and PID 0x%04X is present, but its "
                                    "HID reports could not be read.",
                                    vendorId, productId);
    ShowError(QString::fromUtf8(kNoDevice), details);
    // The tool closes once the box is dismissed.
    Post([this]() { close(); });
}

void Cred_ode_velmorDlg::OnOpenDevice()
{
    if (m_bWorkerRunning)
        return;
    const auto vendorId = static_cast<uint16_t>(ParseField(m_hexVid) & 0xFFFF);
    const auto productId = static_cast<uint16_t>(ParseField(m_hexPid) & 0xFFFF);
    uint32_t deviceIndex = HID_NO_DEVICE_INDEX;
    if (m_backends.ServesHardware()) {
        const HidTransportChoice choice = m_backends.ChooseTransport(vendorId, productId);
        if (!choice.Backend) {
            ShowError(QString::fromStdString(choice.Error));
            return;
        }
        if (!choice.Why.empty())
            DebugOutputF("%s\n", choice.Why.c_str());
        // The device record goes with the backend it was opened on.
        m_session.CloseDevice();
    }
    // Opening again releases what an earlier open left behind.
    const OpenDeviceResult result = m_session.OpenDevice(vendorId, productId, &deviceIndex);
    switch (result) {
    case OpenDeviceResult::SearchFailed:
        DebugOutput("The HID interfaces could not be listed\n");
        return;
    case OpenDeviceResult::NotFound:
    case OpenDeviceResult::NotUsable:
    case OpenDeviceResult::Busy:   // the details name the program's reason
        ReportNoDevice(result, vendorId, productId);
        return;
    case OpenDeviceResult::OpenedWithoutBuffers:
    case OpenDeviceResult::Opened:
        break;
    }

    m_pRadioRegister->setChecked(true);
    m_pRadioIic->setChecked(false);
    m_pRadioGpio->setChecked(false);

    // A second open fills the lists anew instead of adding to them.
    m_comboGpioNumber->clear();
    for (const char* item : {"GPIO_0", "GPIO_1", "GPIO_2", "GPIO_3"})
        m_comboGpioNumber->addItem(QString::fromLatin1(item));
    m_comboGpioNumber->setCurrentIndex(m_nGpioPin);
    m_comboGpioDirection->clear();
    for (const char* item : {"INPUT", "OUTPUT"})
        m_comboGpioDirection->addItem(QString::fromLatin1(item));
    m_comboGpioDirection->setCurrentIndex(m_nGpioDirection);

    const struct
    {
        CHexEdit* Edit;
        uint32_t Value;
        uint8_t WidthCode;
        int Limit;
    } defaults[] = {
        {m_hexGpioValue, 0, 0, 2},           {m_hexIicAddr, 0x90, 0, 2},
        {m_hexIicRetCode, 0, 0, 2},          {m_hexIicData, 0x0F00, 1, 4},
        {m_hexRegAddr, 0x03FF0000, 2, 8},    {m_hexRegValue, 0xF6000000, 2, 8},
    };
    for (const auto& field : defaults) {
        field.Edit->SetValue(field.Value, true, field.WidthCode);
        field.Edit->SetLimitText(field.Limit);
    }

    m_pStaticTotal = Static(IDC_TOTAL);
    m_pStaticCurrent = Static(IDC_CURRENT);
    m_pStaticStatus = Static(IDC_STATUS);
    m_pStaticTotal->setText(QStringLiteral("0"));
    m_pStaticCurrent->setText(QStringLiteral("0"));
    m_pStaticStatus->setText(QString::fromLatin1(kStatusWaitText));

    m_btnBurnBrowse->setEnabled(true);
    m_btnDumpBrowse->setEnabled(true);
    m_btnGetFwVer->setEnabled(true);
    m_btnGetHdmiInfo->setEnabled(true);

    char line[kDeviceLineSize];
    m_session.FormatDeviceLine(deviceIndex, line, sizeof line);
    m_editDeviceInfo->setText(QString::fromLatin1(line));
    m_editDeviceInfo->setCursorPosition(0);

    // Without its three output report slots the device cannot carry the
    // tool's commands: "Open Device" stays enabled for another try.
    if (result == OpenDeviceResult::OpenedWithoutBuffers)
        return;
    m_btnOpenDevice->setEnabled(false);
}

// ---------------------------------------------------------------------------
// Peripheral panel

void Cred_ode_velmorDlg::OnWrite()
{
    if (!CheckDeviceCommands())
        return;
    if (m_pRadioIic->isChecked()) {
        const auto address = static_cast<uint8_t>(ParseField(m_hexIicAddr) & 0xFF);
        const uint32_t iicData = ParseField(m_hexIicData) & 0xFFFF;
        uint8_t bytes[2] = {static_cast<uint8_t>(iicData >> 8), static_cast<uint8_t>(iicData & 0xFF)};
        if (!m_session.IicAccess(OP_IIC_WRITE, address, 2, bytes, 0)) {
            ReportCommandFailure();
            return;
        }
        m_hexIicRetCode->setText(Hex2(bytes[0]));
    } else if (m_pRadioGpio->isChecked()) {
        TakeSelection(m_comboGpioNumber, m_nGpioPin);
        auto level = static_cast<uint8_t>(ParseField(m_hexGpioValue) & 0xFF);
        if (!m_session.GpioAccess(OP_GPIO_WRITE, m_nGpioPin, &level))
            ReportCommandFailure();
    } else {
        const uint32_t address = ParseField(m_hexRegAddr);
        uint32_t value = ParseField(m_hexRegValue);
        if (!m_session.RegisterAccess(OP_REG_WRITE, address, &value))
            ReportCommandFailure();
    }
}

void Cred_ode_velmorDlg::OnRead()
{
    if (!CheckDeviceCommands())
        return;
    if (m_pRadioIic->isChecked()) {
        const auto address = static_cast<uint8_t>(ParseField(m_hexIicAddr) & 0xFF);
        uint8_t bytes[2] = {static_cast<uint8_t>(ParseField(m_hexIicData) & 0xFF), 0};
        if (!m_session.IicAccess(OP_IIC_READ, address, 1, bytes, 1)) {
            ReportCommandFailure();
            return;
        }
        m_hexIicRetCode->setText(Hex2(bytes[0]));
        m_hexIicData->setText(Hex2(bytes[1]));
    } else if (m_pRadioGpio->isChecked()) {
        TakeSelection(m_comboGpioNumber, m_nGpioPin);
        uint8_t level = 0;
        if (!m_session.GpioAccess(OP_GPIO_READ, m_nGpioPin, &level)) {
            ReportCommandFailure();
            return;
        }
        m_hexGpioValue->setText(Hex2(level));
    } else {
        uint32_t value = 0;
        if (!m_session.RegisterAccess(OP_REG_READ, ParseField(m_hexRegAddr), &value)) {
            ReportCommandFailure();
            return;
        }
        m_hexRegValue->setText(QString::asprintf("%08x", value));
    }
}

void Cred_ode_velmorDlg::OnSetGpio()
{
    if (!CheckDeviceOpened())
        return;
    if (!m_pRadioGpio->isChecked()) {
        ShowError(QString::fromUtf8(kSelectGpioMode));
        return;
    }
    if (!CheckDeviceCommands())
        return;
    TakeSelection(m_comboGpioNumber, m_nGpioPin);
    TakeSelection(m_comboGpioDirection, m_nGpioDirection);
    uint8_t direction = m_nGpioDirection;
    if (!m_session.GpioAccess(OP_GPIO_SET, m_nGpioPin, &direction))
        ReportCommandFailure();
}

// ---------------------------------------------------------------------------
// Device information

void Cred_ode_velmorDlg::OnGetFwVer()
{
    if (!CheckDeviceCommands())
        return;
    char version[kFirmwareVersionTextSize];
    if (!m_session.GetFirmwareVersion(version)) {
        ReportCommandFailure();   // the field keeps its text
        return;
    }
    m_hexFwVersion->setText(QString::fromLatin1(version));
}

void Cred_ode_velmorDlg::OnGetHdmiInfo()
{
    if (!CheckDeviceCommands())
        return;
    char text[kHdmiInfoTextSize];
    bool requestOk = false;
    if (!m_session.GetHdmiInfo(text, &requestOk)) {
        ShowError(QString::fromUtf8(kCannotCarryCommands));
        return;
    }
    // After a refused request the receive buffer holds an older answer, not
    // HDMI information: the field keeps what it showed.
    if (!requestOk) {
        ReportCommandFailure();
        return;
    }
    m_editHdmiInfo->setText(QString::fromLatin1(text));
    m_editHdmiInfo->setCursorPosition(0);
}

void Cred_ode_velmorDlg::OnTest()
{
    if (!m_session.CanRunCommands())
        return;
    uint8_t drm[kDrmInfoLength];
    bool requestOk = false;
    m_session.GetDrmInfo(drm, &requestOk);
}

// ---------------------------------------------------------------------------
// Flash: identification, files, burn and dump

void Cred_ode_velmorDlg::OnGetId()
{
    if (m_bWorkerRunning || !CheckDeviceCommands())
        return;
    const GetIdResult result = m_programmer.GetId();
    switch (result) {
    case GetIdResult::NoDevice:
        ShowError(QString::fromUtf8(kNoDevice));
        return;
    case GetIdResult::Busy:
        ShowError(QString::fromUtf8(kBusy));
        return;
    case GetIdResult::RequestFailed:
    case GetIdResult::UnknownChip:
    case GetIdResult::Identified:
        break;
    }
    const FlashIdTexts texts = FormatFlashIdTexts(result, m_programmer);
    const std::pair<int, const char*> fields[] = {
        {IDC_DEVICE_NAME, texts.DeviceName},     {IDC_PAGE_SIZE, texts.PageSize},
        {IDC_SECTOR_SIZE, texts.SectorSize},     {IDC_TOTAL_BLOCK, texts.TotalBlock},
        {IDC_DEVICE_ID, texts.DeviceId},         {IDC_PAGES_PER_SECTOR, texts.PagesPerSector},
        {IDC_SECTORS_PER_BLOCK, texts.SectorsPerBlock}, {IDC_TOTAL_SIZE, texts.TotalSize},
    };
    for (const auto& [id, text] : fields)
        Static(id)->setText(QString::fromUtf8(text));
    if (result == GetIdResult::RequestFailed)
        ReportCommandFailure();
}

// The tooltips of a file field and its button while the file has to be chosen again.
void Cred_ode_velmorDlg::ExplainFileUsedUp(bool burn, bool usedUp)
{
    const QString why = usedUp ? QString::fromUtf8(burn ? kChooseBurnFileAgain : kChooseDumpFileAgain) : QString();
    (burn ? m_editBurnFile : m_editDumpFile)->setToolTip(why);
    (burn ? m_btnBurn : m_btnDump)->setToolTip(why);
}

void Cred_ode_velmorDlg::OnBrowseBurnFile()
{
    if (m_bWorkerRunning)
        return;
    const QString path = m_services->GetOpenFileName(this, QString::fromLatin1(kFileFilter));
    if (path.isEmpty())
        return;   // cancelled: the earlier choice stays
    ExplainFileUsedUp(true, false);
    m_editBurnFile->setText(QDir::toNativeSeparators(path));
    if (!m_programmer.ChooseBurnFile(QFile::encodeName(path).constData())) {
        // Nothing is loaded and an earlier file is closed: neither Burn nor Dump can run.
        m_btnBurn->setEnabled(false);
        m_btnDump->setEnabled(false);
        m_hexImageVersion->clear();
        ShowError(QStringLiteral("The burn file cannot be read:\n%1\n%2")
                      .arg(QDir::toNativeSeparators(path), FailureText(m_programmer.LastFailure())));
        return;
    }
    m_btnBurn->setEnabled(true);
    m_btnDump->setEnabled(false);
    char version[32] = "";
    const CFlashFile& file = m_programmer.File();
    FormatImageVersion(file.m_pImage.get(), file.m_nImageLength, version, sizeof version);
    m_hexImageVersion->setText(QString::fromLatin1(version));
}

void Cred_ode_velmorDlg::OnBrowseDumpFile()
{
    if (m_bWorkerRunning)
        return;
    const QString path = m_services->GetSaveFileName(this, QString::fromLatin1(kFileFilter));
    if (path.isEmpty())
        return;
    ExplainFileUsedUp(false, false);
    m_editDumpFile->setText(QDir::toNativeSeparators(path));
    // The file is created, or emptied, now.
    if (!m_programmer.ChooseDumpFile(QFile::encodeName(path).constData())) {
        m_btnBurn->setEnabled(false);
        m_btnDump->setEnabled(false);
        ShowError(QStringLiteral("The dump file cannot be created:\n%1\n%2")
                      .arg(QDir::toNativeSeparators(path), FailureText(m_programmer.LastFailure())));
        return;
    }
    m_btnDump->setEnabled(true);
    m_btnBurn->setEnabled(false);
}

void Cred_ode_velmorDlg::OnBurn()
{
    StartWorker(true);
}

void Cred_ode_velmorDlg::OnDump()
{
    StartWorker(false);
}

void Cred_ode_velmorDlg::StartWorker(bool burn)
{
    if (m_bWorkerRunning)
        return;
    m_nWorkerProblems = 0;
    m_bWorkerIsBurn = burn;
    switch (burn ? m_programmer.StartBurn() : m_programmer.StartDump()) {
    case StartResult::Started:
        EnterWorkerState();
        break;
    case StartResult::Busy:
        ShowError(QString::fromUtf8(kBusy));
        break;
    case StartResult::ThreadFailed:
        ShowError(burn ? QStringLiteral("The burn could not be started. Nothing was written.")
                       : QStringLiteral("The dump could not be started."));
        break;
    case StartResult::NoFile:
    case StartResult::NotIdentified:
    case StartResult::BadImage:
        break;   // the programmer has said why
    }
}

void Cred_ode_velmorDlg::OnEntireFlash()
{
    if (m_pRadioEntireFlash && m_pRadioEntireFlash->isChecked())
        EnableAreaChecks(false);
}

void Cred_ode_velmorDlg::OnOtherArea()
{
    if (m_pRadioOtherArea && m_pRadioOtherArea->isChecked())
        EnableAreaChecks(true);
}

void Cred_ode_velmorDlg::EnableAreaChecks(bool enable)
{
    for (QCheckBox* check : {m_chkFirmware, m_chkPrivateData, m_chkCustomizedData}) {
        if (check)
            check->setEnabled(enable);
    }
}

void Cred_ode_velmorDlg::UpdateAreaSnapshot()
{
    m_bEntireFlashChecked.store(m_pRadioEntireFlash && m_pRadioEntireFlash->isChecked());
    m_bOtherAreaChecked.store(m_pRadioOtherArea && m_pRadioOtherArea->isChecked());
    const QCheckBox* checks[3] = {m_chkFirmware, m_chkPrivateData, m_chkCustomizedData};
    for (int row = 0; row < 3; ++row)
        m_bAreaTicked[row].store(checks[row] && checks[row]->isChecked());
}

BurnAreaChoice Cred_ode_velmorDlg::CurrentBurnAreaChoice()
{
    BurnAreaChoice choice;
    choice.EntireFlash = m_bEntireFlashChecked.load();
    choice.OtherArea = m_bOtherAreaChecked.load();
    for (int row = 0; row < 3; ++row) {
        if (m_bAreaTicked[row].load())
            choice.Ticked |= static_cast<uint8_t>(1u << row);
    }
    return choice;
}

// ---------------------------------------------------------------------------
// While a worker runs

void Cred_ode_velmorDlg::EnterWorkerState()
{
    m_bWorkerRunning = true;
    m_savedEnabled.clear();
    for (int id : kDeviceButtonIds) {
        QWidget* control = ControlById(id);
        m_savedEnabled.emplace_back(control, control->isEnabled());
        control->setEnabled(false);
    }
}

void Cred_ode_velmorDlg::LeaveWorkerState()
{
    for (const auto& [control, enabled] : m_savedEnabled) {
        if (control)
            control->setEnabled(enabled);
    }
    m_savedEnabled.clear();
    m_bWorkerRunning = false;
}

void Cred_ode_velmorDlg::FinishWorker(bool burn)
{
    // The worker is at its last step and waits for nothing: take its thread back.
    m_programmer.WaitForWorker();
    const bool wasRunning = m_bWorkerRunning;
    if (wasRunning)
        LeaveWorkerState();
    (burn ? m_btnBurn : m_btnDump)->setEnabled(false);
    // The path stays in the field while its button is greyed: say why.
    ExplainFileUsedUp(burn, true);
    if (m_pStaticStatus)
        m_pStaticStatus->setText(QString::fromLatin1(kStatusWaitText));
    if (wasRunning && m_nWorkerProblems == 0)
        ReportUnfinishedWork(burn);
}

// A worker that ended early without a word (a request the device refused, a
// device that went away) must not look like one that finished.
void Cred_ode_velmorDlg::ReportUnfinishedWork(bool burn)
{
    if (burn) {
        const BurnOutcome outcome = m_programmer.LastBurn();
        if (!outcome.Started || outcome.Succeeded())
            return;
        m_services->ShowModelessMessage(
            QStringLiteral("The burn has not completed: %1\n"
                           "Check the device and burn the file again before you unplug it.")
                .arg(FailureText(outcome.Failure)),
            QStringLiteral("Error"), MessageIcon::Error);
    } else {
        const DumpOutcome outcome = m_programmer.LastDump();
        if (!outcome.Started || outcome.Succeeded)
            return;
        m_services->ShowModelessMessage(
            QStringLiteral("The dump has not completed: %1 of %2 bytes were read into the file.\n%3")
                .arg(outcome.BytesWritten)
                .arg(outcome.Total)
                .arg(FailureText(outcome.Failure)),
            QStringLiteral("Error"), MessageIcon::Error);
    }
}

// ---------------------------------------------------------------------------
// CFlashJobObserver: each event as the dialog shows it

void Cred_ode_velmorDlg::OnFlashJobEvent(const FlashJobEvent& event)
{
    char number[16];
    switch (event.Kind) {
    case FlashJobEventKind::TransferBegun:
        std::snprintf(number, sizeof number, "%u", event.Total);
        SetTotalText(number);
        SetCurrentText("0");
        SetProgressRange(event.Total);
        SetProgressPos(0);
        SetStatusText(TransferStatusText(event.Phase));
        return;
    case FlashJobEventKind::TransferProgress:
        std::snprintf(number, sizeof number, "%u", event.Done);
        SetCurrentText(number);
        SetProgressPos(event.Done);
        return;
    case FlashJobEventKind::TransferComplete:
        SetStatusText(kStatusWaitText);
        return;
    case FlashJobEventKind::JobEnded:
        if (event.Job == FlashJob::Verify)
            return;
        SetStatusText(kStatusWaitText);
        OnWorkerFinished(event.Job == FlashJob::Burn);
        return;
    case FlashJobEventKind::RangeStarted:
    case FlashJobEventKind::RangeFinished:
        return;   // the boxes and the bar say enough
    default:
        break;
    }
    JobMessageBox box;
    if (FlashJobMessageBox(event, box))
        ShowMessage(box.Text.c_str(), box.Caption.c_str(), box.Icon);
}

void Cred_ode_velmorDlg::ShowMessage(const char* text, const char* caption, MessageIcon icon)
{
    const bool fromWorker = QThread::currentThread() != thread();
    Post([this, text = QString::fromUtf8(text), caption = QString::fromUtf8(caption), icon,
          fromWorker]() { DeliverMessage(text, caption, icon, fromWorker); });
}

void Cred_ode_velmorDlg::SetStatusText(const char* text)
{
    Post([this, text = QString::fromUtf8(text)]() {
        if (m_pStaticStatus)
            m_pStaticStatus->setText(text);
    });
}

void Cred_ode_velmorDlg::SetTotalText(const char* text)
{
    Post([this, text = QString::fromUtf8(text)]() {
        if (m_pStaticTotal)
            m_pStaticTotal->setText(text);
    });
}

void Cred_ode_velmorDlg::SetCurrentText(const char* text)
{
    UpdateProgress(text, nullptr);
}

void Cred_ode_velmorDlg::SetProgressRange(uint32_t total)
{
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_nProgressTotal = total;
    }
    Post([this, total]() {
        m_nProgressShift = 0;
        while ((total >> m_nProgressShift) > static_cast<uint32_t>(INT_MAX))
            ++m_nProgressShift;
        // A range of 0..0 would make the bar a busy indicator.
        m_progress->setRange(0, std::max(1, static_cast<int>(total >> m_nProgressShift)));
    });
}

void Cred_ode_velmorDlg::SetProgressPos(uint32_t position)
{
    UpdateProgress(nullptr, &position);
}

void Cred_ode_velmorDlg::OnWorkerFinished(bool burn)
{
    // Also called on this thread when a burn is refused before it starts:
    // handled after the refusal, like every other call of the worker.
    Post([this, burn]() { FinishWorker(burn); });
}
