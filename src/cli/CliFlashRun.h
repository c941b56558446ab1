// What the flash commands (get-id, burn, verify, dump, image-info) share: the
// observer that turns the flash jobs' events into progress, lines and JSON
// messages; the programmer and image of one run; image checks; the dump target
// with its second read. Each command lives in a file of its own.
#pragma once

#include "CliCommands.h"
#include "FlashProgrammer.h"

#include <mutex>
#include <string>
#include <vector>

constexpr int kAreaFirmware = 0;
constexpr int kAreaPrivate = 1;
constexpr int kAreaCustomized = 2;
// How the command line names the areas in its lines and its JSON.
extern const char* const kCliAreaNames[FLASH_AREA_COUNT];   // "Firmware area", ...
extern const char* const kCliAreaKeys[FLASH_AREA_COUNT];    // "firmware", ...

// The text with its first letter in upper case (to follow a sentence).
std::string Capitalized(std::string text);
// "0x" and lower-case hex digits, at least `digits` of them.
std::string Hex(uint64_t value, int digits = 0);

// The flash jobs' front end on the command line: the Burn Area choice from the
// arguments, transfers as a progress display, the moments the dialog shows a
// box as lines of the command's own (completions to the text, problems to the
// notes before the error line), and a stop signal during a read on the
// command's own thread turned into a stop request.
class CCliJobObserver : public CFlashJobObserver
{
public:
    CCliJobObserver(CliContext& context, ProgressMode mode);

    void WatchStops(CFlashProgrammer* programmer, std::string notice);
    void UnwatchStops() { m_pWatched = nullptr; }
    void SelectEntire() { m_choice = BurnAreaChoice(); }
    void SelectAreas(uint8_t areas)
    {
        m_choice.EntireFlash = false;
        m_choice.OtherArea = true;
        m_choice.Ticked = areas;
    }

    void OnFlashJobEvent(const FlashJobEvent& event) override;
    BurnAreaChoice CurrentBurnAreaChoice() override { return m_choice; }

    void FinishProgress() { m_progress.Finish(); }
    // The dump's finished line (the dialog's box), once; "" when it did not come.
    std::string TakeDumpFinished();
    // The dialog's box texts of the events so far, in order (for JSON).
    std::vector<std::string> Messages() const;
    // Moves the lines of the events so far into the report.
    void Deliver(CliReport& report);

private:
    CliContext& m_context;
    CProgressDisplay m_progress;
    CFlashProgrammer* m_pWatched = nullptr;
    std::string m_stopNotice;
    int m_nStopsSeen = 0;
    BurnAreaChoice m_choice;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::string m_infoText;
    std::string m_dumpFinished;
    std::vector<std::string> m_errorLines;
};

// Where a dump goes. A regular file is written as a temporary, read again and
// compared, and only then renamed to its name; anything else (standard
// output, a pipe, a character device) is written as it is.
struct DumpTarget
{
    std::string Path;        // as named ("-": standard output)
    std::string WritePath;   // what the first read writes
    bool Direct = false;     // not a regular file: no temporary, no rename, no second read
    bool ToStdout = false;   // the data goes to standard output: messages go to standard error
};

// The observer, the programmer and the loaded image of one flash command,
// from its argument check to the end of its run.
struct CFlashRun : CCliCommandState
{
    CFlashRun(CliContext& context, ProgressMode mode);
    ~CFlashRun() override;
    CliSharedImage LoadedImage() const override;

    CCliJobObserver Observer;
    CFlashProgrammer Programmer;
    std::string Path;            // the image or the dump file
    uint8_t Areas = 0;           // burn: the areas asked for (none: entire)
    bool Entire = true;
    std::string RemoveOnExit;    // dump: the file it created, removed when the dump never starts
    DumpTarget Target;           // dump: where it goes, as its check found
    std::string ImageSha;        // burn, verify: SHA-256 of the image
    std::string BackupPath;      // burn --backup
    std::string BackupSha;
    bool BackupVerified = false;
    std::string FlagBlockFile;        // burn: where the kept flag block was saved
    std::string FlagBlockSaveError;   // ... or why it could not be
    uint32_t DamagedReads = 0;        // dump: chunks read again and found equal (or put right)
    std::string SavedFlagBlockSeen;   // burn: a saved block found with the flag block erased
};

CFlashRun& FlashRun(CliContext& c);

// Waits for the worker to end, without polling; a stop signal asks it to stop
// (once) and says `stopText`.
void WaitForJob(CFlashRun& run, CliContext& c, const std::string& stopText);

// What an image holds, from its bytes alone (no chip known).
struct ImageFacts
{
    uint32_t Size = 0;
    bool HasVersion = false;
    char Version[16] = "";
    bool HasHeader = false;
    uint32_t HeaderLength = 0;
    uint32_t BootSize = 0;
    uint64_t FirmwareLength = 0;   // header length + boot size
    uint32_t Padded4k = 0;
    uint32_t Padded64k = 0;
    bool Covers4k = false;         // the image holds the firmware padded to 4 KB sectors
    bool Covers64k = false;
    bool CoversPrivate = false;
    bool CoversCustomized = false;
};
ImageFacts ExamineImage(const uint8_t* image, uint32_t length);
// Why the image file cannot be loaded, or "" when it looks loadable.
std::string ImageFileProblem(const std::string& path);
// Why the image cannot serve the areas asked for, from its bytes alone, or "".
std::string AreaProblem(const std::string& path, const ImageFacts& facts, bool entire, uint8_t areas);
// Loads the image as the burn file (or shares the run's); usage failure otherwise.
int LoadImage(CliContext& c, CFlashRun& run, ImageFacts& facts);
// Checks the device's reports and identifies the chip. CLI_EXIT_OK or the failure's status.
int PrepareFlash(CliContext& c, CFlashRun& run, bool flagBlock);

// "Note: 2 reads were damaged in transit and read again.\n"
std::string DamagedReadsLine(uint32_t count);
// "0x00123456~0x00123458, ... and 12 more ranges"
std::string DifferenceList(const FlashCompareResult& result);
void DifferencesJson(CJsonWriter& json, const FlashCompareResult& result);

// The dump target checked (and its temporary created) before the device is touched.
int CheckDumpTarget(CliContext& c, const std::string& path, bool force, DumpTarget& target,
                    std::string& createdPartial);
// The second read (when `verify`) compared with the file, then the rename.
int VerifyAndRename(CliContext& c, CFlashRun& run, const DumpTarget& target, uint32_t total,
                    const char* what, bool verify, std::string& verifiedText);
// burn --backup: the whole flash into run.BackupPath, verified, before anything is written.
int BackUpFlash(CliContext& c, CFlashRun& run, const std::string& backupPartial);

// The flag block of a device saved after a flag write that went wrong: a file
// named pellaro-flag-block-<serial or port>-<UTC time>.bin in --backup-dir
// (or the current folder), written back with 'pellaro write-block'.
std::string FlagBlockFolder(CliContext& c);
std::string FlagBlockFilePrefix(CliContext& c);
// Saves `block` (FLAG_BLOCK_LENGTH bytes) into a new file; its path, or ""
// with `error` set.
std::string SaveFlagBlock(CliContext& c, const uint8_t* block, std::string& error);
// The newest saved flag block of this device in the folder, or "".
std::string FindSavedFlagBlock(CliContext& c);
