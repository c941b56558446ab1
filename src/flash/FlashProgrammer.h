// Get ID, and the burn and dump workers: engines that run on their own thread
// and tell whoever started them what happens as values (FlashJobEvents.h),
// through one CFlashJobObserver. What was achieved is read from the outcome.
#pragma once

#include "DeviceSession.h"
#include "FlashChips.h"
#include "FlashCompare.h"
#include "FlashFile.h"
#include "FlashImage.h"
#include "FlashJobEvents.h"

#include <condition_variable>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

enum class GetIdResult
{
    Identified,
    NoDevice,        // the device is not open
    RequestFailed,   // the identification request was refused
    UnknownChip,     // the device reported a row outside the table
    Busy,            // a worker is running (texts untouched)
};

// What a worker achieved, for callers that need more than the message boxes.
// An area counts as updated only when every request of its range succeeded
// (and, where the burn verifies, its compare passed and its flag was set).
struct BurnOutcome
{
    bool Started = false;
    bool Ended = false;            // ended early (selection, image, flag or announcement, stop)
    bool Stopped = false;          // ended early because RequestStop was called
    bool EntireRequested = false;  // Entire Flash was chosen
    bool EntireVerified = false;   // Entire Flash written without a refused request, compare passed
    bool CompareFailed = false;    // a compare found a difference (Differs) or could not read
    bool WriteFailed = false;      // a burst write did not complete
    uint8_t RequestedAreas = 0;    // bit n: area row n asked for
    uint8_t UpdatedAreas = 0;      // bit n: area row n updated (Firmware: verified)
    // The first failure of the burn: what ended it, or what kept an area from
    // counting as updated (a refused data report, a compare difference).
    FailureRecord Failure;
    AreaState Entire = AreaState::NotAsked;
    AreaState Areas[FLASH_AREA_COUNT] = {AreaState::NotAsked, AreaState::NotAsked, AreaState::NotAsked};
    uint32_t EntireLength = 0;     // bytes written from address 0 by Entire Flash
    bool FlagSet = false;          // the Firmware area's flag was set after its compare
    // Compared chunks that differed on one read and were equal when read again.
    uint32_t DamagedReads = 0;
    // What kept the flag from being set: the failure of the flag step (None
    // when nothing went wrong) and the value it was to be set to. A failed
    // write request (REPORT_FLASH_WRITE, ...) may have left the block erased;
    // its earlier content is kept (in memory and in the log).
    FailureRecord FlagFailure;
    uint8_t FlagValue = 0;
    // The flag block as it was before the flag write that went wrong, when the
    // flash may no longer hold it (a front end saves it where a person finds it).
    bool FlagBlockKept = false;
    uint8_t FlagBlock[FLAG_BLOCK_LENGTH] = {};
    bool Succeeded() const;        // everything asked for was written (and verified)
};

struct DumpOutcome
{
    bool Started = false;
    bool Succeeded = false;
    bool Stopped = false;        // ended early because RequestStop was called
    uint32_t Total = 0;
    uint32_t BytesWritten = 0;   // bytes in the file
    FailureRecord Failure;       // why it ended early
};

enum class StartResult
{
    Started,
    NoFile,          // no burn (dump) file is open (NoBurnFile / NoDumpFile told)
    NotIdentified,   // Get ID has not identified a chip (NotIdentified told)
    Busy,            // a worker is running
    BadImage,        // the image does not hold what is asked, or the chip cannot take it
                     // (ImageDoesNotFit told; the burn has ended: file closed, JobEnded told)
    ThreadFailed,    // the worker thread could not be started
};

class CFlashProgrammer : private CTransferObserver
{
public:
    // Installs itself as the session's transfer observer (the transfers reach
    // `observer` as events), File() as its file writer and the stop flag; the
    // destructor removes them again.
    CFlashProgrammer(CDeviceSession& session, CFlashJobObserver& observer);
    ~CFlashProgrammer();   // waits for a running worker
    CFlashProgrammer(const CFlashProgrammer&) = delete;
    CFlashProgrammer& operator=(const CFlashProgrammer&) = delete;

    // Get ID: request, store index and geometry, m_nSectorSize and m_nFlashSize.
    // Refused while a worker runs (Busy, results untouched). A refused request
    // or a row outside the table leaves no chip identified (Burn and Dump
    // refuse); m_nFlashChipIndex then holds the unknown row, or
    // FLASH_CHIP_NOT_IDENTIFIED after a refused request. LastFailure() says why
    // a result other than Identified came about.
    GetIdResult GetId();
    // True when m_nFlashChipIndex names a row of the table.
    bool FlashChipIdentified() const { return m_nFlashChipIndex < FLASH_CHIP_COUNT; }
    // The name of the identified chip, or "unknown chip".
    const char* ChipName() const;

    // The burn-or-dump file. Change it only through ChooseBurnFile and
    // ChooseDumpFile, which are refused while a worker uses it.
    CFlashFile& File() { return m_file; }
    // The two file choices; refused (false) while a worker runs.
    bool ChooseBurnFile(const char* path);
    bool ChooseDumpFile(const char* path);
    // The burn file of another programmer, its image shared (one image in
    // memory for several devices); refused (false) while a worker runs.
    bool ShareBurnFile(const CFlashFile& loaded);

    StartResult StartBurn();
    StartResult StartDump();
    bool IsBusy() const { return m_bBusy.load(); }
    // Joins the worker (returns at once when none runs). Not from the worker's
    // own thread, nor from a front-end call the worker is waiting on.
    void WaitForWorker();
    // Blocks until no worker runs or `wake` returns true (checked whenever
    // Wake() is called); true when the worker has ended. Wakes without polling.
    template <class Predicate> bool WaitUntilEndedOr(Predicate wake)
    {
        std::unique_lock<std::mutex> lock(m_endMutex);
        m_endCv.wait(lock, [&] { return !m_bBusy.load() || wake(); });
        return !m_bBusy.load();
    }
    // Wakes WaitUntilEndedOr to check its predicate again (any thread).
    void Wake();
    // Burn: finish the range under way, then end. Dump: stop after the current chunk.
    void RequestStop() { m_bStopRequested.store(true); }

    // Announce and compare only (no write): Entire Flash (from 0, the image's
    // length) or the Firmware area. Runs on the caller's thread; refused (0)
    // while a worker runs, without a loaded image or before Get ID. Returns
    // non-zero when the flash equals the image; otherwise LastFailure() says
    // why: Differs with the first differing range, or the request that failed.
    // `result` receives every differing range (coalesced). A difference in the
    // flag byte at 0x70000 alone (set by a Firmware burn) does not count:
    // *flagOnly tells.
    int Verify(bool entire, FlashCompareResult* result = nullptr, bool* flagOnly = nullptr);

    // One announced read of the flash on the caller's thread, its chunks going
    // to `sink` (a file, a compare). 0 with LastFailure() on a failed step.
    int ReadFlash(uint8_t mode, uint32_t address, uint32_t length, CFlashFileWriter& sink);
    // Reads the range and compares it with `expected`, all of it.
    int CompareFlash(uint8_t mode, uint32_t address, uint32_t length, CExpectedBytes& expected,
                     FlashCompareResult& result);

    // One block of at most FLAG_BLOCK_LENGTH bytes at `address` (a multiple of
    // its length), read or written with single-report accesses on the caller's
    // thread; refused (0) while a worker runs or before Get ID. The write reads
    // the block back (a differing read read again) and writes it again, up to
    // kReadAgainTimes more times, until it holds `block`. 0 with LastFailure().
    int ReadBlock(uint32_t address, uint8_t* block, uint32_t length);
    int WriteBlock(uint32_t address, const uint8_t* block, uint32_t length);

    BurnOutcome LastBurn() const;
    DumpOutcome LastDump() const;
    // Why the last GetId or Verify did not succeed (None when it did).
    FailureRecord LastFailure() const;

    // Results of Get ID for the device this programmer serves.
    uint32_t m_nFlashChipIndex = FLASH_CHIP_NOT_IDENTIFIED;
    FlashGeometry m_flashGeometry = {0, 0, 0, 0};
    uint32_t m_nSectorSize = 0;
    uint32_t m_nFlashSize = 0;
    uint8_t m_nBurnMode = 1;
    // Also compare the Private and Customized areas after writing them (the
    // dialog writes them without compare).
    bool m_bVerifyAreas = false;

    // Worker bodies, run on the worker thread (public for tests that run them inline).
    void BurnThreadProc();
    void DumpThreadProc();

private:
    // CTransferObserver: the session's bursts, told on as events.
    void OnTransferBegin(TransferPhase phase, uint32_t total) override;
    void OnTransferProgress(uint32_t done) override;
    void OnTransferComplete() override;
    void Tell(FlashJobEvent event);
    void TellFailure(FlashJobEventKind kind, const FailureRecord& failure, bool anythingSent = false);
    void TellRange(FlashJobEventKind kind, FlashRange range, AreaState state = AreaState::NotAsked);
    BurnAreaChoice Choice() { return m_observer.CurrentBurnAreaChoice(); }

    const uint8_t* Image() const { return m_file.m_pImage.get(); }
    uint32_t ImageLength() const { return m_file.m_nImageLength; }
    // Keeps the first failure of a burn (the one that tells what went wrong).
    static void NoteFailure(BurnOutcome& outcome, const FailureRecord& failure);
    void NoteFlagProblem(BurnOutcome& outcome, const FailureRecord& failure, uint8_t value);
    void SetLastFailure(const FailureRecord& failure);
    void RecordFailure(FailureKind kind, const char* step, int error = 0, const char* detail = nullptr);
    bool CheckBurnPlan(char* text, size_t size);
    bool EntireImageFits(char* text, size_t size);
    bool FirmwareLength(bool log, uint32_t* length, char* text, size_t size);
    bool CheckRange(const char* what, uint32_t start, uint32_t length, char* text, size_t size);
    void RunBurn(BurnOutcome& outcome);
    // The steps of a burn: the range written and compared (entire flash or
    // Firmware area, with its flag), then the areas written without compare,
    // then the completion. False when the burn has ended.
    bool BurnComparedRange(BurnOutcome& outcome, bool firmwareBurn, bool& anythingSent);
    struct ComparedRange
    {
        bool Firmware = false;        // the Firmware area (else the entire flash)
        uint32_t Length = 0;
        uint32_t ImageOffset = 0;
        uint32_t Address = 0;
        bool WriteComplete = false;   // every data report was taken
    };
    bool PrepareComparedRange(BurnOutcome& outcome, ComparedRange& range, bool anythingSent);
    bool WriteComparedRange(BurnOutcome& outcome, ComparedRange& range);
    bool CompareComparedRange(BurnOutcome& outcome, const ComparedRange& range);
    bool BurnArea(BurnOutcome& outcome, int row, bool& anythingSent);
    void TellCompletion(const BurnOutcome& outcome);
    bool StopRequested(BurnOutcome& outcome, const char* step);
    // AP_FLASH_BURST_LATER for a burst; on failure writes its "--case" line.
    int Announce(uint8_t mode, uint32_t address, uint32_t length);
    int WriteFlag(uint8_t value, FailureRecord& failure);
    int ReadFlagBlock(uint8_t* block, FailureRecord& failure);
    void KeepFlagBlock(const uint8_t* block);
    // A differing chunk read again (announced read of `mode`); `expected` and
    // `first` (may be null) hold `length` bytes, at most one chunk.
    ReadAgainVerdict ReadChunkAgain(uint8_t mode, uint32_t address, uint32_t length,
                                    const uint8_t* expected, const FirstRead& first);
    bool ReadAgainRoom(uint32_t length);
    // The burst compare of a range against the image, each differing chunk
    // read again before it counts. 1 when equal; 0 with `failure`.
    int CompareBurst(uint8_t mode, uint32_t address, uint32_t length, uint32_t& damagedReads,
                     FailureRecord& failure);
    // The differing ranges of a compare read again chunk by chunk; those equal
    // on a read again are dropped. 0 with LastFailure() when a read failed.
    int SettleDifferences(uint8_t mode, uint32_t address, uint32_t length, CExpectedBytes& expected,
                          FlashCompareResult& result);
    void RefuseBurn(const char* reason, bool anythingSent, BurnOutcome& outcome);
    void EndWorker(bool burn);
    StartResult StartWorker(bool burn);

    CDeviceSession& m_session;
    CFlashJobObserver& m_observer;
    FlashJob m_job = FlashJob::Burn;   // the job whose transfers run now
    CFlashFile m_file;
    std::mutex m_controlMutex;   // Get ID, file choices, starts: one at a time
    std::thread m_worker;
    std::atomic<bool> m_bBusy{false};
    std::atomic<bool> m_bStopRequested{false};
    std::mutex m_endMutex;               // with m_endCv: the end of a worker
    std::condition_variable m_endCv;
    mutable std::mutex m_outcomeMutex;
    BurnOutcome m_lastBurn;
    DumpOutcome m_lastDump;
    FailureRecord m_failure;
    // The flag block as it was before a flag write that went wrong; written
    // back by the next flag write instead of what the flash then holds.
    uint8_t m_flagKept[FLAG_BLOCK_LENGTH] = {};
    std::unique_ptr<uint8_t[]> m_pCompareScratch;   // one chunk of expected bytes
    uint32_t m_nCompareScratchSize = 0;
    std::unique_ptr<uint8_t[]> m_pReadAgain;   // three chunks: two reads again, expected bytes
    uint32_t m_nReadAgainSize = 0;
    bool m_bFlagKept = false;
    uint32_t m_nFlagDamagedReads = 0;
    uint8_t m_nRangesOpen = 0;   // bit n: FlashRange n started and not yet finished
};
