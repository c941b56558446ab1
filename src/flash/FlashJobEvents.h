// What the flash jobs (Get ID's neighbours: burn, dump, verify) tell whoever
// started them, as values. A front end words them: the dialog shows its boxes,
// status texts and progress bar; the command-line tool prints its own lines
// and JSON. Nothing here is a sentence for a person.
#pragma once

#include "DeviceSession.h"
#include "Failure.h"
#include "FlashImage.h"

#include <cstdint>

enum class FlashJob : uint8_t
{
    Burn,
    Dump,
    Verify,
};

// A range a burn writes: an area row of the area table, or the entire flash.
enum class FlashRange : uint8_t
{
    Firmware = 0,
    Private = 1,
    Customized = 2,
    Entire = 3,
};

// What became of one range a burn was asked to write.
enum class AreaState : uint8_t
{
    NotAsked,
    NotWritten,   // not written, or a request of it failed
    Written,      // written; not compared (Private, Customized), or the compare was stopped
    Verified,     // written and its compare passed
};

enum class FlashJobEventKind : uint8_t
{
    // The transfer under way (Phase and Total at its start, Done as it goes).
    TransferBegun,
    TransferProgress,
    TransferComplete,
    // A burn range: started, and what it holds when the burn leaves it.
    RangeStarted,       // Range
    RangeFinished,      // Range, State
    // A job refused before it started (on the caller's thread).
    NoBurnFile,
    NoDumpFile,
    NotIdentified,
    // A burn or verify refused because the image, the chip or the device's
    // reports cannot serve what was asked (Failure: DoesNotFit, its detail;
    // AnythingSent: whether the burn had sent requests already).
    ImageDoesNotFit,
    // Other Area chosen with no area ticked.
    NoAreaSelected,
    // A burn's compare found the flash different or could not read it (Range, Failure).
    CompareFailed,
    // A file write failed because the disk is full (Failure).
    DiskFull,
    // The burn updated these areas (Areas: bit n for area row n), or the
    // entire flash (EntireVerified). Only sent when something was updated.
    BurnCompleted,
    // The dump read the whole flash into the file.
    DumpCompleted,
    // The worker has ended (file closed); its outcome is recorded by then.
    JobEnded,
};

struct FlashJobEvent
{
    FlashJobEventKind Kind = FlashJobEventKind::JobEnded;
    FlashJob Job = FlashJob::Burn;
    TransferPhase Phase = TransferPhase::Write;
    uint32_t Done = 0;
    uint32_t Total = 0;
    FlashRange Range = FlashRange::Entire;
    AreaState State = AreaState::NotAsked;
    uint8_t Areas = 0;
    bool EntireVerified = false;
    bool AnythingSent = false;
    const FailureRecord* Failure = nullptr;   // valid for the call only
};

// The Burn Area choice as the front end has it at the moment it is asked.
struct BurnAreaChoice
{
    bool EntireFlash = true;
    bool OtherArea = false;
    uint8_t Ticked = 0;   // bit n: area row n ticked (0 Firmware, 1 Private, 2 Customized)

    bool IsTicked(int row) const
    {
        return OtherArea && row >= 0 && row < FLASH_AREA_COUNT && ((Ticked >> row) & 1u) != 0;
    }
};

// The front end of a flash job. Events arrive on the worker's thread (and on
// the caller's for refusals at the start); the dialog marshals them to its own.
class CFlashJobObserver
{
public:
    virtual ~CFlashJobObserver() = default;
    virtual void OnFlashJobEvent(const FlashJobEvent& event) = 0;
    // The live Burn Area choice, asked each time a step needs it.
    virtual BurnAreaChoice CurrentBurnAreaChoice() = 0;
};
