// The flash commands: get-id, burn, verify, dump and image-info. They drive
// the flash programmer of the dialog; this file only decides what the worker
// is asked (from the arguments), how its messages and progress are shown, and
// what the outcome means for the exit status.
#include "CliCommands.h"

#include "CommandTable.h"
#include "FlashProgrammer.h"
#include "Sha256.h"
#include "UniqueFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Row indices into g_flashAreas and bit positions in an areas mask: --private sets bit 1, so areas
// == 2; kAreaNames and kAreaKeys use the same rows.
constexpr int kAreaFirmware = 0;
constexpr int kAreaPrivate = 1;
constexpr int kAreaCustomized = 2;
const char* const kAreaNames[FLASH_AREA_COUNT] = {"Firmware area", "Private area", "Customized area"};
const char* const kAreaKeys[FLASH_AREA_COUNT] = {"firmware", "private", "customized"};

// The text with its first letter in upper case (to follow a sentence).
std::string Capitalized(std::string text)
{
    // Only an ASCII lowercase first letter changes: "entire flash" becomes "Entire flash", and
    // empty text stays empty.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

std::string Hex(uint64_t value, int digits = 0)
{
    char text[24];
    // digits is the zero-padded minimum: Hex(255) gives "0xff" and Hex(255, 8) gives "0x000000ff";
    // 24 bytes hold "0x", 16 digits and the terminator.
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

// ---------------------------------------------------------------------------
// The worker's front end: the area choice from the arguments, message boxes
// as lines, progress on standard error.

class CCliFrontEnd : public CWorkerFrontEnd
{
public:
    // Progress goes to the context's console in the given mode; the area choice starts as the
    // entire flash.
    CCliFrontEnd(CliContext& context, ProgressMode mode)
        : m_context(context), m_progress(context.Console, mode)
    {
    }

    // While a read runs on the command's own thread (a backup, the verifying
    // read of a dump), a stop signal seen between two chunks stops it.
    void WatchStops(CFlashProgrammer* programmer, std::string notice)
    {
        // The current signal count is recorded so that only signals arriving after this call stop
        // the watched read.
        m_pWatched = programmer;
        m_stopNotice = std::move(notice);
        m_nStopsSeen = CCliStopSignals::Count();
    }
    // After this, progress updates no longer look at stop signals.
    void UnwatchStops() { m_pWatched = nullptr; }

    void SelectEntire() { m_bEntire = true; }
    // Choosing areas clears the entire choice; the two choices exclude each other.
    void SelectAreas(uint8_t areas)
    {
        m_bEntire = false;
        m_nAreas = areas;
    }

    // CMessageSink: the boxes are kept; the command shows them with its result.
    void ShowMessage(const char* text, const char* caption, MessageIcon icon) override
    {
        // Line ends as "\n" alone.
        std::string message;
        // A '\r' is dropped only when a '\n' follows it, so "a\r\nb" becomes "a\nb" while a lone
        // '\r' stays; a null text gives an empty message.
        for (const char* p = text ? text : ""; *p; ++p) {
            if (p[0] != '\r' || p[1] != '\n')
                message += *p;
        }
        // The mutex guards the three lists that Messages and Deliver read from the command's
        // thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Every box is kept whole, whatever its icon, for the "messages" array of burn's JSON.
        m_messages.push_back(message);
        if (icon == MessageIcon::Information) {
            // One line per line of the box, without the blank lines and indents.
            size_t begin = 0;
            // Using <= takes the text after the last newline as well: "Done\n  Size: 4" gives
            // "Done" and "Size: 4"; a blank or all-space part is erased to empty and skipped.
            while (begin <= message.size()) {
                size_t end = message.find('\n', begin);
                if (end == std::string::npos)
                    end = message.size();
                std::string part = message.substr(begin, end - begin);
                part.erase(0, part.find_first_not_of(' '));
                if (!part.empty())
                    m_infoText += part + "\n";
                begin = end + 1;
            }
            return;
        }
        // An error box becomes one line.
        std::string line;
        // Each newline becomes one space unless the line is empty or already ends in a space, so
        // "Write failed\nat 0x1000" becomes "Write failed at 0x1000".
        for (const char c : message) {
            if (c != '\n')
                line += c;
            else if (!line.empty() && line.back() != ' ')
                line += ' ';
        }
        // Only warning boxes carry their caption in front; other non-information boxes keep their
        // text alone.
        if (icon == MessageIcon::Warning && caption && *caption)
            line = std::string(caption) + ": " + line;
        m_errorLines.push_back(line);
    }

    // CTransferObserver
    void SetStatusText(const char* text) override { m_progress.SetStatusText(text); }
    void SetTotalText(const char* text) override { m_progress.SetTotalText(text); }
    void SetCurrentText(const char* text) override { m_progress.SetCurrentText(text); }
    void SetProgressRange(uint32_t total) override { m_progress.SetProgressRange(total); }
    // Progress updates come between chunks, so this is where a watched read notices a new stop
    // signal and is asked to stop after the current chunk.
    void SetProgressPos(uint32_t position) override
    {
        m_progress.SetProgressPos(position);
        // Each new increase of the count asks for a stop and prints the notice once, then becomes
        // the new baseline.
        if (m_pWatched && CCliStopSignals::Count() != m_nStopsSeen) {
            m_nStopsSeen = CCliStopSignals::Count();
            m_pWatched->RequestStop();
            m_context.Console.ErrLine("pellaro: " + m_context.Name() + ": " + m_stopNotice);
        }
    }

    // CWorkerFrontEnd
    bool IsEntireFlashSelected() override { return m_bEntire; }
    bool IsOtherAreaSelected() override { return !m_bEntire; }
    bool IsAreaTicked(int areaRow) override
    {
        // Rows outside 0..FLASH_AREA_COUNT-1 are never ticked; with areas 0b101, rows 0 and 2 are
        // ticked and row 1 is not.
        return !m_bEntire && areaRow >= 0 && areaRow < FLASH_AREA_COUNT && (m_nAreas >> areaRow & 1u);
    }
    // The worker's end closes the progress display as well; FinishProgress does the same for the
    // command's own calls.
    void OnWorkerFinished(bool) override { m_progress.Finish(); }

    void FinishProgress() { m_progress.Finish(); }
    // Returns a copy taken under the lock, so the caller can iterate it while the worker still
    // adds boxes.
    std::vector<std::string> Messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    // Moves what the boxes said into the report: completion lines to the
    // text, error boxes to the notes shown before the error line.
    void Deliver(CliReport& report)
    {
        // The lists are emptied after moving, so a second Deliver adds nothing twice.
        std::lock_guard<std::mutex> lock(m_mutex);
        report.Text += m_infoText;
        report.Notes.insert(report.Notes.end(), m_errorLines.begin(), m_errorLines.end());
        m_infoText.clear();
        m_errorLines.clear();
    }

private:
    CliContext& m_context;
    CProgressDisplay m_progress;
    // Null whenever no read is being watched; only SetProgressPos reads it.
    CFlashProgrammer* m_pWatched = nullptr;
    std::string m_stopNotice;
    // The stop-signal count at WatchStops or at the last stop this front end requested.
    int m_nStopsSeen = 0;
    bool m_bEntire = true;
    // Bit mask of areas in kArea rows, consulted only when m_bEntire is false.
    uint8_t m_nAreas = 0;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::string m_infoText;
    std::vector<std::string> m_errorLines;
};

// Where a dump goes. A regular file is written as FILE.partial, read again and
// compared, and only then renamed to FILE; anything else (standard output, a
// pipe, a character device) is written as it is.
struct DumpTarget
{
    std::string Path;        // as named ("-": standard output)
    std::string WritePath;   // what the first read writes
    bool Direct = false;     // not a regular file: no .partial, no rename, no second read
    bool ToStdout = false;   // the data goes to standard output: messages go to standard error
};

// The front end, the programmer and the loaded image of one flash command,
// from its argument check to the end of its run.
struct CFlashRun : CCliCommandState
{
    // FrontEnd is declared before Programmer and is therefore built first; Programmer keeps a
    // reference to it, so the order of the two members must stay.
    CFlashRun(CliContext& context, ProgressMode mode)
        : FrontEnd(context, mode), Programmer(context.Session, FrontEnd)
    {
    }
    // The worker is waited for before any member is destroyed; afterwards RemoveOnExit, when still
    // set, names a file this run created and is unlinked.
    ~CFlashRun() override
    {
        Programmer.WaitForWorker();
        if (!RemoveOnExit.empty())
            ::unlink(RemoveOnExit.c_str());
    }
    // Shares the loaded image with other devices of the run only once its hash is known; an empty
    // ImageSha means nothing is offered.
    CliSharedImage LoadedImage() const override
    {
        if (ImageSha.empty())
            return CliSharedImage();
        return {&const_cast<CFlashProgrammer&>(Programmer).File(), ImageSha};
    }

    CCliFrontEnd FrontEnd;
    CFlashProgrammer Programmer;
    std::string Path;            // the image or the dump file
    // Bit mask in kArea rows; with Entire true it stays 0.
    uint8_t Areas = 0;           // burn: the areas asked for (none: entire)
    bool Entire = true;
    // Cleared as soon as the dump or backup starts writing into the file, so from then on the file
    // is kept.
    std::string RemoveOnExit;    // dump: the file it created, removed when the dump never starts
    DumpTarget Target;           // dump: where it goes, as its check found
    std::string ImageSha;        // burn, verify: SHA-256 of the image
    std::string BackupPath;      // burn --backup
    std::string BackupSha;
    // True only after the backup's second read and rename succeeded.
    bool BackupVerified = false;
};

CFlashRun& FlashRun(CliContext& c)
{
    // The cast is unchecked: c.State must hold a CFlashRun, stored by CheckBurn, CheckVerify or
    // CheckDump.
    return static_cast<CFlashRun&>(*c.State);
}

// Waits for the worker; a stop signal asks it to stop (once) and says what
// happens then.
void WaitForWorker(CFlashRun& run, CliContext& c, const std::string& stopText)
{
    // Polls every 20 ms. The first new signal asks the worker to stop and prints stopText; each
    // later one only prints that it is still finishing, so a count going 0, 1, 2 gives one stop
    // request and one wait notice.
    int seen = 0;
    while (run.Programmer.IsBusy()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int signals = CCliStopSignals::Count();
        if (signals == seen)
            continue;
        if (seen == 0) {
            run.Programmer.RequestStop();
            c.Console.ErrLine("pellaro: " + c.Name() + ": " + stopText);
        } else {
            c.Console.ErrLine("pellaro: " + c.Name() + ": still finishing, please wait");
        }
        seen = signals;
    }
    // After the busy loop the worker is joined, and only then is the progress line finished, so
    // nothing prints after it.
    run.Programmer.WaitForWorker();
    run.FrontEnd.FinishProgress();
}

// ---------------------------------------------------------------------------
// Image files

// Why the image cannot be loaded, or "" when it looks loadable.
std::string ImageFileProblem(const std::string& path)
{
    // stat follows symlinks. The checks run in order: missing, directory, empty regular file,
    // regular file larger than any chip, unreadable; a pipe passes the size checks.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "cannot read " + path + ": " + std::strerror(errno);
    if (S_ISDIR(info.st_mode))
        return path + " is a directory";
    if (S_ISREG(info.st_mode) && info.st_size == 0)
        return path + " is empty";
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > LargestFlashChipSize())
        return path + " is larger than the largest supported flash, " +
               std::to_string(LargestFlashChipSize()) + " bytes";
    // access tests read permission for files that stat could reach.
    if (::access(path.c_str(), R_OK) != 0)
        return "cannot read " + path + ": " + std::strerror(errno);
    return std::string();
}

// What an image holds, from its bytes alone (no chip known).
struct ImageFacts
{
    // All facts come from the bytes alone; coverage against the chip's own sectors is decided
    // later.
    uint32_t Size = 0;
    bool HasVersion = false;
    char Version[16] = "";
    bool HasHeader = false;
    uint32_t HeaderLength = 0;
    uint32_t BootSize = 0;
    uint64_t FirmwareLength = 0;   // header length + boot size
    // The firmware length padded to 4 KB sectors; it stays 0 when there is no header or the
    // firmware does not fit the Firmware area.
    uint32_t Padded4k = 0;
    uint32_t Padded64k = 0;
    bool Covers4k = false;         // the image holds the firmware padded to 4 KB sectors
    bool Covers64k = false;
    bool CoversPrivate = false;
    // True when the image reaches the end of the area, Start + Length.
    bool CoversCustomized = false;
};

ImageFacts ExamineImage(const uint8_t* image, uint32_t length)
{
    ImageFacts f;
    f.Size = length;
    // Version and header are read separately, so an image can have one without the other.
    f.HasVersion = FormatImageVersion(image, length, f.Version, sizeof f.Version) != 0;
    f.HasHeader = ReadFirmwareHeader(image, length, &f.HeaderLength, &f.BootSize) != 0;
    if (f.HasHeader) {
        // The sum is formed in 64 bits, so a large header length plus boot size cannot wrap
        // around.
        f.FirmwareLength = static_cast<uint64_t>(f.HeaderLength) + f.BootSize;
        const uint32_t area = g_flashAreas[kAreaFirmware].Length;
        // Padding is only computed for a firmware of 1 byte up to the area's length; otherwise the
        // padded sizes and both Covers flags stay 0 and false.
        if (f.FirmwareLength > 0 && f.FirmwareLength <= area) {
            const uint32_t firmware = static_cast<uint32_t>(f.FirmwareLength);
            PadToSectors(firmware, 4096, &f.Padded4k);
            PadToSectors(firmware, 65536, &f.Padded64k);
            // Coverage needs the padded length to fit the area and to end inside the image counted
            // from FIRMWARE_AREA_START.
            f.Covers4k = f.Padded4k <= area && FIRMWARE_AREA_START + f.Padded4k <= length;
            f.Covers64k = f.Padded64k <= area && FIRMWARE_AREA_START + f.Padded64k <= length;
        }
    }
    const FlashArea& privateArea = g_flashAreas[kAreaPrivate];
    const FlashArea& customized = g_flashAreas[kAreaCustomized];
    // For example, an image whose length equals the Private area's Start + Length covers it
    // exactly; one byte shorter does not.
    f.CoversPrivate = length >= privateArea.Start + privateArea.Length;
    f.CoversCustomized = length >= customized.Start + customized.Length;
    return f;
}

// Why the image cannot serve the areas asked for, from its bytes alone, or "".
// (The padding to the chip's sectors is checked once the chip is known.)
std::string AreaProblem(const std::string& path, const ImageFacts& f, bool entire, uint8_t areas)
{
    // An entire-flash burn or verify writes the image from 0 whatever it holds, so no area check
    // applies here.
    if (entire)
        return std::string();
    // The firmware checks run in order: a header must exist, its length must be 1 up to the area's
    // length, and the image must hold FIRMWARE_AREA_START + that length bytes.
    if (areas & (1u << kAreaFirmware)) {
        if (!f.HasHeader)
            return path + " (" + std::to_string(f.Size) + " bytes) is too short for the firmware header (" +
                   Hex(FIRMWARE_BOOT_SIZE_OFFSET + 4) + " bytes)";
        if (f.FirmwareLength == 0 || f.FirmwareLength > g_flashAreas[kAreaFirmware].Length)
            return "the firmware header of " + path + " gives a firmware length of " +
                   Hex(f.FirmwareLength) + " bytes; the Firmware area holds 1 to " +
                   Hex(g_flashAreas[kAreaFirmware].Length);
        if (FIRMWARE_AREA_START + f.FirmwareLength > f.Size)
            return path + " ends at " + Hex(f.Size) + "; its firmware runs to " +
                   Hex(FIRMWARE_AREA_START + f.FirmwareLength);
    }
    // Rows from the Private area on are checked against their end offsets, and the first area the
    // image does not reach decides the message.
    for (int row = kAreaPrivate; row < FLASH_AREA_COUNT; ++row) {
        const FlashArea& area = g_flashAreas[row];
        if ((areas & (1u << row)) && f.Size < area.Start + area.Length)
            return path + " ends at " + Hex(f.Size) + "; the " + kAreaNames[row] + " needs " +
                   Hex(area.Start + area.Length) + " bytes";
    }
    return std::string();
}

// ---------------------------------------------------------------------------
// The device side shared by burn, verify and dump

// Why the device's reports cannot carry the flash transfers asked for, or "".
std::string FlashReportProblem(const CDeviceSession& session, bool flagBlock)
{
    // A chunk size of 0 means the device offers no flash data report at all.
    const uint32_t chunk = session.FlashChunkSize();
    const uint32_t inputSlot = SlotLength(session.Device(), 0, 0);
    if (chunk == 0)
        return "the device has no flash data report";
    // Read data arrives as chunk-sized input, so both the input slot and the device's input buffer
    // must hold a whole chunk.
    if (inputSlot < chunk || session.Device().InputReportBufLength < chunk)
        return "the device's flash input report (" + std::to_string(inputSlot) +
               " bytes) is shorter than its output data (" + std::to_string(chunk) + " bytes)";
    // A Firmware burn writes the flag block in one report, so the chunk must be at least
    // FLAG_BLOCK_LENGTH.
    if (flagBlock && chunk < FLAG_BLOCK_LENGTH)
        return "the device's flash data reports carry " + std::to_string(chunk) +
               " bytes; the flag block needs " + std::to_string(FLAG_BLOCK_LENGTH);
    return std::string();
}

// Checks the opened device's reports and identifies the chip, as Get ID
// does. Returns CLI_EXIT_OK or the status of the failure it recorded.
int PrepareFlash(CliContext& c, CFlashRun& run, bool flagBlock)
{
    // The report sizes are checked before the chip is even asked, so a device that cannot carry
    // the transfers is refused with nothing sent.
    const std::string problem = FlashReportProblem(c.Session, flagBlock);
    if (!problem.empty())
        return c.Fail(FailureKind::DoesNotFit, problem + "; nothing was done");
    FlashIdTexts texts{};
    if (run.Programmer.GetId(&texts) != GetIdResult::Identified) {
        const int status = c.Fail(run.Programmer.LastFailure(), "flash identification");
        c.Report.Message += " Nothing was done.";
        return status;
    }
    c.LogLine(std::string("chip: ") + texts.DeviceName + ", row " + texts.DeviceId + ", " + texts.TotalSize);
    // A chip identified by its row but without a known size has no geometry to work with, so the
    // command stops before reading or writing.
    if (run.Programmer.m_nFlashSize == 0)
        return c.Fail(FailureKind::Refused, std::string("the flash chip ") + texts.DeviceName +
                                                " (row " + std::to_string(run.Programmer.m_nFlashChipIndex) +
                                                ") has no known geometry; nothing was done");
    return CLI_EXIT_OK;
}

// Loads the image as the burn file; a usage failure (exit 2) with the reason otherwise.
int LoadImage(CliContext& c, CFlashRun& run, ImageFacts& facts)
{
    // File problems come first and are usage failures, exit 2, before any loading.
    const std::string problem = ImageFileProblem(run.Path);
    if (!problem.empty())
        return c.Fail(FailureKind::Usage, problem);
    char version[16] = "";
    // Set when another device of the same run already loaded this image, so all devices use one
    // copy and one hash.
    if (c.SharedImage.File) {
        // Another device of the run loaded it: the same bytes, not a second copy.
        if (!run.Programmer.ShareBurnFile(*c.SharedImage.File))
            return c.Fail(run.Programmer.LastFailure());
    } else if (!run.Programmer.ChooseBurnFile(run.Path.c_str(), version, sizeof version)) {
        // A failure to load is passed on as a usage exit with the programmer's own reason.
        return c.Fail(run.Programmer.LastFailure(), "", CLI_EXIT_USAGE);
    }
    const CFlashFile& file = run.Programmer.File();
    if (file.m_nImageLength == 0)
        return c.Fail(FailureKind::Usage, run.Path + " is empty");
    facts = ExamineImage(file.m_pImage.get(), file.m_nImageLength);
    char sha[kSha256TextSize] = "";
    // If hashing fails, ImageSha stays empty and LoadedImage then offers nothing to share with
    // other devices.
    if (c.SharedImage.File)
        run.ImageSha = c.SharedImage.Sha;
    else if (Sha256Bytes(file.m_pImage.get(), file.m_nImageLength, sha))
        run.ImageSha = sha;
    c.LogLine("image: " + run.Path + ", " + std::to_string(file.m_nImageLength) + " bytes, sha256 " +
              run.ImageSha);
    return CLI_EXIT_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// get-id and the chip line of info

int RunGetId(CliContext& c)
{
    // A bare front end with progress off: Get ID only asks the chip and shows nothing while it
    // runs.
    CCliFrontEnd frontEnd(c, ProgressMode::Off);
    CFlashProgrammer programmer(c.Session, frontEnd);
    FlashIdTexts t{};
    if (programmer.GetId(&t) != GetIdResult::Identified)
        return c.Fail(programmer.LastFailure());

    const FlashGeometry& g = programmer.m_flashGeometry;
    c.Report.Json.BeginObject()
        .Field("device_id", programmer.m_nFlashChipIndex)
        .Field("device_name", t.DeviceName)
        .Field("page_size", static_cast<uint32_t>(g.PageSize))
        .Field("sector_size", g.SectorSize)
        .Field("total_blocks", static_cast<uint32_t>(g.TotalBlocks))
        .Field("pages_per_sector", g.PageSize ? g.SectorSize / g.PageSize : 0u)
        .Field("sectors_per_block", static_cast<uint32_t>(g.SectorsPerBlock))
        .Field("total_size", programmer.m_nFlashSize)
        .EndObject();
    const std::pair<const char*, const char*> fields[] = {
        {"Device Name", t.DeviceName},       {"Page Size", t.PageSize},
        {"Sector Size", t.SectorSize},       {"Total Block", t.TotalBlock},
        {"Device ID", t.DeviceId},           {"Pages per Sector", t.PagesPerSector},
        {"Sectors per block", t.SectorsPerBlock}, {"Total Size", t.TotalSize},
    };
    std::string text;
    for (const auto& field : fields) {
        char line[128];
        // The label with its colon is padded to 18 columns: "Device Name:" is followed by six
        // spaces, then the value.
        std::snprintf(line, sizeof line, "%-18s %s\n", (std::string(field.first) + ":").c_str(),
                      field.second);
        text += line;
    }
    c.Report.Text = text;
    c.Report.Summary = std::string(t.DeviceName) + " (row " + t.DeviceId + ", " + t.TotalSize + ")";
    return CLI_EXIT_OK;
}

// Used for info's chip line. On failure it writes JSON null, so the caller's open key still gets a
// value, and returns false with the failure.
bool DescribeFlashChip(CliContext& c, std::string& line, CJsonWriter& json, FailureRecord& failure)
{
    CCliFrontEnd frontEnd(c, ProgressMode::Off);
    CFlashProgrammer programmer(c.Session, frontEnd);
    FlashIdTexts t{};
    if (programmer.GetId(&t) != GetIdResult::Identified) {
        failure = programmer.LastFailure();
        json.Null();
        return false;
    }
    line = std::string(t.DeviceName) + " (row " + t.DeviceId + ", " + t.TotalSize + ")";
    json.BeginObject()
        .Field("row", programmer.m_nFlashChipIndex)
        .Field("name", t.DeviceName)
        .Field("total_size", programmer.m_nFlashSize)
        .EndObject();
    return true;
}

// ---------------------------------------------------------------------------
// burn

namespace {

// "0x00123456~0x00123458, ... and 12 more ranges"
std::string DifferenceList(const FlashCompareResult& result)
{
    std::string text;
    // At most kKeptRanges ranges are listed; with 7 ranges found and 5 kept, five are shown and
    // then " and 2 more ranges".
    const uint32_t shown = std::min(result.RangeCount, FlashCompareResult::kKeptRanges);
    for (uint32_t i = 0; i < shown; ++i)
        text += (i ? ", " : "") + Hex(result.Ranges[i].Start, 8) + "~" + Hex(result.Ranges[i].End, 8);
    if (result.RangeCount > shown)
        text += " and " + std::to_string(result.RangeCount - shown) + " more range" +
                (result.RangeCount - shown == 1 ? "" : "s");
    return text;
}

// Writes into the object the caller has open: the kept ranges as an array, then the total range
// count and the differing bytes.
void DifferencesJson(CJsonWriter& json, const FlashCompareResult& result)
{
    json.Key("differences").BeginArray();
    const uint32_t shown = std::min(result.RangeCount, FlashCompareResult::kKeptRanges);
    for (uint32_t i = 0; i < shown; ++i)
        json.BeginObject()
            .Field("start", result.Ranges[i].Start)
            .Field("end", result.Ranges[i].End)
            .EndObject();
    json.EndArray()
        .Field("difference_count", result.RangeCount)
        .Field("differing_bytes", result.DifferingBytes);
}

} // namespace

namespace {


// Device and inode identify the file, whatever path reached it.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Checks the target before the device is touched. CLI_EXIT_OK or the status of the failure.
int CheckDumpTarget(CliContext& c, const std::string& path, bool force, DumpTarget& target,
                    std::string& createdPartial)
{
    // Every return below leaves a consistent target; earlier values never survive.
    target = DumpTarget();
    target.Path = path;
    struct stat out {};
    const bool haveStdout = ::fstat(STDOUT_FILENO, &out) == 0;
    // Standard output is written in place, so it needs no partial, no rename and no second read.
    if (path == "-") {
        target.Direct = true;
        target.ToStdout = true;
        target.WritePath = "/dev/stdout";
        return CLI_EXIT_OK;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        // A directory is a File failure, not a usage failure.
        if (S_ISDIR(info.st_mode))
            return c.Fail(FailureKind::File, path + " is a directory");
        // A non-regular target is written directly; ToStdout is set when it is the same file as
        // standard output.
        if (!S_ISREG(info.st_mode)) {
            target.Direct = true;
            target.WritePath = path;
            target.ToStdout = haveStdout && SameFile(info, out);
            return CLI_EXIT_OK;
        }
        // An existing regular file needs --force, and it is refused before any partial exists.
        if (!force)
            return c.Usage(path + " exists; give --force to replace it");
    }
    // FILE.partial is this run's own (another run dumping into FILE at the
    // same time takes FILE.partial-2): each rename puts one whole dump in place.
    const int fd = CreateUniqueFile(path + ".partial", target.WritePath);
    // errno is read for both the failure kind and the text; no partial exists to clean up.
    if (fd < 0)
        return c.Fail(errno == ENOSPC ? FailureKind::DiskFull : FailureKind::File,
                      "cannot create " + path + ".partial: " + std::strerror(errno));
    ::close(fd);
    // The caller keeps this path; it is removed if the dump or backup never starts.
    createdPartial = target.WritePath;   // removed again when nothing is read into it

    // Writing into the file the simulated flash lives in would destroy what is read.
    struct stat flash {};
    // The target is stat'ed again because at the first stat it may not have existed; a usage
    // failure here leaves createdPartial set for cleanup.
    if (c.Global.Sim.Enabled && !c.Global.Sim.FlashFile.empty() &&
        ::stat(c.Global.Sim.FlashFile.c_str(), &flash) == 0 && ::stat(path.c_str(), &info) == 0 &&
        SameFile(flash, info))
        return c.Usage(path + " is the simulated flash itself; dump into another file");
    return CLI_EXIT_OK;
}

// The second read of a dump: the flash read again and compared with the file.
// Then the file takes its name. CLI_EXIT_OK, or the status of the failure.
int VerifyAndRename(CliContext& c, CFlashRun& run, const DumpTarget& target, uint32_t total,
                    const char* what, bool verify, std::string& verifiedText)
{
    if (verify) {
        // Read-only here: the second read only compares with the file.
        const int fd = ::open(target.WritePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return c.Fail(FailureKind::File, "cannot read " + target.WritePath + " back: " +
                                                 std::strerror(errno) + "; " + target.Path +
                                                 " was not changed");
        CExpectedFile expected(fd);
        FlashCompareResult result;
        // Only signals arriving after this point stop the compare, and only between chunks.
        run.FrontEnd.WatchStops(&run.Programmer,
                                std::string("stop requested: the verifying read stops after the chunk "
                                            "under way; ") + target.Path + " is not changed");
        const int read = run.Programmer.CompareFlash(ACCESS_MODE_ENTIRE, 0, total, expected, result);
        run.FrontEnd.UnwatchStops();
        ::close(fd);
        // The partial keeps the first read and the target is left unchanged.
        if (!read) {
            const int status = c.Fail(run.Programmer.LastFailure(), std::string("the verifying read of the ") + what);
            c.Report.Message += " " + target.Path + " was not changed; " + target.WritePath +
                                " holds the first read, not verified.";
            return status;
        }
        // The failure record carries the first differing range, and the message lists the kept
        // ranges.
        if (!result.Equal()) {
            FailureRecord failure;
            SetFailure(failure, FailureKind::Differs, "verifying read");
            failure.HasRange = true;
            failure.RangeStart = result.Ranges[0].Start;
            failure.RangeEnd = result.Ranges[0].End;
            return c.Fail(FailureKind::Differs,
                          std::string("the second read of the flash differs from the first in ") +
                              std::to_string(result.RangeCount) + " range" +
                              (result.RangeCount == 1 ? "" : "s") + " (" +
                              DifferenceList(result) + "): the device does not read back reliably. " +
                              target.Path + " was not changed; " + target.WritePath +
                              " holds the first read.",
                          -1, &failure);
        }
        verifiedText = "verified by a second read";
    } else {
        verifiedText = "not verified (--no-verify)";
    }
    // The partial lives in the target's own directory, so the rename replaces the target in one
    // step.
    if (::rename(target.WritePath.c_str(), target.Path.c_str()) != 0)
        return c.Fail(FailureKind::File, "cannot rename " + target.WritePath + " to " + target.Path +
                                             ": " + std::strerror(errno));
    // The new name reaches the disk with the data.
    std::string folder = target.Path;
    const size_t slash = folder.rfind('/');
    // "out/a.bin" gives "out", "a.bin" gives ".", and "/a.bin" gives "/".
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An unopenable directory only skips the sync; the renamed file stays in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return CLI_EXIT_OK;
}

} // namespace

namespace {

// burn --backup FILE: the whole flash into FILE, verified, before anything is
// written. CLI_EXIT_OK, or the status of the failure (then nothing was written).
int BackUpFlash(CliContext& c, CFlashRun& run, const std::string& backupPartial)
{
    // A local target that is not Direct, so VerifyAndRename reads back and renames as for a dump.
    DumpTarget target;
    target.Path = run.BackupPath;
    target.WritePath = backupPartial;
    // The backup always covers the whole chip, whatever areas the burn asked for.
    const uint32_t total = run.Programmer.m_nFlashSize;
    CFlashFile file;
    // CheckBurn already created this partial; the backup writes into it.
    if (!file.CreateDumpFile(backupPartial.c_str()))
        return c.Fail(file.LastFailure(), "backup");
    run.FrontEnd.WatchStops(&run.Programmer,
                            "stop requested: the backup stops after the chunk under way; nothing is "
                            "written to the flash");
    // Runs on the command's thread; the watch above is what lets a stop signal end it between
    // chunks.
    const int read = run.Programmer.ReadFlash(ACCESS_MODE_ENTIRE, 0, total, file);
    run.FrontEnd.UnwatchStops();
    // The byte count is taken before closing so that the failure message can say how much the
    // partial holds.
    const uint64_t written = file.BytesWritten();
    file.CloseFlashFile();
    // The partial is kept, since RunBurn cleared RemoveOnExit, and the burn never starts.
    if (!read) {
        const int status = c.Fail(run.Programmer.LastFailure(), "backup");
        c.Report.Message += " " + backupPartial + " holds the first " + std::to_string(written) + " of " +
                            std::to_string(total) + " bytes. Nothing was written to the flash.";
        return status;
    }
    std::string verified;
    // The backup is always verified; --no-verify plays no part here.
    const int status = VerifyAndRename(c, run, target, total, "backup", true, verified);
    if (status != CLI_EXIT_OK) {
        c.Report.Message += " Nothing was written to the flash.";
        return status;
    }
    char sha[kSha256TextSize] = "";
    // Hashed after the rename, so the hash names what now sits at BackupPath.
    Sha256File(target.Path.c_str(), sha);
    run.BackupSha = sha;
    run.BackupVerified = true;
    return CLI_EXIT_OK;
}

} // namespace

int CheckBurn(CliContext& c)
{
    // Each area flag sets its row's bit; no flag at all means the entire flash.
    uint8_t areas = 0;
    if (c.Args.Has("--firmware"))
        areas |= 1u << kAreaFirmware;
    if (c.Args.Has("--private"))
        areas |= 1u << kAreaPrivate;
    if (c.Args.Has("--customized"))
        areas |= 1u << kAreaCustomized;
    const bool entire = areas == 0;
    // --entire on its own is the same as giving no area flag.
    if (c.Args.Has("--entire") && !entire)
        return c.Usage("--entire cannot be combined with --firmware, --private or --customized");

    // Stored in c.State before any check can fail, so the run's destructor cleans up whatever a
    // later step created.
    auto run = std::make_unique<CFlashRun>(c, c.Progress());
    run->Path = c.Args.Args[0];
    run->Areas = areas;
    run->Entire = entire;
    if (entire)
        run->FrontEnd.SelectEntire();
    else
        run->FrontEnd.SelectAreas(areas);
    CFlashRun& r = *run;
    c.State = std::move(run);

    r.Programmer.m_bVerifyAreas = c.Args.Has("--verify-areas");
    // --force only replaces an existing backup file, so it is refused without --backup.
    if (c.Args.Has("--force") && !c.Args.Has("--backup"))
        return c.Usage("--force goes with --backup FILE");

    ImageFacts facts;
    int status = LoadImage(c, r, facts);
    if (status != CLI_EXIT_OK)
        return status;
    // Checked from the image bytes now; whether the image fits the chip is decided once the chip
    // is known.
    const std::string problem = AreaProblem(r.Path, facts, entire, areas);
    if (!problem.empty())
        return c.Fail(FailureKind::Usage, problem + "; nothing was written");
    // The backup target is checked before the device is opened, so a bad path fails with nothing
    // read or written.
    if (c.Args.Has("--backup")) {
        r.BackupPath = c.Args.Value("--backup");
        DumpTarget target;
        std::string partial;
        status = CheckDumpTarget(c, r.BackupPath, c.Args.Has("--force"), target, partial);
        if (status != CLI_EXIT_OK)
            return status;
        // A non-regular target returns from CheckDumpTarget before any partial is created, so
        // nothing needs removing here.
        if (target.Direct)
            return c.Usage("the backup must go to a regular file, which is read back to verify it");
        // The partial is removed when the run ends unless the backup starts writing into it.
        r.RemoveOnExit = partial;
    }
    return CLI_EXIT_OK;
}

namespace {

// "the entire flash", "the Firmware area and the Private area", ...
std::string JoinNames(const std::vector<std::string>& names)
{
    // {"Firmware area", "Private area", "Customized area"} gives "the Firmware area, the Private
    // area and the Customized area"; one name gives "the Firmware area"; none gives "".
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i ? (i + 1 == names.size() ? " and the " : ", the ") : "the ") + names[i];
    return text;
}

} // namespace

int RunBurn(CliContext& c)
{
    CFlashRun& run = FlashRun(c);
    const uint8_t areas = run.Areas;
    const bool entire = run.Entire;
    // The flag block is needed only when the Firmware area is written.
    int status = PrepareFlash(c, run, (areas & (1u << kAreaFirmware)) != 0);
    if (status != CLI_EXIT_OK)
        return status;

    BurnOutcome outcome;
    {
        CCliStopSignals signals;
        // The backup runs inside the same stop-signal scope as the burn, so a signal during it is
        // still counted afterwards.
        if (!run.BackupPath.empty()) {
            const std::string partial = run.RemoveOnExit;
            run.RemoveOnExit.clear();   // what the backup read is kept, whatever happens
            status = BackUpFlash(c, run, partial);
            if (status != CLI_EXIT_OK)
                return status;
            // A stop signal counted during the backup ends the command before the burn starts,
            // with the backup kept.
            if (CCliStopSignals::Count() != 0)
                return c.Fail(FailureKind::Stopped, "stopped on request after the backup into " +
                                                        run.BackupPath + "; nothing was written");
        }
        switch (run.Programmer.StartBurn()) {
        case StartResult::Started:
            break;
        // Reported as a usage exit, because the image, not the device, is at fault.
        case StartResult::BadImage: {
            // The image does not fit the chip: the programmer's box says how,
            // and so does the error line.
            const FailureRecord failure = run.Programmer.LastBurn().Failure;
            return c.Fail(failure.Kind, std::string(failure.Detail) + " Nothing was written.",
                          CLI_EXIT_USAGE, &failure);
        }
        // Any other refusal: the programmer's boxes are delivered as notes before the error line.
        case StartResult::NoFile:
        case StartResult::NotIdentified:
        case StartResult::Busy:
        case StartResult::ThreadFailed:
            run.FrontEnd.Deliver(c.Report);
            return c.Fail(FailureKind::Refused, "the burn could not start; nothing was written");
        }
        // The stop text warns that the range being written is completed before stopping.
        WaitForWorker(run, c,
                      "stop requested: the range under way is finished first (a range cut short "
                      "would leave the flash half written), then the burn stops");
        outcome = run.Programmer.LastBurn();
    }
    // Delivered once the worker has ended, so no box can arrive after the report is built.
    run.FrontEnd.Deliver(c.Report);

    // What was asked and what was achieved, area by area.
    struct Range
    {
        const char* Key;
        const char* Name;
        AreaState State;
        bool Updated;   // counts as updated (see BurnOutcome)
    };
    std::vector<Range> ranges;
    // The entire range comes first, then one range per asked area in row order.
    if (entire)
        ranges.push_back({"entire", "entire flash", outcome.Entire, outcome.EntireVerified});
    for (int row = 0; row < FLASH_AREA_COUNT; ++row) {
        if (areas & (1u << row))
            ranges.push_back({kAreaKeys[row], kAreaNames[row], outcome.Areas[row],
                              (outcome.UpdatedAreas >> row & 1u) != 0});
    }
    // Any state other than Verified or Written is shown as "not-written".
    const auto stateKey = [](AreaState state) {
        return state == AreaState::Verified  ? "verified"
               : state == AreaState::Written ? "written"
                                             : "not-written";
    };
    // updatedKeys comes from the outcome alone, while missing and missingKeys list only asked
    // areas that did not end updated.
    std::vector<std::string> missing, missingKeys, updatedKeys;
    if (outcome.EntireVerified)
        updatedKeys.push_back("entire");
    for (int row = 0; row < FLASH_AREA_COUNT; ++row) {
        if (outcome.UpdatedAreas & (1u << row)) {
            updatedKeys.push_back(kAreaKeys[row]);
        } else if (areas & (1u << row)) {
            missing.push_back(kAreaNames[row]);
            missingKeys.push_back(kAreaKeys[row]);
        }
    }
    // The entire range is put first in the missing lists so it leads the JSON.
    if (entire && !outcome.EntireVerified) {
        missing.insert(missing.begin(), "entire flash");
        missingKeys.insert(missingKeys.begin(), "entire");
    }
    // The programmer's own success is not enough: every asked range must also count as updated.
    const bool succeeded = outcome.Succeeded() && missing.empty();
    const uint32_t chipSize = run.Programmer.m_nFlashSize;

    // The text: one line per range, what the flash holds now.
    std::string text;
    for (const Range& range : ranges) {
        std::string line = Capitalized(range.Name) + ": ";
        if (range.State == AreaState::Verified)
            line += "written and verified";
        else if (range.State == AreaState::Written)
            line += std::string("written, not verified") +
                    (outcome.Stopped ? " (stopped before the compare; run 'pellaro verify')"
                                     : " (run 'pellaro verify', or burn with --verify-areas)");
        else
            line += "not written";
        // A partial entire write is spelled out: EntireLength 0x80000 on a 0x100000-byte chip
        // gives "0x00000000~0x00080000 of the 0x100000-byte chip, the rest keeps its old content".
        if (std::strcmp(range.Key, "entire") == 0 && range.State != AreaState::NotWritten &&
            outcome.EntireLength < chipSize)
            line += "; " + Hex(0, 8) + "~" + Hex(outcome.EntireLength, 8) + " of the " +
                    Hex(chipSize) + "-byte chip, the rest keeps its old content";
        text += line + "\n";
    }
    // The flag line appears only for Firmware burns, and only when the flag was set or a problem
    // was recorded.
    if (areas & (1u << kAreaFirmware)) {
        if (outcome.FlagSet)
            text += "Firmware flag at 0x00070000: set\n";
        else if (outcome.FlagProblem[0])
            text += std::string("Firmware flag at 0x00070000: ") + outcome.FlagProblem + "\n";
    }
    // The backup line appears only when its second read succeeded.
    if (!run.BackupPath.empty() && run.BackupVerified)
        text += "Backup: " + run.BackupPath + ", verified by a second read, SHA-256 " + run.BackupSha + "\n";
    text += "Image SHA-256: " + run.ImageSha + "\n";
    c.Report.Text += text;

    CJsonWriter& json = c.Report.Json;
    json.BeginObject()
        .Field("image", run.Path)
        .Field("image_sha256", run.ImageSha)
        .Field("chip", run.Programmer.ChipName())
        .Field("succeeded", succeeded);
    json.Field("stopped", outcome.Stopped).Field("compare_failed", outcome.CompareFailed);
    json.Field("write_failed", outcome.WriteFailed).Key("updated").BeginArray();
    for (const std::string& key : updatedKeys)
        json.String(key);
    json.EndArray().Key("not_updated").BeginArray();
    for (const std::string& key : missingKeys)
        json.String(key);
    json.EndArray().Key("areas").BeginArray();
    for (const Range& range : ranges) {
        json.BeginObject().Field("area", range.Key).Field("state", stateKey(range.State));
        // Only the entire range reports its written extent and the chip size.
        if (std::strcmp(range.Key, "entire") == 0)
            json.Field("written_start", 0u).Field("written_end", outcome.EntireLength).Field("chip_size", chipSize);
        json.EndObject();
    }
    json.EndArray();
    if (areas & (1u << kAreaFirmware)) {
        json.Field("flag_set", outcome.FlagSet).Key("flag_problem");
        outcome.FlagProblem[0] ? json.String(outcome.FlagProblem) : json.Null();
    }
    // Any failed or stopped backup returned earlier, so reaching here with a BackupPath means the
    // backup was verified and hashed.
    if (!run.BackupPath.empty())
        json.Key("backup").BeginObject().Field("file", run.BackupPath).Field("sha256", run.BackupSha).EndObject();
    json.Key("messages").BeginArray();
    for (const std::string& message : run.FrontEnd.Messages())
        json.String(message);
    json.EndArray().EndObject();
    c.Report.PartialResult = true;
    if (succeeded)
        return CLI_EXIT_OK;

    // A burn that ended without a recorded failure still gets a Refused record for its sentence
    // and exit status.
    FailureRecord failure = outcome.Failure;
    if (!failure.Failed())
        SetFailure(failure, FailureKind::Refused, "burn", 0, "the burn ended early");
    // What each range asked for that did not end updated now holds.
    std::vector<std::string> notWritten, unverified, unsound;
    // Each range that did not end updated is sorted by what it holds: not written, written but not
    // compared, or any other state, such as verified after a refused report.
    for (const Range& range : ranges) {
        if (range.Updated)
            continue;
        (range.State == AreaState::NotWritten ? notWritten
         : range.State == AreaState::Written  ? unverified
                                              : unsound)
            .push_back(range.Name);
    }
    std::string tail;
    // Each non-empty group adds one clause, joined by "; ", with singular or plural wording by the
    // number of names.
    const auto add = [&](const std::vector<std::string>& names, const char* one, const char* many) {
        if (names.empty())
            return;
        tail += (tail.empty() ? "" : "; ") + JoinNames(names) + (names.size() == 1 ? one : many);
    };
    add(notWritten, " was not written", " were not written");
    add(unverified, " was written but not verified", " were written but not verified");
    // A refused data report whose range then compared equal: the flash holds
    // the image, but the link or the device is not sound.
    add(unsound,
        " compared equal to the image after a data report was refused, so the link or the device "
        "is not sound",
        " compared equal to the image after data reports were refused, so the link or the device "
        "is not sound");
    if (tail.empty())
        tail = "the burn did not complete";
    char sentence[kFailureDetailSize + 128];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    // For example: "The Private area was not written; the Customized area was written but not
    // verified." follows the failure sentence.
    return c.Fail(failure.Kind, std::string(sentence) + " " + Capitalized(tail) + ".", -1, &failure);
}

// ---------------------------------------------------------------------------
// verify

int CheckVerify(CliContext& c)
{
    // --firmware limits the compare to the Firmware area; without it the entire image is compared.
    const bool firmware = c.Args.Has("--firmware");
    if (firmware && c.Args.Has("--entire"))
        return c.Usage("--entire and --firmware exclude each other");
    auto run = std::make_unique<CFlashRun>(c, c.Progress());
    run->Path = c.Args.Args[0];
    run->Entire = !firmware;
    // The mask is given to AreaProblem, so a firmware verify needs a readable header like a
    // firmware burn.
    run->Areas = firmware ? 1u << kAreaFirmware : 0u;
    CFlashRun& r = *run;
    c.State = std::move(run);
    ImageFacts facts;
    const int status = LoadImage(c, r, facts);
    if (status != CLI_EXIT_OK)
        return status;
    const std::string problem = AreaProblem(r.Path, facts, r.Entire, r.Areas);
    if (!problem.empty())
        return c.Fail(FailureKind::Usage, problem);
    return CLI_EXIT_OK;
}

int RunVerify(CliContext& c)
{
    CFlashRun& run = FlashRun(c);
    // A verify only reads and compares, so no flag block is needed.
    int status = PrepareFlash(c, run, false);
    if (status != CLI_EXIT_OK)
        return status;
    const bool firmware = !run.Entire;
    FlashCompareResult compared;
    bool flagOnly = false;
    // Verify returns its result directly on this thread, so there is no worker to wait for;
    // flagOnly reports that only the flag byte differed.
    const int equal = run.Programmer.Verify(!firmware, &compared, &flagOnly);
    run.FrontEnd.FinishProgress();
    run.FrontEnd.Deliver(c.Report);
    const FailureRecord failure = run.Programmer.LastFailure();
    const std::string what = firmware ? "the Firmware area" : "the entire image";
    // Only a Differs failure counts as a mismatch; any other failure means the compare did not
    // finish.
    const bool differs = !equal && failure.Kind == FailureKind::Differs;

    CJsonWriter& json = c.Report.Json;
    json.BeginObject()
        .Field("image", run.Path)
        .Field("chip", run.Programmer.ChipName())
        .Field("area", firmware ? "firmware" : "entire")
        .Field("equal", equal != 0)
        .Field("flag_only", flagOnly);
    if (differs)
        json.Field("mismatch_start", failure.RangeStart).Field("mismatch_end", failure.RangeEnd);
    // The differences array is written for an equal result as well, where it holds at most the
    // flag byte, and for a mismatch.
    if (equal || differs)
        DifferencesJson(json, compared);
    json.EndObject();
    c.Report.PartialResult = true;
    if (equal) {
        c.Report.Text += "The flash matches " + run.Path + " (" + what + ").\n";
        c.Report.Summary = "the flash matches " + run.Path + " (" + what + ")";
        if (flagOnly)
            c.Report.Text += "Only the flag byte at 0x00070000 differs: a Firmware burn set it after "
                             "its compare.\n";
        return CLI_EXIT_OK;
    }
    if (differs) {
        // The range count is left out for a single range: "in 3 bytes" versus "in 2 ranges, 5
        // bytes".
        const std::string count = compared.RangeCount == 1
                                      ? std::string()
                                      : std::to_string(compared.RangeCount) + " ranges, ";
        return c.Fail(FailureKind::Differs,
                      "the flash differs from " + run.Path + " in " + count +
                          std::to_string(compared.DifferingBytes) + " byte" +
                          (compared.DifferingBytes == 1 ? "" : "s") + " (" + what +
                          "): " + DifferenceList(compared),
                      -1, &failure);
    }
    // An image that does not fit the chip is a usage exit; the notes are dropped because the error
    // line carries the same reason.
    if (failure.Kind == FailureKind::DoesNotFit && std::strcmp(failure.Step, "verify") == 0) {
        // The image does not fit the chip: the programmer's box said how.
        c.Report.Notes.clear();
        c.Report.PartialResult = false;
        return c.Fail(failure.Kind, failure.Detail, CLI_EXIT_USAGE, &failure);
    }
    char sentence[kFailureDetailSize + 128];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    // A failure with no recorded kind is reported as Refused.
    return c.Fail(failure.Failed() ? failure.Kind : FailureKind::Refused,
                  std::string(sentence) + " " + Capitalized(what) + " was not verified.", -1, &failure);
}

// ---------------------------------------------------------------------------
// dump, and the backup of burn --backup

int CheckDump(CliContext& c)
{
    // Stored in c.State before the target is checked, so the run's destructor removes a created
    // partial on any failure.
    auto run = std::make_unique<CFlashRun>(c, c.Progress());
    run->Path = c.Args.Args[0];
    CFlashRun& r = *run;
    c.State = std::move(run);
    const int status = CheckDumpTarget(c, r.Path, c.Args.Has("--force"), r.Target, r.RemoveOnExit);
    // Dumping to standard output moves the report to standard error.
    c.Report.OutputToErr = r.Target.ToStdout;
    return status;
}

int RunDump(CliContext& c)
{
    // c.State must hold the CFlashRun that CheckDump stored.
    CFlashRun& run = FlashRun(c);
    // The target was checked (and its .partial created) before the device was opened.
    const DumpTarget& target = run.Target;
    int status = PrepareFlash(c, run, false);
    if (status != CLI_EXIT_OK)
        return status;
    // The programmer opens the partial, or the direct target, as its dump file.
    if (!run.Programmer.ChooseDumpFile(target.WritePath.c_str()))
        return c.Fail(run.Programmer.LastFailure());

    DumpOutcome outcome;
    {
        CCliStopSignals signals;
        // On a failed start the partial is still in RemoveOnExit and is removed with the run
        // state.
        if (run.Programmer.StartDump() != StartResult::Started) {
            run.Programmer.File().CloseFlashFile();
            run.FrontEnd.Deliver(c.Report);
            return c.Fail(FailureKind::Refused, "the dump could not start; nothing was read");
        }
        // From here on the partial holds read data and is kept.
        run.RemoveOnExit.clear();
        WaitForWorker(run, c,
                      "stop requested: the dump stops after the chunk under way and keeps what it "
                      "has read in " + target.WritePath);
        outcome = run.Programmer.LastDump();
    }
    run.FrontEnd.Deliver(c.Report);
    // Every byte of the chip must be in the file.
    const bool complete = outcome.Succeeded && outcome.BytesWritten == outcome.Total;
    const bool verify = !target.Direct && !c.Args.Has("--no-verify");
    std::string verified = target.Direct ? "not verified (the target cannot be read back)" : "";
    if (complete && !target.Direct) {
        CCliStopSignals signals;
        // This runs even with --no-verify, because the rename must still happen; verify false only
        // skips the second read.
        status = VerifyAndRename(c, run, target, outcome.Total, "dump", verify, verified);
    }
    char sha[kSha256TextSize] = "";
    // A direct target is done after its single write; a regular file also needs its verify and
    // rename.
    const bool done = complete && status == CLI_EXIT_OK;
    if (done && !target.Direct)
        Sha256File(target.Path.c_str(), sha);

    CJsonWriter& json = c.Report.Json;
    json.BeginObject()
        .Field("file", target.Path)
        .Field("written_to", done ? target.Path : target.WritePath)
        .Field("chip", run.Programmer.ChipName())
        .Field("succeeded", done)
        .Field("stopped", outcome.Stopped)
        .Field("verified", done && verify)
        .Field("total", outcome.Total)
        .Field("bytes_written", outcome.BytesWritten);
    json.Key("sha256");
    // Null when no hash was taken.
    sha[0] ? json.String(sha) : json.Null();
    json.EndObject();
    c.Report.PartialResult = true;
    if (done) {
        c.Report.Text += "Dumped " + std::to_string(outcome.Total) + " bytes of " +
                         run.Programmer.ChipName() + " into " + target.Path + ", " + verified + ".\n";
        c.Report.Summary = "dumped into " + target.Path + ", " + verified;
        if (sha[0])
            c.Report.Text += std::string("SHA-256: ") + sha + "\n";
        return CLI_EXIT_OK;
    }
    // The verifying read or the rename already recorded its failure and status.
    if (c.Report.Failed)
        return c.Report.Status;   // the verifying read or the rename said why
    std::string holds = target.WritePath + " holds the first " + std::to_string(outcome.BytesWritten) +
                        " of " + std::to_string(outcome.Total) + " bytes";
    if (!target.Direct)
        holds += "; " + target.Path + " was not changed";
    FailureRecord failure = outcome.Failure;
    if (!failure.Failed())
        SetFailure(failure, FailureKind::Refused, "dump", 0, "the dump ended early");
    char sentence[kFailureDetailSize + 128];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    return c.Fail(failure.Kind, std::string(sentence) + " " + holds + ".", -1, &failure);
}

// ---------------------------------------------------------------------------
// image-info

int RunImageInfo(CliContext& c)
{
    // Only the file is examined; no device and no chip are involved.
    const std::string path = c.Args.Args[0];
    const std::string problem = ImageFileProblem(path);
    if (!problem.empty())
        return c.Fail(FailureKind::Usage, problem);
    CFlashFile file;
    // A load failure is reported as a usage exit.
    if (!file.LoadImageFile(path.c_str()))
        return c.Fail(file.LastFailure(), "", CLI_EXIT_USAGE);
    if (file.m_nImageLength == 0)
        return c.Fail(FailureKind::Usage, path + " is empty");
    const ImageFacts f = ExamineImage(file.m_pImage.get(), file.m_nImageLength);
    // The file is closed once the facts are taken, since the facts hold plain values.
    file.CloseFlashFile();

    {
        CJsonWriter& json = c.Report.Json;
        json.BeginObject().Field("image", path).Field("size", f.Size);
        json.Key("version");
        f.HasVersion ? json.String(f.Version) : json.Null();
        json.Key("header_length");
        f.HasHeader ? json.Number(f.HeaderLength) : json.Null();
        json.Key("boot_size");
        f.HasHeader ? json.Number(f.BootSize) : json.Null();
        json.Key("firmware_length");
        f.HasHeader ? json.Number(f.FirmwareLength) : json.Null();
        json.Key("firmware_length_4k");
        // A padded length of 0 means none was computed and is written as null.
        f.Padded4k ? json.Number(f.Padded4k) : json.Null();
        json.Key("firmware_length_64k");
        f.Padded64k ? json.Number(f.Padded64k) : json.Null();
        json.Key("covers")
            .BeginObject()
            .Field("entire", true)
            .Field("firmware_4k", f.Covers4k)
            .Field("firmware_64k", f.Covers64k)
            .Field("private", f.CoversPrivate)
            .Field("customized", f.CoversCustomized)
            .EndObject();
        json.EndObject();
    }

    auto row = [](const char* label, const std::string& value) {
        char head[32];
        // The label is padded to 17 columns plus a space, so all values line up.
        std::snprintf(head, sizeof head, "%-17s ", label);
        return head + value + "\n";
    };
    std::string text = row("Image:", path);
    text += row("Size:", std::to_string(f.Size) + " bytes (" + Hex(f.Size) + ")");
    text += row("Version:", f.HasVersion ? f.Version : "none (too short)");
    if (f.HasHeader) {
        text += row("Header length:", Hex(f.HeaderLength));
        text += row("Boot size:", Hex(f.BootSize));
        text += row("Firmware length:", Hex(f.FirmwareLength));
        if (f.Padded4k)
            text += row("Padded:", Hex(f.Padded4k) + " (4 KB sectors), " + Hex(f.Padded64k) +
                                       " (64 KB sectors)");
    } else {
        text += row("Firmware header:", "none (the image ends before " +
                                            Hex(FIRMWARE_BOOT_SIZE_OFFSET + 4) + ")");
    }
    // The size in KB is rounded up: an image of 1025 bytes needs a chip of at least 2 KB.
    text += row("Entire flash:", "from 0 to " + Hex(f.Size) + " (a chip of at least " +
                                     std::to_string((static_cast<uint64_t>(f.Size) + 1023) / 1024) +
                                     " KB)");
    std::string firmware;
    // The cases run in order: no header, firmware too long for the area, covered with 64 KB
    // sectors, covered with 4 KB sectors only, or image too short.
    if (!f.HasHeader)
        firmware = "not covered (no firmware header)";
    else if (!f.Padded4k)
        firmware = "not covered (the firmware length " + Hex(f.FirmwareLength) +
                   " does not fit the area)";
    else if (f.Covers64k)
        firmware = "covered";
    else if (f.Covers4k)
        firmware = "covered for chips with 4 KB sectors only (with 64 KB sectors the firmware needs " +
                   Hex(FIRMWARE_AREA_START + f.Padded64k) + ")";
    else
        firmware = "not covered (the image ends at " + Hex(f.Size) + ", the firmware needs " +
                   Hex(FIRMWARE_AREA_START + f.Padded4k) + ")";
    text += row("Firmware area:", firmware);
    // The Private and Customized areas are covered when the image reaches their end offsets.
    for (int area = kAreaPrivate; area < FLASH_AREA_COUNT; ++area) {
        const uint32_t end = g_flashAreas[area].Start + g_flashAreas[area].Length;
        const bool covered = area == kAreaPrivate ? f.CoversPrivate : f.CoversCustomized;
        text += row(area == kAreaPrivate ? "Private area:" : "Customized area:",
                    covered ? "covered"
                            : "not covered (the image ends at " + Hex(f.Size) + ", the area at " +
                                  Hex(end) + ")");
    }
    c.Report.Text = text;
    return CLI_EXIT_OK;
}
