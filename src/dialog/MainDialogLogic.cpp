#include "MainDialogLogic.h"

#include "DialogControlIds.h"
#include "Diagnostics.h"
#include "FlashImage.h"
#include "HexFormat.h"
#include "HidDevice.h"

#include <algorithm>
#include <climits>
#include <cstdio>

uint8_t g_bIsAccessAll = 1;

const int g_hexEditIds[10] = {IDC_REG_ADDR, IDC_REG_VALUE, IDC_IIC_ADDR,      IDC_IIC_RET_CODE, IDC_IIC_DATA,
                              IDC_VID,      IDC_PID,       IDC_IMAGE_VERSION, IDC_FW_VERSION,   IDC_GPIO_VALUE};

namespace {

// The buttons whose handlers use the device, the payload buffers or the flash
// file: none of them may run while a burn or dump does.
const int kDeviceButtonIds[] = {IDC_OPEN_DEVICE, IDC_WRITE,       IDC_READ,        IDC_SET_GPIO,
                                IDC_GET_ID,      IDC_BURN_BROWSE, IDC_DUMP_BROWSE, IDC_BURN,
                                IDC_DUMP,        IDC_GET_FW_VER,  IDC_GET_HDMI_INFO, IDC_TEST};

const int kAreaCheckIds[3] = {IDC_FIRMWARE, IDC_PRIVATE_DATA, IDC_CUSTOMIZED_DATA};

const char kNoDevice[] = "HID Device no found !";
const char kSelectGpioMode[] = "Please select GPIO mode !";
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
std::string FailureText(const FailureRecord& failure)
{
    char sentence[kFailureDetailSize + 128];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    return sentence;
}

std::string Hex2(uint32_t value)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

} // namespace

CMainDialogLogic::CMainDialogLogic(CDialogHost& host, CHidBackendStack& backends)
    : m_host(host), m_backends(backends), m_session(backends), m_programmer(m_session, *this),
      m_dialogThread(std::this_thread::get_id())
{
}

CMainDialogLogic::~CMainDialogLogic()
{
    StopAndWaitForWorker();
}

void CMainDialogLogic::StopAndWaitForWorker()
{
    // Only reached with a worker running when the application is made to
    // quit: a dump may stop after its chunk, a burn is left to finish its
    // work. The worker never waits for this thread, so waiting is safe.
    if (m_programmer.IsBusy() && !m_bWorkerIsBurn)
        m_programmer.RequestStop();
    m_programmer.WaitForWorker();
}

void CMainDialogLogic::OnInitDialog()
{
    m_host.SetHexValue(IDC_VID, 0x32ED, true, 1);
    m_host.SetLimitText(IDC_VID, 4);
    m_host.SetHexValue(IDC_PID, 0x3200, true, 1);
    m_host.SetLimitText(IDC_PID, 4);

    for (int id : {IDC_BURN_BROWSE, IDC_DUMP_BROWSE, IDC_BURN, IDC_DUMP, IDC_GET_FW_VER, IDC_GET_HDMI_INFO})
        m_host.Enable(id, false);

    m_bInitialised = true;   // the Burn Area radios are there to be read
    g_bIsAccessAll = m_host.ReadIsAccessAll();
    if (g_bIsAccessAll == 1) {
        m_host.SetCheck(IDC_ENTIRE_FLASH, true);
        m_host.SetCheck(IDC_OTHER_AREA, false);
        EnableAreaChecks(false);
    } else {
        m_host.SetCheck(IDC_OTHER_AREA, true);
        m_host.SetCheck(IDC_ENTIRE_FLASH, false);
        EnableAreaChecks(true);
        m_host.SetCheck(IDC_FIRMWARE, true);
    }
    OnAreaControlChanged();
}

// ---------------------------------------------------------------------------
// Window

void CMainDialogLogic::OnSysCommand(unsigned id)
{
    if ((id & 0xFFF0) == IDM_ABOUTBOX)
        m_host.ShowAbout();
}

bool CMainDialogLogic::RefuseWhileBusy()
{
    if (!m_bWorkerRunning && !m_programmer.IsBusy())
        return false;
    ShowError(kBusyClosing);
    return true;
}

void CMainDialogLogic::ReleaseDeviceAndFile()
{
    m_session.CloseDevice();                 // the device record and the payload buffers
    m_programmer.File().CloseFlashFile();    // the file and the loaded image
}

void CMainDialogLogic::OnOK()
{
    if (RefuseWhileBusy())
        return;
    ReleaseDeviceAndFile();
    if (m_bInitialised)
        g_bIsAccessAll = m_host.IsChecked(IDC_ENTIRE_FLASH) ? 1 : 0;
    if (!m_host.WriteIsAccessAll(g_bIsAccessAll))
        DebugOutput("The Burn Area choice could not be stored\n");
    m_host.EndDialog(true);
}

void CMainDialogLogic::OnCancel()
{
    if (RefuseWhileBusy())
        return;
    ReleaseDeviceAndFile();
    m_host.EndDialog(false);
}

// ---------------------------------------------------------------------------
// Messages and refusals

void CMainDialogLogic::Post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        // Progress held back goes first, so that what follows sees it shown.
        PostProgressLocked();
        m_posted.push_back(std::move(work));
    }
    // One run per item. The item itself crosses over in m_posted, under a
    // lock every thread checker sees; the host's call only says "run one".
    m_host.ScheduleRunPosted();
}

void CMainDialogLogic::RunPosted()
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
bool CMainDialogLogic::PostProgressLocked()
{
    if (!m_bCurrentPending && !m_bPositionPending)
        return false;
    m_lastProgressPost = std::chrono::steady_clock::now();
    m_posted.push_back([this, current = m_pendingCurrent, hasCurrent = m_bCurrentPending,
                        position = m_nPendingPosition, hasPosition = m_bPositionPending]() {
        if (hasCurrent && m_bStaticsTaken.load())
            m_host.SetText(IDC_CURRENT, current);
        if (hasPosition)
            m_host.SetProgressPos(IDC_PROGRESS, static_cast<int>(std::min<uint32_t>(
                                                    position >> m_nProgressShift, static_cast<uint32_t>(INT_MAX))));
    });
    m_bCurrentPending = false;
    m_bPositionPending = false;
    m_host.ScheduleRunPosted();
    return true;
}

// A transfer reports its progress per chunk, thousands of times: the dialog
// shows it at most every kProgressInterval, and always the last figure of a
// range, so that the dialog's thread is never flooded by the worker.
void CMainDialogLogic::UpdateProgress(const char* current, const uint32_t* position)
{
    std::lock_guard<std::mutex> lock(m_postMutex);
    if (current) {
        m_pendingCurrent = current;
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

void CMainDialogLogic::ShowError(const std::string& text, const std::string& details)
{
    m_host.ShowMessageBox(text, "Error", MessageIcon::Error, true, details);
}

void CMainDialogLogic::DeliverMessage(const std::string& text, const std::string& caption, MessageIcon icon,
                                      bool fromWorker)
{
    if (icon != MessageIcon::Information)
        ++m_nWorkerProblems;
    // A worker's boxes have no owner, so the dialog stays usable; a refused
    // start is answered by a box owned by the dialog.
    m_host.ShowMessageBox(text, caption, icon, !fromWorker, std::string());
}

bool CMainDialogLogic::CheckDeviceOpened()
{
    // Their buttons are disabled while a worker runs; a command that still got
    // here would wait for the whole transfer, since the worker holds the device.
    if (m_bWorkerRunning || m_programmer.IsBusy()) {
        ShowError(kBusy);
        return false;
    }
    if (m_session.m_bDeviceOpened)
        return true;
    ShowError(kNoDevice);
    return false;
}

bool CMainDialogLogic::CheckDeviceCommands()
{
    if (!CheckDeviceOpened())
        return false;
    if (m_session.CanRunCommands())
        return true;
    ShowError(kCannotCarryCommands);
    return false;
}

void CMainDialogLogic::ReportCommandFailure()
{
    const FailureRecord failure = m_session.LastFailure();
    std::string text = failure.Failed() ? FailureText(failure) : "The device did not carry out the command.";
    if (failure.Kind == FailureKind::Gone)
        text += std::string("\n") + kPlugAgain;
    ShowError(text);
}

// Reads a hexadecimal field as the panel does: at most 9 characters, leading
// blanks skipped, an optional 0x, up to the first non-digit.
uint32_t CMainDialogLogic::ParseField(int id)
{
    return ParseHexField(m_host.GetText(id), 9);
}

// Takes the selection of a combo box into `member` unless there is none (the
// user typed over it: then the stored value stays).
void CMainDialogLogic::TakeSelection(int comboId, uint8_t& member)
{
    const int index = m_host.GetComboSelection(comboId);
    if (index >= 0)
        member = static_cast<uint8_t>(index);
}

// ---------------------------------------------------------------------------
// Open Device

void CMainDialogLogic::ReportNoDevice(OpenDeviceResult result, uint16_t vendorId, uint16_t productId)
{
    std::string details = m_session.SearchProblem();
    if (details.empty() && result == OpenDeviceResult::NotUsable) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "A device with VID 0x%04X and PID 0x%04X is present, but its HID reports could not be read.",
                      vendorId, productId);
        details = text;
    }
    ShowError(kNoDevice, details);
    // The tool closes once the box is dismissed.
    Post([this]() { m_host.RequestClose(); });
}

void CMainDialogLogic::OnOpenDevice()
{
    if (m_bWorkerRunning)
        return;
    const auto vendorId = static_cast<uint16_t>(ParseField(IDC_VID) & 0xFFFF);
    const auto productId = static_cast<uint16_t>(ParseField(IDC_PID) & 0xFFFF);
    uint32_t deviceIndex = HID_NO_DEVICE_INDEX;
    if (m_backends.ServesHardware()) {
        const HidTransportChoice choice = m_backends.ChooseTransport(vendorId, productId);
        if (!choice.Backend) {
            ShowError(choice.Error);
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

    m_host.SetCheck(IDC_MODE_REGISTER, true);
    m_host.SetCheck(IDC_MODE_IIC, false);
    m_host.SetCheck(IDC_MODE_GPIO, false);

    // A second open fills the lists anew instead of adding to them.
    static const char* const kGpioNumbers[] = {"GPIO_0", "GPIO_1", "GPIO_2", "GPIO_3"};
    static const char* const kGpioDirections[] = {"INPUT", "OUTPUT"};
    m_host.SetComboItems(IDC_GPIO_NUMBER, kGpioNumbers, 4);
    m_host.SetComboSelection(IDC_GPIO_NUMBER, m_nGpioPin);
    m_host.SetComboItems(IDC_GPIO_DIRECTION, kGpioDirections, 2);
    m_host.SetComboSelection(IDC_GPIO_DIRECTION, m_nGpioDirection);

    const struct
    {
        int Id;
        uint32_t Value;
        uint8_t WidthCode;
        int Limit;
    } defaults[] = {
        {IDC_GPIO_VALUE, 0, 0, 2},          {IDC_IIC_ADDR, 0x90, 0, 2},
        {IDC_IIC_RET_CODE, 0, 0, 2},        {IDC_IIC_DATA, 0x0F00, 1, 4},
        {IDC_REG_ADDR, 0x03FF0000, 2, 8},   {IDC_REG_VALUE, 0xF6000000, 2, 8},
    };
    for (const auto& field : defaults) {
        m_host.SetHexValue(field.Id, field.Value, true, field.WidthCode);
        m_host.SetLimitText(field.Id, field.Limit);
    }

    m_bStaticsTaken.store(true);
    m_host.SetText(IDC_TOTAL, "0");
    m_host.SetText(IDC_CURRENT, "0");
    m_host.SetText(IDC_STATUS, kStatusWaitText);

    for (int id : {IDC_BURN_BROWSE, IDC_DUMP_BROWSE, IDC_GET_FW_VER, IDC_GET_HDMI_INFO})
        m_host.Enable(id, true);

    char line[kDeviceLineSize];
    m_session.FormatDeviceLine(deviceIndex, line, sizeof line);
    m_host.SetText(IDC_DEVICE_INFO, line);

    // Without its three output report slots the device cannot carry the
    // tool's commands: "Open Device" stays enabled for another try.
    if (result == OpenDeviceResult::OpenedWithoutBuffers)
        return;
    m_host.Enable(IDC_OPEN_DEVICE, false);
}

// ---------------------------------------------------------------------------
// Peripheral panel

void CMainDialogLogic::OnWrite()
{
    if (!CheckDeviceCommands())
        return;
    if (m_host.IsChecked(IDC_MODE_IIC)) {
        const auto address = static_cast<uint8_t>(ParseField(IDC_IIC_ADDR) & 0xFF);
        const uint32_t iicData = ParseField(IDC_IIC_DATA) & 0xFFFF;
        uint8_t bytes[2] = {static_cast<uint8_t>(iicData >> 8), static_cast<uint8_t>(iicData & 0xFF)};
        if (!m_session.IicAccess(OP_IIC_WRITE, address, 2, bytes, 0)) {
            ReportCommandFailure();
            return;
        }
        m_host.SetText(IDC_IIC_RET_CODE, Hex2(bytes[0]));
    } else if (m_host.IsChecked(IDC_MODE_GPIO)) {
        TakeSelection(IDC_GPIO_NUMBER, m_nGpioPin);
        auto level = static_cast<uint8_t>(ParseField(IDC_GPIO_VALUE) & 0xFF);
        if (!m_session.GpioAccess(OP_GPIO_WRITE, m_nGpioPin, &level))
            ReportCommandFailure();
    } else {
        const uint32_t address = ParseField(IDC_REG_ADDR);
        uint32_t value = ParseField(IDC_REG_VALUE);
        if (!m_session.RegisterAccess(OP_REG_WRITE, address, &value))
            ReportCommandFailure();
    }
}

void CMainDialogLogic::OnRead()
{
    if (!CheckDeviceCommands())
        return;
    if (m_host.IsChecked(IDC_MODE_IIC)) {
        const auto address = static_cast<uint8_t>(ParseField(IDC_IIC_ADDR) & 0xFF);
        uint8_t bytes[2] = {static_cast<uint8_t>(ParseField(IDC_IIC_DATA) & 0xFF), 0};
        if (!m_session.IicAccess(OP_IIC_READ, address, 1, bytes, 1)) {
            ReportCommandFailure();
            return;
        }
        m_host.SetText(IDC_IIC_RET_CODE, Hex2(bytes[0]));
        m_host.SetText(IDC_IIC_DATA, Hex2(bytes[1]));
    } else if (m_host.IsChecked(IDC_MODE_GPIO)) {
        TakeSelection(IDC_GPIO_NUMBER, m_nGpioPin);
        uint8_t level = 0;
        if (!m_session.GpioAccess(OP_GPIO_READ, m_nGpioPin, &level)) {
            ReportCommandFailure();
            return;
        }
        m_host.SetText(IDC_GPIO_VALUE, Hex2(level));
    } else {
        uint32_t value = 0;
        if (!m_session.RegisterAccess(OP_REG_READ, ParseField(IDC_REG_ADDR), &value)) {
            ReportCommandFailure();
            return;
        }
        char text[12];
        std::snprintf(text, sizeof text, "%08x", value);
        m_host.SetText(IDC_REG_VALUE, text);
    }
}

void CMainDialogLogic::OnSetGpio()
{
    if (!CheckDeviceOpened())
        return;
    if (!m_host.IsChecked(IDC_MODE_GPIO)) {
        ShowError(kSelectGpioMode);
        return;
    }
    if (!CheckDeviceCommands())
        return;
    TakeSelection(IDC_GPIO_NUMBER, m_nGpioPin);
    TakeSelection(IDC_GPIO_DIRECTION, m_nGpioDirection);
    uint8_t direction = m_nGpioDirection;
    if (!m_session.GpioAccess(OP_GPIO_SET, m_nGpioPin, &direction))
        ReportCommandFailure();
}

// ---------------------------------------------------------------------------
// Device information

void CMainDialogLogic::OnGetFwVer()
{
    if (!CheckDeviceCommands())
        return;
    char version[kFirmwareVersionTextSize];
    if (!m_session.GetFirmwareVersion(version)) {
        ReportCommandFailure();   // the field keeps its text
        return;
    }
    m_host.SetText(IDC_FW_VERSION, version);
}

void CMainDialogLogic::OnGetHdmiInfo()
{
    if (!CheckDeviceCommands())
        return;
    char text[kHdmiInfoTextSize];
    bool requestOk = false;
    if (!m_session.GetHdmiInfo(text, &requestOk)) {
        ShowError(kCannotCarryCommands);
        return;
    }
    // After a refused request the receive buffer holds an older answer, not
    // HDMI information: the field keeps what it showed.
    if (!requestOk) {
        ReportCommandFailure();
        return;
    }
    m_host.SetText(IDC_HDMI_INFO, text);
}

void CMainDialogLogic::OnTest()
{
    if (!m_session.CanRunCommands())
        return;
    uint8_t drm[kDrmInfoLength];
    bool requestOk = false;
    m_session.GetDrmInfo(drm, &requestOk);
}

// ---------------------------------------------------------------------------
// Flash: identification, files, burn and dump

void CMainDialogLogic::OnGetId()
{
    if (m_bWorkerRunning || !CheckDeviceCommands())
        return;
    const GetIdResult result = m_programmer.GetId();
    switch (result) {
    case GetIdResult::NoDevice:
        ShowError(kNoDevice);
        return;
    case GetIdResult::Busy:
        ShowError(kBusy);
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
        m_host.SetText(id, text);
    if (result == GetIdResult::RequestFailed)
        ReportCommandFailure();
}

// The hints of a file field and its button while the file has to be chosen again.
void CMainDialogLogic::ExplainFileUsedUp(bool burn, bool usedUp)
{
    const std::string why = usedUp ? (burn ? kChooseBurnFileAgain : kChooseDumpFileAgain) : "";
    m_host.SetToolTip(burn ? IDC_BURN_FILE : IDC_DUMP_FILE, why);
    m_host.SetToolTip(burn ? IDC_BURN : IDC_DUMP, why);
}

void CMainDialogLogic::OnBrowseBurnFile()
{
    if (m_bWorkerRunning)
        return;
    ChosenFile file;
    if (!m_host.ChooseOpenFile(file))
        return;   // cancelled: the earlier choice stays
    ExplainFileUsedUp(true, false);
    m_host.SetText(IDC_BURN_FILE, file.ShownPath);
    if (!m_programmer.ChooseBurnFile(file.FileName.c_str())) {
        // Nothing is loaded and an earlier file is closed: neither Burn nor Dump can run.
        m_host.Enable(IDC_BURN, false);
        m_host.Enable(IDC_DUMP, false);
        m_host.SetText(IDC_IMAGE_VERSION, "");
        ShowError("The burn file cannot be read:\n" + file.ShownPath + "\n" + FailureText(m_programmer.LastFailure()));
        return;
    }
    m_host.Enable(IDC_BURN, true);
    m_host.Enable(IDC_DUMP, false);
    char version[32] = "";
    const CFlashFile& flashFile = m_programmer.File();
    FormatImageVersion(flashFile.m_pImage.get(), flashFile.m_nImageLength, version, sizeof version);
    m_host.SetText(IDC_IMAGE_VERSION, version);
}

void CMainDialogLogic::OnBrowseDumpFile()
{
    if (m_bWorkerRunning)
        return;
    ChosenFile file;
    if (!m_host.ChooseSaveFile(file))
        return;
    ExplainFileUsedUp(false, false);
    m_host.SetText(IDC_DUMP_FILE, file.ShownPath);
    // The file is created, or emptied, now.
    if (!m_programmer.ChooseDumpFile(file.FileName.c_str())) {
        m_host.Enable(IDC_BURN, false);
        m_host.Enable(IDC_DUMP, false);
        ShowError("The dump file cannot be created:\n" + file.ShownPath + "\n" +
                  FailureText(m_programmer.LastFailure()));
        return;
    }
    m_host.Enable(IDC_DUMP, true);
    m_host.Enable(IDC_BURN, false);
}

void CMainDialogLogic::OnBurn()
{
    StartWorker(true);
}

void CMainDialogLogic::OnDump()
{
    StartWorker(false);
}

void CMainDialogLogic::StartWorker(bool burn)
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
        ShowError(kBusy);
        break;
    case StartResult::ThreadFailed:
        ShowError(burn ? "The burn could not be started. Nothing was written." : "The dump could not be started.");
        break;
    case StartResult::NoFile:
    case StartResult::NotIdentified:
    case StartResult::BadImage:
        break;   // the programmer has said why
    }
}

void CMainDialogLogic::OnEntireFlash()
{
    if (m_bInitialised && m_host.IsChecked(IDC_ENTIRE_FLASH))
        EnableAreaChecks(false);
}

void CMainDialogLogic::OnOtherArea()
{
    if (m_bInitialised && m_host.IsChecked(IDC_OTHER_AREA))
        EnableAreaChecks(true);
}

void CMainDialogLogic::EnableAreaChecks(bool enable)
{
    for (int id : kAreaCheckIds)
        m_host.Enable(id, enable);
}

void CMainDialogLogic::OnAreaControlChanged()
{
    if (!m_bInitialised)
        return;
    m_bEntireFlashChecked.store(m_host.IsChecked(IDC_ENTIRE_FLASH));
    m_bOtherAreaChecked.store(m_host.IsChecked(IDC_OTHER_AREA));
    for (int row = 0; row < 3; ++row)
        m_bAreaTicked[row].store(m_host.IsChecked(kAreaCheckIds[row]));
}

BurnAreaChoice CMainDialogLogic::CurrentBurnAreaChoice()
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

void CMainDialogLogic::EnterWorkerState()
{
    m_bWorkerRunning = true;
    m_savedEnabled.clear();
    for (int id : kDeviceButtonIds) {
        m_savedEnabled.emplace_back(id, m_host.IsEnabled(id));
        m_host.Enable(id, false);
    }
}

void CMainDialogLogic::LeaveWorkerState()
{
    for (const auto& [id, enabled] : m_savedEnabled)
        m_host.Enable(id, enabled);
    m_savedEnabled.clear();
    m_bWorkerRunning = false;
}

void CMainDialogLogic::FinishWorker(bool burn)
{
    // The worker is at its last step and waits for nothing: take its thread back.
    m_programmer.WaitForWorker();
    const bool wasRunning = m_bWorkerRunning;
    if (wasRunning)
        LeaveWorkerState();
    m_host.Enable(burn ? IDC_BURN : IDC_DUMP, false);
    // The path stays in the field while its button is greyed: say why.
    ExplainFileUsedUp(burn, true);
    if (m_bStaticsTaken.load())
        m_host.SetText(IDC_STATUS, kStatusWaitText);
    if (wasRunning && m_nWorkerProblems == 0)
        ReportUnfinishedWork(burn);
}

// A worker that ended early without a word (a request the device refused, a
// device that went away) must not look like one that finished.
void CMainDialogLogic::ReportUnfinishedWork(bool burn)
{
    char text[kFailureDetailSize + 400];
    if (burn) {
        const BurnOutcome outcome = m_programmer.LastBurn();
        if (!outcome.Started || outcome.Succeeded())
            return;
        std::snprintf(text, sizeof text,
                      "The burn has not completed: %s\n"
                      "Check the device and burn the file again before you unplug it.",
                      FailureText(outcome.Failure).c_str());
    } else {
        const DumpOutcome outcome = m_programmer.LastDump();
        if (!outcome.Started || outcome.Succeeded)
            return;
        std::snprintf(text, sizeof text, "The dump has not completed: %u of %u bytes were read into the file.\n%s",
                      outcome.BytesWritten, outcome.Total, FailureText(outcome.Failure).c_str());
    }
    m_host.ShowMessageBox(text, "Error", MessageIcon::Error, false, std::string());
}

// ---------------------------------------------------------------------------
// CFlashJobObserver: each event as the dialog shows it

void CMainDialogLogic::OnFlashJobEvent(const FlashJobEvent& event)
{
    char number[16];
    switch (event.Kind) {
    case FlashJobEventKind::TransferBegun: {
        std::snprintf(number, sizeof number, "%u", event.Total);
        SetStaticText(IDC_TOTAL, number);
        UpdateProgress("0", nullptr);
        SetProgressRange(event.Total);
        const uint32_t start = 0;
        UpdateProgress(nullptr, &start);
        SetStaticText(IDC_STATUS, TransferStatusText(event.Phase));
        return;
    }
    case FlashJobEventKind::TransferProgress:
        std::snprintf(number, sizeof number, "%u", event.Done);
        UpdateProgress(number, nullptr);
        UpdateProgress(nullptr, &event.Done);
        return;
    case FlashJobEventKind::TransferComplete:
        SetStaticText(IDC_STATUS, kStatusWaitText);
        return;
    case FlashJobEventKind::JobEnded:
        if (event.Job == FlashJob::Verify)
            return;
        SetStaticText(IDC_STATUS, kStatusWaitText);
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

void CMainDialogLogic::ShowMessage(const char* text, const char* caption, MessageIcon icon)
{
    const bool fromWorker = std::this_thread::get_id() != m_dialogThread;
    Post([this, text = std::string(text), caption = std::string(caption), icon, fromWorker]() {
        DeliverMessage(text, caption, icon, fromWorker);
    });
}

void CMainDialogLogic::SetStaticText(int id, const char* text)
{
    Post([this, id, text = std::string(text)]() {
        if (m_bStaticsTaken.load())
            m_host.SetText(id, text);
    });
}

void CMainDialogLogic::SetProgressRange(uint32_t total)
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
        m_host.SetProgressRange(IDC_PROGRESS, std::max(1, static_cast<int>(total >> m_nProgressShift)));
    });
}

void CMainDialogLogic::OnWorkerFinished(bool burn)
{
    // Also called on this thread when a burn is refused before it starts:
    // handled after the refusal, like every other call of the worker.
    Post([this, burn]() { FinishWorker(burn); });
}
