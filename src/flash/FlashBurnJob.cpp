// The burn: the verified range (entire flash or Firmware area with its flag),
// the areas written without compare, the completion; the worker's end.
#include "FlashProgrammer.h"

#include "Diagnostics.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kAreaFirmware = 0;
constexpr int kMessageSize = 256;

// How the failure details name the areas.
const char* const kAreaNames[FLASH_AREA_COUNT] = {"Firmware area", "Private area",
                                                  "Customized area"};

} // namespace

// Returns false while no stop is asked for. Otherwise it marks the outcome Stopped and Ended,
// records a Stopped failure naming `step`, and returns true so the caller gives up. It is checked
// only between steps, so a stop asked for during a transfer takes effect at the next check.
bool CFlashProgrammer::StopRequested(BurnOutcome& outcome, const char* step)
{
    if (!m_bStopRequested.load())
        return false;
    DebugOutput("FlashWrite -- Stopped on request.\n");
    outcome.Stopped = true;
    outcome.Ended = true;
    FailureRecord failure;
    SetFailure(failure, FailureKind::Stopped, step);
    NoteFailure(outcome, failure);
    return true;
}

// Order: area selection, image plan, the compared range (entire flash or Firmware area), then
// Private and Customized areas, then completion. A false return from any stage ends the burn at
// once; write and compare failures return true, so later areas are still tried.
void CFlashProgrammer::RunBurn(BurnOutcome& outcome)
{
    // Selection check.
    const BurnAreaChoice choice = Choice();
    // Other Area with no area ticked is refused before anything reaches the device.
    if (choice.OtherArea && !choice.IsTicked(0) && !choice.IsTicked(1) && !choice.IsTicked(2)) {
        Tell({.Kind = FlashJobEventKind::NoAreaSelected});
        FailureRecord failure;
        SetFailure(failure, FailureKind::Usage, "burn", 0, "No area is selected.");
        NoteFailure(outcome, failure);
        outcome.Ended = true;
        return;
    }
    // Nothing is sent unless the image holds everything asked for.
    char text[kMessageSize];
    // On refusal the reason is in `text`; nothing has been sent yet, hence false.
    if (!CheckBurnPlan(text, sizeof text)) {
        RefuseBurn(text, false, outcome);
        return;
    }

    bool anythingSent = false;
    const BurnAreaChoice now = Choice();
    const bool firmwareBurn = now.IsTicked(kAreaFirmware);
    // Runs for Entire Flash or a ticked Firmware area; range.Firmware follows the Firmware tick.
    if ((now.EntireFlash || firmwareBurn) && !BurnComparedRange(outcome, firmwareBurn, anythingSent))
        return;

    // Areas written without compare.
    m_nBurnMode = ACCESS_MODE_AREA;
    // Rows start at 1 because row 0, the Firmware area, was handled above with its flag.
    if (Choice().OtherArea) {
        for (int row = 1; row < FLASH_AREA_COUNT; ++row) {
            // A false return from BurnArea (stop, refused range, failed announce) ends the burn
            // and skips the completion event.
            if (Choice().IsTicked(row) && !BurnArea(outcome, row, anythingSent))
                return;
        }
    }
    TellCompletion(outcome);
}

// `anythingSent` becomes true only after preparation succeeds, so a refusal during preparation
// reports that nothing was sent.
bool CFlashProgrammer::BurnComparedRange(BurnOutcome& outcome, bool firmwareBurn, bool& anythingSent)
{
    if (StopRequested(outcome, firmwareBurn ? "the Firmware area" : "the entire flash"))
        return false;
    ComparedRange range;
    range.Firmware = firmwareBurn;
    if (!PrepareComparedRange(outcome, range, anythingSent))
        return false;
    anythingSent = true;
    if (!WriteComparedRange(outcome, range))
        return false;
    // A second stop check sits between write and compare, so a stop after the transfer skips the
    // compare.
    if (StopRequested(outcome, firmwareBurn ? "the compare of the Firmware area"
                                            : "the compare of the entire flash"))
        return false;
    return CompareComparedRange(outcome, range);
}

// Preparation: the length and offset of the range; for the Firmware area the
// flag cleared before anything of the firmware is written.
bool CFlashProgrammer::PrepareComparedRange(BurnOutcome& outcome, ComparedRange& range, bool anythingSent)
{
    char text[kMessageSize];
    // Entire-flash defaults: the whole image from offset 0 to flash address 0; the Firmware branch
    // replaces all three.
    m_nBurnMode = ACCESS_MODE_ENTIRE;
    range.Length = ImageLength();
    range.ImageOffset = 0;
    range.Address = 0;
    // `state` refers to the entry that this range's result is written into, Areas[0] or Entire.
    AreaState& state = range.Firmware ? outcome.Areas[kAreaFirmware] : outcome.Entire;
    if (!range.Firmware) {
        outcome.EntireRequested = true;
        state = AreaState::NotWritten;
        if (!EntireImageFits(text, sizeof text)) {
            RefuseBurn(text, anythingSent, outcome);
            return false;
        }
        TellRange(FlashJobEventKind::RangeStarted, FlashRange::Entire);
        return true;
    }
    outcome.RequestedAreas |= 1u << kAreaFirmware;
    m_nBurnMode = ACCESS_MODE_FIRMWARE;
    if (!FirmwareLength(true, &range.Length, text, sizeof text)) {
        RefuseBurn(text, anythingSent, outcome);
        return false;
    }
    range.ImageOffset = FIRMWARE_AREA_START;
    range.Address = FIRMWARE_AREA_START;
    state = AreaState::NotWritten;
    TellRange(FlashJobEventKind::RangeStarted, FlashRange::Firmware);
    FailureRecord failure;
    // Failing to clear the flag ends the burn before any firmware data is sent.
    if (!WriteFlag(0, failure)) {
        NoteFlagProblem(outcome, failure, 0);
        NoteFailure(outcome, failure);
        outcome.Ended = true;
        return false;
    }
    return true;
}

// Write. A refused data report does not stop the burn: the compare tells what
// the flash holds. But the range does not count as updated.
bool CFlashProgrammer::WriteComparedRange(BurnOutcome& outcome, ComparedRange& range)
{
    // The device is held for the announce and the transfer, and released when this function
    // returns.
    CDeviceHold hold = m_session.HoldDevice();
    if (!Announce(m_nBurnMode, range.Address, range.Length)) {
        NoteFailure(outcome, m_session.LastFailure());
        outcome.Ended = true;
        return false;
    }
    uint32_t done = 0;
    // A failed transfer sets WriteFailed but returns true, so the compare still runs.
    // WriteComplete stays false and the state stays NotWritten.
    if (m_session.BurstFlashTransfer(BURST_WRITE, range.Length, Image(), range.ImageOffset, &done) != 0) {
        outcome.WriteFailed = true;
        NoteFailure(outcome, m_session.LastFailure());
        return true;
    }
    DebugOutputF("FlashWrite -- Transfer %d bytes to Firmware\n", static_cast<int>(done));
    OnTransferProgress(done);
    range.WriteComplete = true;
    (range.Firmware ? outcome.Areas[kAreaFirmware] : outcome.Entire) = AreaState::Written;
    // EntireLength is set only after a full transfer of the entire range.
    if (!range.Firmware)
        outcome.EntireLength = range.Length;
    return true;
}

// Compare, and after a compare that passed, the flag of the Firmware area.
bool CFlashProgrammer::CompareComparedRange(BurnOutcome& outcome, const ComparedRange& range)
{
    const FlashRange which = range.Firmware ? FlashRange::Firmware : FlashRange::Entire;
    AreaState& state = range.Firmware ? outcome.Areas[kAreaFirmware] : outcome.Entire;
    bool compared = false;
    FailureRecord compareFailure;
    {
        // The hold covers only the compare. The device is released before events are told and
        // before the flag is written.
        CDeviceHold hold = m_session.HoldDevice();
        // CompareBurst returns nonzero when the flash matches; damaged reads accumulate into
        // outcome.DamagedReads.
        compared = CompareBurst(m_nBurnMode, range.Address, range.Length, outcome.DamagedReads,
                                compareFailure) != 0;
        if (!compared)
            NoteFailure(outcome, compareFailure);
    }
    if (!compared) {
        outcome.CompareFailed = true;
        FlashJobEvent event{.Kind = FlashJobEventKind::CompareFailed, .Range = which};
        // `event.Failure` points at this local copy, which lives until Tell returns.
        const FailureRecord failure = compareFailure;
        event.Failure = &failure;
        Tell(event);
        TellRange(FlashJobEventKind::RangeFinished, which, state);
        // A failed compare does not end the burn: the areas after it are still written.
        return true;
    }
    // The flash holds the image; whether it counts as updated also depends on
    // every data report having been taken.
    state = AreaState::Verified;
    if (!range.Firmware)
        outcome.EntireLength = range.Length;   // what the compare covered
    // The flag belongs to the firmware just verified.
    FailureRecord failure;
    // Flag 1 is written only for the Firmware area and only after its compare passed. If writing
    // it fails, the burn ends.
    if (range.Firmware && !WriteFlag(1, failure)) {
        NoteFlagProblem(outcome, failure, 1);
        NoteFailure(outcome, failure);
        outcome.Ended = true;
        return false;
    }
    outcome.FlagSet = range.Firmware;
    DebugOutput("FlashWrite -- Compare data OK.\n");
    // Counts as updated only when both the transfer and the compare succeeded. Example: a refused
    // transfer followed by a matching compare leaves the state Verified but adds nothing to
    // UpdatedAreas or EntireVerified.
    if (range.WriteComplete) {
        if (m_nBurnMode == ACCESS_MODE_ENTIRE)
            outcome.EntireVerified = true;
        else
            outcome.UpdatedAreas |= 1u << kAreaFirmware;
    }
    TellRange(FlashJobEventKind::RangeFinished, which, state);
    return true;
}

bool CFlashProgrammer::BurnArea(BurnOutcome& outcome, int row, bool& anythingSent)
{
    char text[kMessageSize];
    const auto sessionFailed = [&]() { NoteFailure(outcome, m_session.LastFailure()); };
    // The image offset and the flash address are both area.Start, so the area's bytes sit at the
    // same place in image and flash.
    const FlashArea& area = g_flashAreas[row];
    const FlashRange range = static_cast<FlashRange>(row);
    AreaState& state = outcome.Areas[row];
    // Requested is noted before any check, so a stopped or refused area still appears as requested
    // and NotWritten.
    outcome.RequestedAreas |= static_cast<uint8_t>(1u << row);
    state = AreaState::NotWritten;
    if (StopRequested(outcome, kAreaNames[row]))
        return false;
    if (!CheckRange(kAreaNames[row], area.Start, area.Length, text, sizeof text)) {
        RefuseBurn(text, anythingSent, outcome);
        return false;
    }
    TellRange(FlashJobEventKind::RangeStarted, range);
    CDeviceHold hold = m_session.HoldDevice();
    // Set before the announce, so any later refusal says that something was already sent.
    anythingSent = true;
    if (!Announce(m_nBurnMode, area.Start, area.Length)) {
        sessionFailed();
        outcome.Ended = true;
        return false;
    }
    uint32_t done = 0;
    // As for the compared range, a failed transfer is recorded and the next area is still tried.
    if (m_session.BurstFlashTransfer(BURST_WRITE, area.Length, Image(), area.Start, &done) != 0) {
        outcome.WriteFailed = true;
        sessionFailed();
        TellRange(FlashJobEventKind::RangeFinished, range, state);
        return true;
    }
    DebugOutputF("FlashWrite for Customized-- Transfer %d bytes to Firmware\n", static_cast<int>(done));
    OnTransferProgress(done);
    state = AreaState::Written;
    // Compared only when asked for (the dialog writes these areas unverified).
    if (m_bVerifyAreas) {
        FailureRecord failure;
        // Checks the area that was just written; on mismatch it stays Written, not Verified.
        if (!CompareBurst(m_nBurnMode, area.Start, area.Length, outcome.DamagedReads, failure)) {
            outcome.CompareFailed = true;
            NoteFailure(outcome, failure);
            FlashJobEvent event{.Kind = FlashJobEventKind::CompareFailed, .Range = range};
            event.Failure = &failure;
            Tell(event);
            TellRange(FlashJobEventKind::RangeFinished, range, state);
            return true;
        }
        state = AreaState::Verified;
    }
    // Reached after a full transfer and, when verifying, a passed compare.
    outcome.UpdatedAreas |= static_cast<uint8_t>(1u << row);
    TellRange(FlashJobEventKind::RangeFinished, range, state);
    return true;
}

// Only what was really updated is named.
void CFlashProgrammer::TellCompletion(const BurnOutcome& outcome)
{
    // No completion event when nothing was updated or verified, e.g. when every transfer failed.
    if (outcome.UpdatedAreas == 0 && !outcome.EntireVerified)
        return;
    Tell({.Kind = FlashJobEventKind::BurnCompleted,
          .Areas = outcome.UpdatedAreas,
          .EntireVerified = outcome.EntireVerified});
}

void CFlashProgrammer::EndWorker(bool burn)
{
    // The flash file is closed and JobEnded is told before busy is cleared, so a waiter woken by
    // m_endCv sees a finished job.
    m_file.CloseFlashFile();
    Tell({.Kind = FlashJobEventKind::JobEnded, .Job = burn ? FlashJob::Burn : FlashJob::Dump});
    DebugOutput("Call ExitThread_0.\n");
    DebugOutput("Call ExitThread_1.\n");
    {
        // Clearing busy under m_endMutex means a waiter that has just found it still busy is
        // already waiting when notify_all runs, so the wake-up is not lost.
        std::lock_guard<std::mutex> lock(m_endMutex);
        m_bBusy.store(false);
    }
    m_endCv.notify_all();
}

void CFlashProgrammer::Wake()
{
    { std::lock_guard<std::mutex> lock(m_endMutex); }
    m_endCv.notify_all();
}

void CFlashProgrammer::BurnThreadProc()
{
    BurnOutcome outcome;
    outcome.Started = true;
    // Reset per burn. RunBurn and TellRange are expected to update these counters; they are not
    // read before this.
    m_nRangesOpen = 0;
    m_nFlagDamagedReads = 0;
    RunBurn(outcome);
    // Damaged reads from flag operations are folded into the burn's total.
    outcome.DamagedReads += m_nFlagDamagedReads;
    // A burn that ended early leaves the range under way as it is.
    for (int range = 0; range <= static_cast<int>(FlashRange::Entire); ++range) {
        if (m_nRangesOpen & (1u << range))
            TellRange(FlashJobEventKind::RangeFinished, static_cast<FlashRange>(range),
                      range == static_cast<int>(FlashRange::Entire) ? outcome.Entire : outcome.Areas[range]);
    }
    {
        // The outcome is stored under m_outcomeMutex before EndWorker clears busy, so a reader
        // that sees the job ended finds this burn's result.
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        m_lastBurn = outcome;
    }
    EndWorker(true);
}

