/*
 * Runs the flash jobs of one device session: Get ID stores the chip's geometry, the file choices
 * load or create the job's file, and StartBurn and StartDump check their preconditions under the
 * control lock before handing the job to a worker thread. The worker reports through the observer
 * as FlashJobEvents and leaves its result as a BurnOutcome or DumpOutcome under the outcome lock,
 * where LastBurn and LastDump copy it out. The constructor plugs the programmer into the session
 * as transfer observer, file writer and stop flag, so the session's transfers reach the front end
 * as events; the destructor joins the worker before unplugging them. Get ID, the file choices and
 * the starts are refused while m_bBusy is set.
 */
#include "FlashProgrammer.h"

#include "Diagnostics.h"
#include "QueuedFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace {

// Row of the Firmware area in g_flashAreas and kAreaNames, and so bit 0 of the ticked, requested
// and updated area masks.
constexpr uint32_t kAreaFirmware = 0;
// Size of the refusal texts CheckBurnPlan builds; RefuseBurn adds 32 bytes of room for its closing
// sentence.
constexpr int kMessageSize = 256;

// How the failure details name the areas.
const char* const kAreaNames[FLASH_AREA_COUNT] = {"Firmware area", "Private area",
                                                  "Customized area"};

} // namespace

bool BurnOutcome::Succeeded() const
{
    // A burn that asked for nothing never counts as succeeded, even with no failure recorded.
    const bool askedSomething = EntireRequested || RequestedAreas != 0;
    // Every requested area bit must also be updated: requested 0b101 with updated 0b001 gives
    // 0b101 & ~0b001 = 0b100, so the burn did not succeed.
    return Started && !Ended && askedSomething && !Failure.Failed() &&
           (!EntireRequested || EntireVerified) && (RequestedAreas & ~UpdatedAreas) == 0;
}

CFlashProgrammer::CFlashProgrammer(CDeviceSession& session, CFlashJobObserver& observer)
    : m_session(session), m_observer(observer), m_file(&observer)
{
    // From here on the session's bursts arrive as OnTransfer* calls and are told on as events
    // stamped with m_job.
    m_session.SetTransferObserver(this);
    m_session.SetFileWriter(&m_file);
    // RequestStop sets this flag; the session is given it so a running transfer can end early.
    m_session.SetStopFlag(&m_bStopRequested);
}

CFlashProgrammer::~CFlashProgrammer()
{
    // Joined first, so no worker still uses the observer, writer or stop flag while they are
    // removed.
    WaitForWorker();
    m_session.SetStopFlag(nullptr);
    m_session.SetFileWriter(nullptr);
    m_session.SetTransferObserver(nullptr);
}

// ---------------------------------------------------------------------------
// Get ID

GetIdResult CFlashProgrammer::GetId()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    // Cleared first, so LastFailure() reports None after an identification that succeeds.
    SetLastFailure(FailureRecord());
    // Refused before anything is cleared: a running worker keeps the geometry it started with.
    if (m_bBusy.load()) {
        RecordFailure(FailureKind::Busy, "Get ID");
        return GetIdResult::Busy;
    }
    if (!m_session.IsDeviceOpened()) {
        RecordFailure(FailureKind::NoDevice, "Get ID", 0, "No device is open.");
        return GetIdResult::NoDevice;
    }

    // Sector and flash size are zeroed before the request, so a failed Get ID leaves them 0;
    // StartDump's size check and PadToSectors' refusal of a sector size of 0 then stop later jobs.
    uint32_t index = FLASH_CHIP_NOT_IDENTIFIED;
    m_nSectorSize = 0;
    m_nFlashSize = 0;
    m_flashGeometry = FlashGeometry{0, 0, 0, 0};
    // A refused request identifies nothing: the receive buffer holds no answer.
    if (!m_session.RequestFlashId(&index)) {
        SetLastFailure(m_session.LastFailure());
        m_nFlashChipIndex = FLASH_CHIP_NOT_IDENTIFIED;
        return GetIdResult::RequestFailed;
    }
    m_nFlashChipIndex = index;
    DebugOutputF("Device ID: %d\n", static_cast<int>(index));

    // The out-of-table row stays in m_nFlashChipIndex, so FlashChipIdentified() is false and burns
    // and dumps refuse.
    if (index >= FLASH_CHIP_COUNT) {
        char detail[96];
        std::snprintf(detail, sizeof detail,
                      "The device reports flash chip row %u, which is not in the chip table.", index);
        RecordFailure(FailureKind::Refused, "REPORT_FLASH_GET_ID", 0, detail);
        return GetIdResult::UnknownChip;
    }

    GetFlashGeometry(&m_flashGeometry, g_flashChips[index]);
    m_nSectorSize = m_flashGeometry.SectorSize;
    // Sectors per block times sector size times blocks, in 32 bits: for example 16 × 4096 × 32 =
    // 0x200000 bytes.
    m_nFlashSize = static_cast<uint32_t>(m_flashGeometry.SectorsPerBlock) * m_flashGeometry.SectorSize *
                   static_cast<uint32_t>(m_flashGeometry.TotalBlocks);
    return GetIdResult::Identified;
}

const char* CFlashProgrammer::ChipName() const
{
    // A table row without a name also falls back to "unknown chip".
    return FlashChipIdentified() && g_flashChips[m_nFlashChipIndex].Name
               ? g_flashChips[m_nFlashChipIndex].Name
               : "unknown chip";
}

// ---------------------------------------------------------------------------
// File choices

bool CFlashProgrammer::ChooseBurnFile(const char* path)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    SetLastFailure(FailureRecord());
    // Refused while a worker runs because the worker reads and writes m_file.
    if (m_bBusy.load()) {
        RecordFailure(FailureKind::Busy, "choosing the burn file");
        return false;
    }
    if (!m_file.LoadImageFile(path)) {
        SetLastFailure(m_file.LastFailure());
        return false;
    }
    return true;
}

bool CFlashProgrammer::ShareBurnFile(const CFlashFile& loaded)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    SetLastFailure(FailureRecord());
    if (m_bBusy.load()) {
        RecordFailure(FailureKind::Busy, "choosing the burn file");
        return false;
    }
    if (m_file.ShareImage(loaded))
        return true;
    SetLastFailure(m_file.LastFailure());
    return false;
}

bool CFlashProgrammer::ChooseDumpFile(const char* path)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    SetLastFailure(FailureRecord());
    if (m_bBusy.load()) {
        RecordFailure(FailureKind::Busy, "choosing the dump file");
        return false;
    }
    if (m_file.CreateDumpFile(path))
        return true;
    SetLastFailure(m_file.LastFailure());
    return false;
}

// ---------------------------------------------------------------------------
// What a burn may ask for

bool CFlashProgrammer::CheckRange(const char* what, uint32_t start, uint32_t length, char* text,
                                  size_t size)
{
    // Computed in 64 bits so start plus length cannot wrap: start 0xFFFFF000 with length 0x2000
    // gives 0x100001000, which exceeds any 32-bit image or chip size.
    const uint64_t end = static_cast<uint64_t>(start) + length;
    if (end > ImageLength()) {
        std::snprintf(text, size, "The image is %u bytes; the %s needs 0x%llX bytes.", ImageLength(),
                      what, static_cast<unsigned long long>(end));
        return false;
    }
    if (end > m_nFlashSize) {
        std::snprintf(text, size, "The flash chip holds %u bytes; the %s needs 0x%llX bytes.",
                      m_nFlashSize, what, static_cast<unsigned long long>(end));
        return false;
    }
    return true;
}

// The firmware length is header length plus boot size, which must lie in 1 to the Firmware area's
// length, then rounded up to whole sectors and checked again against the area, the image and the
// chip; `log` only adds diagnostics lines.
bool CFlashProgrammer::FirmwareLength(bool log, uint32_t* length, char* text, size_t size)
{
    uint32_t headerLength = 0;
    uint32_t bootSize = 0;
    if (!ReadFirmwareHeader(Image(), ImageLength(), &headerLength, &bootSize)) {
        std::snprintf(text, size, "The image is %u bytes; the firmware header needs 0x%X bytes.",
                      ImageLength(), FIRMWARE_BOOT_SIZE_OFFSET + 4);
        return false;
    }
    if (log) {
        DebugOutputF("FlashWrite -- Header_len - 0x%x\n", headerLength);
        DebugOutputF("FlashWrite -- Boot_Size - 0x%x\n", bootSize);
    }
    const uint32_t areaLength = g_flashAreas[kAreaFirmware].Length;
    // Summed in 64 bits so two large header fields cannot wrap into a small length.
    const uint64_t firmware = static_cast<uint64_t>(headerLength) + bootSize;
    if (firmware == 0 || firmware > areaLength) {
        std::snprintf(text, size,
                      "The firmware header gives a firmware length of 0x%llX bytes; the Firmware "
                      "area holds 1 to 0x%X bytes.",
                      static_cast<unsigned long long>(firmware), areaLength);
        return false;
    }
    if (log)
        DebugOutputF("FlashWrite -- compressed firmware length_0 - 0x%x\n",
                     static_cast<uint32_t>(firmware));
    // For example header 0x200 plus boot 0x1F000 gives 0x1F200; with 0x1000-byte sectors it pads
    // to 0x20000.
    uint32_t padded = 0;
    // PadToSectors refuses a sector size of 0, which is what a failed or missing Get ID leaves.
    if (!PadToSectors(static_cast<uint32_t>(firmware), m_nSectorSize, &padded)) {
        std::snprintf(text, size, "The flash chip's sector size is unknown; execute Get ID again.");
        return false;
    }
    if (log)
        DebugOutputF("FlashWrite -- compressed firmware length_1 - 0x%x\n", padded);
    if (padded > areaLength) {
        std::snprintf(text, size,
                      "The firmware padded to whole sectors is 0x%X bytes; the Firmware area holds "
                      "0x%X bytes.",
                      padded, areaLength);
        return false;
    }
    if (!CheckRange(kAreaNames[kAreaFirmware], FIRMWARE_AREA_START, padded, text, size))
        return false;
    *length = padded;
    return true;
}

bool CFlashProgrammer::EntireImageFits(char* text, size_t size)
{
    if (ImageLength() == 0) {
        std::snprintf(text, size, "The image is empty.");
        return false;
    }
    // The device would be asked to write beyond the end of the chip.
    if (ImageLength() > m_nFlashSize) {
        std::snprintf(text, size, "The image is %u bytes; the flash chip holds %u bytes.",
                      ImageLength(), m_nFlashSize);
        return false;
    }
    return true;
}

// Decides before the worker starts whether the image, the chip and the device's reports can serve
// the Burn Area choice as the front end has it now; the text receives the reason on refusal.
bool CFlashProgrammer::CheckBurnPlan(char* text, size_t size)
{
    if (m_session.FlashChunkSize() == 0) {
        std::snprintf(text, size, "The device has no report for flash data.");
        return false;
    }
    const BurnAreaChoice choice = Choice();
    if (choice.EntireFlash)
        return EntireImageFits(text, size);
    // Neither Entire Flash nor Other Area: nothing to check here.
    if (!choice.OtherArea)
        return true;
    uint32_t length = 0;
    if (choice.IsTicked(kAreaFirmware) && !FirmwareLength(false, &length, text, size))
        return false;
    // The flag block moves in one report each way.
    const uint32_t inputRoom = SlotLength(m_session.Device(), 0, 0);
    if (choice.IsTicked(kAreaFirmware) &&
        (m_session.FlashChunkSize() < FLAG_BLOCK_LENGTH || inputRoom < FLAG_BLOCK_LENGTH)) {
        std::snprintf(text, size,
                      "The device's flash reports carry %u bytes; the flag block at 0x%X needs %u "
                      "bytes in one report.",
                      std::min(m_session.FlashChunkSize(), inputRoom), FLAG_BLOCK_ADDRESS,
                      FLAG_BLOCK_LENGTH);
        return false;
    }
    // Row 0 is left out: the Firmware area was checked through its header length above; Private
    // and Customized are checked at their full table lengths.
    for (int row = 1; row < FLASH_AREA_COUNT; ++row) {
        if (choice.IsTicked(row) &&
            !CheckRange(kAreaNames[row], g_flashAreas[row].Start, g_flashAreas[row].Length, text, size))
            return false;
    }
    return true;
}

// The log line carries the closing sentence, while the failure detail and the ImageDoesNotFit
// event carry only `reason`.
void CFlashProgrammer::RefuseBurn(const char* reason, bool anythingSent, BurnOutcome& outcome)
{
    char text[kMessageSize + 32];
    std::snprintf(text, sizeof text, "%s %s", reason,
                  anythingSent ? "The burn has stopped." : "Nothing was written.");
    DebugOutputF("%s\n", text);
    // The image, the chip or the device's reports cannot serve what was asked.
    FailureRecord failure;
    SetFailure(failure, FailureKind::DoesNotFit, "burn", 0, reason);
    TellFailure(FlashJobEventKind::ImageDoesNotFit, failure, anythingSent);
    // Kept only when the outcome holds no earlier failure, so the event and the outcome may
    // disagree if one was already noted.
    NoteFailure(outcome, failure);
    outcome.Ended = true;
}

void CFlashProgrammer::NoteFlagProblem(BurnOutcome& outcome, const FailureRecord& failure,
                                       uint8_t value)
{
    // The flag block is copied only when a flag write went wrong and its earlier content is held
    // in m_flagKept.
    outcome.FlagFailure = failure;
    outcome.FlagValue = value;
    outcome.FlagBlockKept = m_bFlagKept;
    if (m_bFlagKept)
        std::memcpy(outcome.FlagBlock, m_flagKept, FLAG_BLOCK_LENGTH);
}

void CFlashProgrammer::NoteFailure(BurnOutcome& outcome, const FailureRecord& failure)
{
    if (!outcome.Failure.Failed())
        outcome.Failure = failure;
}

void CFlashProgrammer::RecordFailure(FailureKind kind, const char* step, int error, const char* detail)
{
    FailureRecord failure;
    SetFailure(failure, kind, step, error, detail);
    SetLastFailure(failure);
}

void CFlashProgrammer::SetLastFailure(const FailureRecord& failure)
{
    // Locked because the worker and the caller's thread both set and read m_failure.
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    m_failure = failure;
}

// ---------------------------------------------------------------------------
// Announcements

int CFlashProgrammer::Announce(uint8_t mode, uint32_t address, uint32_t length)
{
    // Non-zero when the session accepted the announcement; the failure itself stays in the
    // session's LastFailure().
    if (m_session.FlashAccess(AP_FLASH_BURST_LATER, mode, address, length, nullptr))
        return 1;
    DebugOutputF("Unknown error: Couldn't execute AP_FLASH_BURST_LATER--case %d\n", mode);
    return 0;
}

// ---------------------------------------------------------------------------
// Events

void CFlashProgrammer::Tell(FlashJobEvent event)
{
    // Every event carries the job set now, which is why StartBurn and StartDump set m_job before
    // their refusals.
    event.Job = m_job;
    m_observer.OnFlashJobEvent(event);
}

void CFlashProgrammer::TellFailure(FlashJobEventKind kind, const FailureRecord& failure, bool anythingSent)
{
    // Failure points at the caller's record, which lives only until Tell returns.
    FlashJobEvent event{.Kind = kind, .AnythingSent = anythingSent};
    event.Failure = &failure;
    Tell(event);
}

void CFlashProgrammer::TellRange(FlashJobEventKind kind, FlashRange range, AreaState state)
{
    // Entire (3) maps to bit 3, the areas to bits 0 to 2; m_nRangesOpen keeps the ranges started
    // and not yet finished.
    const uint8_t bit = static_cast<uint8_t>(1u << static_cast<int>(range));
    if (kind == FlashJobEventKind::RangeStarted)
        m_nRangesOpen |= bit;
    else
        m_nRangesOpen &= static_cast<uint8_t>(~bit);
    Tell({.Kind = kind, .Range = range, .State = state});
}

void CFlashProgrammer::OnTransferBegin(TransferPhase phase, uint32_t total)
{
    Tell({.Kind = FlashJobEventKind::TransferBegun, .Phase = phase, .Total = total});
}

void CFlashProgrammer::OnTransferProgress(uint32_t done)
{
    Tell({.Kind = FlashJobEventKind::TransferProgress, .Done = done});
}

void CFlashProgrammer::OnTransferComplete()
{
    Tell({.Kind = FlashJobEventKind::TransferComplete});
}

// ---------------------------------------------------------------------------
// Dump

void CFlashProgrammer::DumpThreadProc()
{
    DumpOutcome outcome;
    outcome.Started = true;
    // A dump always reads the whole flash, from address 0.
    outcome.Total = m_nFlashSize;
    {
        // The device stays held for the whole read, queue set-up and tear-down included.
        CDeviceHold hold = m_session.HoldDevice();
        // The file is written and flushed on a thread of its own while the next
        // chunks are read; its buffers are allocated here, before the first read.
        CFlashFileWriter* direct = m_session.FileWriter();
        CQueuedFileWriter queue;
        // When the queue cannot begin, chunks go to the direct writer on this thread.
        const bool queued = queue.Begin(direct, m_session.FlashChunkSize()) != 0;
        if (queued)
            m_session.SetFileWriter(&queue);
        if (Announce(ACCESS_MODE_ENTIRE, 0, outcome.Total)) {
            uint32_t done = 0;
            if (m_session.BurstFlashTransfer(BURST_READ_TO_FILE, outcome.Total, nullptr, 0, &done) == 0) {
                DebugOutput("FlashRead -- Read data OK.\n");
                outcome.Succeeded = true;
            } else {
                outcome.Failure = m_session.LastFailure();
                // A stop counts as stopped, not as a plain failure, so callers can tell them
                // apart.
                outcome.Stopped = outcome.Failure.Kind == FailureKind::Stopped;
            }
        } else {
            outcome.Failure = m_session.LastFailure();
        }
        if (queued) {
            queue.End();
            m_session.SetFileWriter(direct);
        }
    }
    // Read after the queue has ended and been flushed, so it counts every byte that reached the
    // file, clamped to 32 bits.
    const uint64_t written = m_file.BytesWritten();
    outcome.BytesWritten = written > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(written);
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        m_lastDump = outcome;
    }
    if (outcome.Succeeded)
        Tell({.Kind = FlashJobEventKind::DumpCompleted});
    EndWorker(false);
}

// ---------------------------------------------------------------------------
// Starting and waiting

StartResult CFlashProgrammer::StartWorker(bool burn)
{
    // Any earlier worker has already cleared m_bBusy, so this join only waits for its last steps.
    if (m_worker.joinable())
        m_worker.join();   // a finished worker, at its last step
    // Cleared before the new job, so a stop asked of an earlier job does not end this one.
    m_bStopRequested.store(false);
    m_job = burn ? FlashJob::Burn : FlashJob::Dump;
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        if (burn) {
            m_lastBurn = BurnOutcome();
            m_lastBurn.Started = true;
        } else {
            m_lastDump = DumpOutcome();
            m_lastDump.Started = true;
        }
    }
    // Set before the thread exists, so a start racing this one already sees the programmer busy.
    m_bBusy.store(true);
    try {
        // The worker's diagnostics lines carry the label of the thread that started it.
        std::string label = DiagnosticsThreadLabel();
        m_worker = std::thread([this, burn, label = std::move(label)] {
            SetDiagnosticsThreadLabel(label.c_str());
            if (burn)
                BurnThreadProc();
            else
                DumpThreadProc();
        });
    } catch (const std::system_error&) {
        m_bBusy.store(false);
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        if (burn)
            m_lastBurn.Started = false;
        else
            m_lastDump.Started = false;
        DebugOutput("Couldn't start the worker thread\n");
        return StartResult::ThreadFailed;
    }
    return StartResult::Started;
}

// The refusals below are decided under the control lock and shown after it
// is released: a front end may run other work while a message box is open.

StartResult CFlashProgrammer::StartBurn()
{
    std::unique_lock<std::mutex> lock(m_controlMutex);
    if (m_bBusy.load())
        return StartResult::Busy;
    // Set before the refusals below, which Tell stamps with m_job.
    m_job = FlashJob::Burn;
    if (!m_file.IsOpenFor(true) || !Image()) {
        lock.unlock();
        Tell({.Kind = FlashJobEventKind::NoBurnFile});
        return StartResult::NoFile;
    }
    if (!FlashChipIdentified()) {
        lock.unlock();
        Tell({.Kind = FlashJobEventKind::NotIdentified});
        return StartResult::NotIdentified;
    }
    char text[kMessageSize];
    if (!CheckBurnPlan(text, sizeof text)) {
        // The burn ends here as a worker's would: file closed, front end told.
        BurnOutcome outcome;
        outcome.Ended = true;
        SetFailure(outcome.Failure, FailureKind::DoesNotFit, "burn", 0, text);
        {
            std::lock_guard<std::mutex> outcomeLock(m_outcomeMutex);
            m_lastBurn = outcome;
        }
        m_file.CloseFlashFile();
        lock.unlock();
        // RefuseBurn changes only this local copy; m_lastBurn was stored above with the same
        // failure.
        RefuseBurn(text, false, outcome);
        Tell({.Kind = FlashJobEventKind::JobEnded});
        return StartResult::BadImage;
    }
    DebugOutput("Start write data to flash.\n");
    return StartWorker(true);
}

StartResult CFlashProgrammer::StartDump()
{
    std::unique_lock<std::mutex> lock(m_controlMutex);
    if (m_bBusy.load())
        return StartResult::Busy;
    m_job = FlashJob::Dump;
    if (!m_file.IsOpenFor(false)) {
        lock.unlock();
        Tell({.Kind = FlashJobEventKind::NoDumpFile});
        return StartResult::NoFile;
    }
    // A chip row in the table with a size of 0 is refused too, since the dump reads m_nFlashSize
    // bytes.
    if (!FlashChipIdentified() || m_nFlashSize == 0) {
        lock.unlock();
        Tell({.Kind = FlashJobEventKind::NotIdentified});
        return StartResult::NotIdentified;
    }
    DebugOutput("Start read data from flash.\n");
    return StartWorker(false);
}

void CFlashProgrammer::WaitForWorker()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        // Called from the worker itself it returns at once, since a thread cannot join itself.
        if (!m_worker.joinable() || m_worker.get_id() == std::this_thread::get_id())
            return;
        worker = std::move(m_worker);
    }
    // Joined outside the control lock, so other control calls are not held up by the wait.
    worker.join();
}

// ---------------------------------------------------------------------------
// Outcomes

BurnOutcome CFlashProgrammer::LastBurn() const
{
    // Returned as a copy so the worker can go on updating the stored outcome.
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_lastBurn;
}

DumpOutcome CFlashProgrammer::LastDump() const
{
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_lastDump;
}

FailureRecord CFlashProgrammer::LastFailure() const
{
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_failure;
}

