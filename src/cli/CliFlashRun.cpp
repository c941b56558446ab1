/*
 * Gathers what the flash commands share. A job observer turns the programmer's events into
 * progress, report text, notes and JSON box texts, keeping those texts under a mutex. A run object
 * owns that observer and the programmer for one command, and on destruction it waits for the
 * worker and removes a dump file it was told to remove. Before a job starts, PrepareFlash checks
 * the report sizes and identifies the chip, and LoadImage checks, loads or shares the image and
 * records its SHA-256. WaitForJob then blocks until the worker ends, turning stop signals into one
 * stop request.
 */
#include "CliFlashRun.h"
#include "CliDevices.h"

#include "DialogWords.h"
#include "Sha256.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// Indexed by the area rows kAreaFirmware, kAreaPrivate and kAreaCustomized (0 to 2), the same rows
// as g_flashAreas; AreaProblem puts the names into its messages.
const char* const kCliAreaNames[FLASH_AREA_COUNT] = {"Firmware area", "Private area", "Customized area"};
const char* const kCliAreaKeys[FLASH_AREA_COUNT] = {"firmware", "private", "customized"};

// The text with its first letter in upper case (to follow a sentence).
std::string Capitalized(std::string text)
{
    // Only an ASCII letter from a to z is changed, so text that starts with a digit, a capital or
    // a non-ASCII byte is returned as it is, and so is empty text.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// The "%0*llx" format pads with zeros to at least `digits` hex digits, so Hex(0x1234, 8) gives
// "0x00001234"; with the default 0 there is no padding and Hex(0x1234) gives "0x1234".
std::string Hex(uint64_t value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

// ---------------------------------------------------------------------------
// The flash jobs' events on the command line

CCliJobObserver::CCliJobObserver(CliContext& context, ProgressMode mode)
    : m_context(context), m_progress(context.Console, mode)
{
}

// The signal count is taken now as the baseline, so only stop signals that arrive after this call
// make OnFlashJobEvent stop the watched programmer; UnwatchStops clears the pointer to end this.
void CCliJobObserver::WatchStops(CFlashProgrammer* programmer, std::string notice)
{
    m_pWatched = programmer;
    m_stopNotice = std::move(notice);
    m_nStopsSeen = CCliStopSignals::Count();
}

// Transfer and end events only drive the progress display and take no lock. Events that show a box
// are recorded under m_mutex, because Messages, TakeDumpFinished and Deliver read the same fields.
void CCliJobObserver::OnFlashJobEvent(const FlashJobEvent& event)
{
    switch (event.Kind) {
    case FlashJobEventKind::TransferBegun:
        m_progress.OnTransferBegin(event.Phase, event.Total);
        return;
    case FlashJobEventKind::TransferProgress:
        m_progress.OnTransferProgress(event.Done);
        // While a read runs on the command's own thread (a backup, the
        // verifying read of a dump), a stop signal seen between two chunks stops it.
        if (m_pWatched && CCliStopSignals::Count() != m_nStopsSeen) {
            // The new count becomes the baseline, so every further signal asks for a stop again
            // and prints the notice once more, rather than only the first one.
            m_nStopsSeen = CCliStopSignals::Count();
            m_pWatched->RequestStop();
            m_context.Console.ErrLine("pellaro: " + m_context.Name() + ": " + m_stopNotice);
        }
        return;
    case FlashJobEventKind::TransferComplete:
        m_progress.OnTransferComplete();
        return;
    case FlashJobEventKind::JobEnded:
        m_progress.Finish();
        return;
    case FlashJobEventKind::RangeStarted:
    case FlashJobEventKind::RangeFinished:
        return;   // the outcome tells each range's state at the end
    default:
        break;
    }
    // What the dialog would show, for --json; the lines below are our own.
    JobMessageBox box;
    // Events for which FlashJobMessageBox gives no box are dropped here and leave no message, line
    // or note.
    if (!FlashJobMessageBox(event, box, "\n\n"))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(box.Text);
    switch (event.Kind) {
    case FlashJobEventKind::BurnCompleted:
        // One line per updated area, then what happened to them.
        if (event.Areas == 0) {
            m_infoText += box.Text + "\n";
            break;
        }
        // For example, Areas 0b101 appends the labels of rows 0 and 2 (firmware and customized),
        // followed by the areas-updated line.
        for (int row = 0; row < FLASH_AREA_COUNT; ++row) {
            if (event.Areas & (1u << row))
                m_infoText += g_flashAreas[row].Label;
        }
        m_infoText += std::string(kAreasUpdatedLine) + "\n";
        break;
    case FlashJobEventKind::DumpCompleted:
        // Said only once the second read has passed too (RunDump).
        m_dumpFinished = box.Text + "\n";
        break;
    case FlashJobEventKind::DiskFull: {
        // The box is formatted a second time with " " as its separator, so that its caption and
        // text fit together on a single note line.
        JobMessageBox line;
        FlashJobMessageBox(event, line, " ");
        m_errorLines.push_back(line.Caption + ": " + line.Text);
        break;
    }
    default:
        m_errorLines.push_back(box.Text);
        break;
    }
}

// The swap leaves the member empty, so a second call returns "" until another DumpCompleted event
// arrives.
std::string CCliJobObserver::TakeDumpFinished()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text;
    text.swap(m_dumpFinished);
    return text;
}

// This returns a copy made under the lock, so the caller can walk the list while events are still
// being added.
std::vector<std::string> CCliJobObserver::Messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

// The info text and error lines are cleared once they are moved, so a second call adds nothing
// twice; m_messages is kept for the JSON output.
void CCliJobObserver::Deliver(CliReport& report)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    report.Text += m_infoText;
    report.Notes.insert(report.Notes.end(), m_errorLines.begin(), m_errorLines.end());
    m_infoText.clear();
    m_errorLines.clear();
}

// ---------------------------------------------------------------------------
// One run

CFlashRun::CFlashRun(CliContext& context, ProgressMode mode)
    : Observer(context, mode), Programmer(context.Session, Observer)
{
}

// This waits for the programmer's worker first, so that the file in RemoveOnExit is unlinked only
// after the worker has ended.
CFlashRun::~CFlashRun()
{
    Programmer.WaitForWorker();
    if (!RemoveOnExit.empty())
        ::unlink(RemoveOnExit.c_str());
}

// An empty ImageSha means no image was loaded and hashed by LoadImage, so nothing is offered to
// share. Otherwise another device of the run can take the programmer's loaded file and its hash.
CliSharedImage CFlashRun::LoadedImage() const
{
    if (ImageSha.empty())
        return CliSharedImage();
    return {&const_cast<CFlashProgrammer&>(Programmer).File(), ImageSha};
}

// c.State must hold a CFlashRun; the static_cast does not check this.
CFlashRun& FlashRun(CliContext& c)
{
    return static_cast<CFlashRun&>(*c.State);
}

// CCliStopWake wakes the programmer when a signal arrives, so the wait needs no polling. The first
// signal requests a stop and prints stopText. Each later one only prints the wait notice, so two
// signals give one stop request and one "still finishing" line. The worker is then joined before
// the progress display is closed.
void WaitForJob(CFlashRun& run, CliContext& c, const std::string& stopText)
{
    int seen = 0;
    CCliStopWake wake([&run] { run.Programmer.Wake(); });
    while (!run.Programmer.WaitUntilEndedOr([&] { return CCliStopSignals::Count() != seen; })) {
        const int signals = CCliStopSignals::Count();
        if (seen == 0) {
            run.Programmer.RequestStop();
            c.Console.ErrLine("pellaro: " + c.Name() + ": " + stopText);
        } else {
            c.Console.ErrLine("pellaro: " + c.Name() + ": still finishing, please wait");
        }
        seen = signals;
    }
    run.Programmer.WaitForWorker();
    run.Observer.FinishProgress();
}

// ---------------------------------------------------------------------------
// Image files

// Why the image cannot be loaded, or "" when it looks loadable.
std::string ImageFileProblem(const std::string& path)
{
    // The checks run in this order: stat, directory, an empty regular file, a regular file larger
    // than the largest chip, then read permission. A pipe or device skips both size checks,
    // because only regular files have a size to judge.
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
    if (::access(path.c_str(), R_OK) != 0)
        return "cannot read " + path + ": " + std::strerror(errno);
    return std::string();
}

ImageFacts ExamineImage(const uint8_t* image, uint32_t length)
{
    ImageFacts f;
    f.Size = length;
    // A zero from either reader means that the version or the header is absent. The two readers do
    // not depend on each other.
    f.HasVersion = FormatImageVersion(image, length, f.Version, sizeof f.Version) != 0;
    f.HasHeader = ReadFirmwareHeader(image, length, &f.HeaderLength, &f.BootSize) != 0;
    if (f.HasHeader) {
        // The sum is computed in 64 bits, so a large header length plus a large boot size cannot
        // wrap around.
        f.FirmwareLength = static_cast<uint64_t>(f.HeaderLength) + f.BootSize;
        const uint32_t area = g_flashAreas[kAreaFirmware].Length;
        // The padded sizes are computed only for firmware of 1 byte up to the area's length.
        // Otherwise both Covers flags stay false.
        if (f.FirmwareLength > 0 && f.FirmwareLength <= area) {
            const uint32_t firmware = static_cast<uint32_t>(f.FirmwareLength);
            PadToSectors(firmware, 4096, &f.Padded4k);
            PadToSectors(firmware, 65536, &f.Padded64k);
            f.Covers4k = f.Padded4k <= area && FIRMWARE_AREA_START + f.Padded4k <= length;
            f.Covers64k = f.Padded64k <= area && FIRMWARE_AREA_START + f.Padded64k <= length;
        }
    }
    const FlashArea& privateArea = g_flashAreas[kAreaPrivate];
    const FlashArea& customized = g_flashAreas[kAreaCustomized];
    // The Private and Customized areas are each covered once the image reaches the end of that
    // area; a shorter image covers neither.
    f.CoversPrivate = length >= privateArea.Start + privateArea.Length;
    f.CoversCustomized = length >= customized.Start + customized.Length;
    return f;
}

// Why the image cannot serve the areas asked for, from its bytes alone, or "".
// (The padding to the chip's sectors is checked once the chip is known.)
std::string AreaProblem(const std::string& path, const ImageFacts& f, bool entire, uint8_t areas)
{
    // An entire-flash burn writes the image as a whole, so no per-area check applies here.
    if (entire)
        return std::string();
    if (areas & (1u << kAreaFirmware)) {
        if (!f.HasHeader)
            return path + " (" + std::to_string(f.Size) + " bytes) is too short for the firmware header (" +
                   Hex(FIRMWARE_BOOT_SIZE_OFFSET + 4) + " bytes)";
        // A header is present, but the length it gives must fall between 1 and the Firmware area's
        // length.
        if (f.FirmwareLength == 0 || f.FirmwareLength > g_flashAreas[kAreaFirmware].Length)
            return "the firmware header of " + path + " gives a firmware length of " +
                   Hex(f.FirmwareLength) + " bytes; the Firmware area holds 1 to " +
                   Hex(g_flashAreas[kAreaFirmware].Length);
        // The firmware starts at FIRMWARE_AREA_START, so the image must reach at least that offset
        // plus the firmware length.
        if (FIRMWARE_AREA_START + f.FirmwareLength > f.Size)
            return path + " ends at " + Hex(f.Size) + "; its firmware runs to " +
                   Hex(FIRMWARE_AREA_START + f.FirmwareLength);
    }
    // Only the Private and Customized rows are checked here, and the first area the image falls
    // short of is the one reported.
    for (int row = kAreaPrivate; row < FLASH_AREA_COUNT; ++row) {
        const FlashArea& area = g_flashAreas[row];
        if ((areas & (1u << row)) && f.Size < area.Start + area.Length)
            return path + " ends at " + Hex(f.Size) + "; the " + kCliAreaNames[row] + " needs " +
                   Hex(area.Start + area.Length) + " bytes";
    }
    return std::string();
}

// ---------------------------------------------------------------------------
// The device side shared by burn, verify and dump

namespace {

// Why the device's reports cannot carry the flash transfers asked for, or "".
std::string FlashReportProblem(const CDeviceSession& session, bool flagBlock)
{
    // A zero chunk size means there is no flash data report. The input slot and the input buffer
    // must each hold a whole chunk. When the flag block is involved, a chunk must also be at least
    // FLAG_BLOCK_LENGTH bytes.
    const uint32_t chunk = session.FlashChunkSize();
    const uint32_t inputSlot = SlotLength(session.Device(), 0, 0);
    if (chunk == 0)
        return "the device has no flash data report";
    if (inputSlot < chunk || session.Device().InputReportBufLength < chunk)
        return "the device's flash input report (" + std::to_string(inputSlot) +
               " bytes) is shorter than its output data (" + std::to_string(chunk) + " bytes)";
    if (flagBlock && chunk < FLAG_BLOCK_LENGTH)
        return "the device's flash data reports carry " + std::to_string(chunk) +
               " bytes; the flag block needs " + std::to_string(FLAG_BLOCK_LENGTH);
    return std::string();
}

} // namespace

// Checks the opened device's reports and identifies the chip, as Get ID
// does. Returns CLI_EXIT_OK or the status of the failure it recorded.
int PrepareFlash(CliContext& c, CFlashRun& run, bool flagBlock)
{
    // The reports are checked before any request is sent, which is why the message can say that
    // nothing was done.
    const std::string problem = FlashReportProblem(c.Session, flagBlock);
    if (!problem.empty())
        return c.Fail(FailureKind::DoesNotFit, problem + "; nothing was done");
    const GetIdResult result = run.Programmer.GetId();
    if (result != GetIdResult::Identified) {
        const int status = c.Fail(run.Programmer.LastFailure(), "flash identification");
        // This appends to the message that Fail has just recorded in the report.
        c.Report.Message += " Nothing was done.";
        return status;
    }
    const FlashIdTexts texts = FormatFlashIdTexts(result, run.Programmer);
    c.LogLine(std::string("chip: ") + texts.DeviceName + ", row " + texts.DeviceId + ", " + texts.TotalSize);
    // A chip can be identified and still have a flash size of 0. That case is refused, because a
    // size is needed before anything is read or written.
    if (run.Programmer.m_nFlashSize == 0)
        return c.Fail(FailureKind::Refused, std::string("the flash chip ") + texts.DeviceName +
                                                " (row " + std::to_string(run.Programmer.m_nFlashChipIndex) +
                                                ") has no known geometry; nothing was done");
    return CLI_EXIT_OK;
}

// Loads the image as the burn file; a usage failure (exit 2) with the reason otherwise.
int LoadImage(CliContext& c, CFlashRun& run, ImageFacts& facts)
{
    // File problems are reported as usage errors before any loading starts.
    const std::string problem = ImageFileProblem(run.Path);
    if (!problem.empty())
        return c.Fail(FailureKind::Usage, problem);
    if (c.SharedImage.File) {
        // Another device of the run loaded it: the same bytes, not a second copy.
        if (!run.Programmer.ShareBurnFile(*c.SharedImage.File))
            return c.Fail(run.Programmer.LastFailure());
    } else if (!run.Programmer.ChooseBurnFile(run.Path.c_str())) {
        // A failure to load the file is recorded with the programmer's reason but exits with the
        // usage status.
        return c.Fail(run.Programmer.LastFailure(), "", CLI_EXIT_USAGE);
    }
    const CFlashFile& file = run.Programmer.File();
    // This second check covers a file whose loaded length is still zero, such as a pipe that
    // skipped the size checks.
    if (file.m_nImageLength == 0)
        return c.Fail(FailureKind::Usage, run.Path + " is empty");
    facts = ExamineImage(file.m_pImage.get(), file.m_nImageLength);
    char sha[kSha256TextSize] = "";
    // A shared image reuses the hash it was loaded with, with no second hash. If hashing fails,
    // ImageSha stays empty and LoadedImage offers nothing to share.
    if (c.SharedImage.File)
        run.ImageSha = c.SharedImage.Sha;
    else if (Sha256Bytes(file.m_pImage.get(), file.m_nImageLength, sha))
        run.ImageSha = sha;
    c.LogLine("image: " + run.Path + ", " + std::to_string(file.m_nImageLength) + " bytes, sha256 " +
              run.ImageSha);
    return CLI_EXIT_OK;
}

// "0x00123456~0x00123458, ... and 12 more ranges"
std::string DifferenceList(const FlashCompareResult& result)
{
    std::string text;
    // At most kKeptRanges ranges are listed, while RangeCount can be larger. The remainder is
    // counted, and it reads "1 more range" or "N more ranges".
    const uint32_t shown = std::min(result.RangeCount, FlashCompareResult::kKeptRanges);
    for (uint32_t i = 0; i < shown; ++i)
        text += (i ? ", " : "") + Hex(result.Ranges[i].Start, 8) + "~" + Hex(result.Ranges[i].End, 8);
    if (result.RangeCount > shown)
        text += " and " + std::to_string(result.RangeCount - shown) + " more range" +
                (result.RangeCount - shown == 1 ? "" : "s");
    return text;
}

void DifferencesJson(CJsonWriter& json, const FlashCompareResult& result)
{
    json.Key("differences").BeginArray();
    // The array holds at most kKeptRanges entries, but difference_count gives the full RangeCount,
    // so a consumer can tell whether entries were left out.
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


// ---------------------------------------------------------------------------
// Saved flag blocks

std::string FlagBlockFolder(CliContext& c)
{
    // Without --backup-dir, the flag block files go to the current folder.
    return c.Args.Has("--backup-dir") ? c.Args.Value("--backup-dir") : std::string(".");
}

std::string FlagBlockFilePrefix(CliContext& c)
{
    const HidDevice& device = c.Session.Device();
    CliDeviceChoice where;
    // The key is the serial, then the port, then "device". FindSavedFlagBlock builds the same
    // prefix, so a block is found only while the device keeps the same key.
    if (device.DevicePath)
        InterfaceOfPath(c.Session.Backend(), device.DevicePath.get(), where);
    const std::string key = !where.Serial.empty() ? where.Serial
                            : !where.Port.empty() ? where.Port
                                                  : std::string("device");
    return "pellaro-flag-block-" + FileNamePart(key) + "-";
}

std::string SaveFlagBlock(CliContext& c, const uint8_t* block, std::string& error)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The stamp has a fixed width and runs from year down to second, so names with the same prefix
    // sort in time order.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = FlagBlockFolder(c) + "/" + FlagBlockFilePrefix(c) + stamp;
    // O_EXCL never opens an existing file. A name that exists moves on to the next suffix, "-2" up
    // to "-99", and any other open error ends the attempt.
    for (int n = 1; n < 100; ++n) {
        const std::string path = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".bin";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            error = path + ": " + std::strerror(errno);
            return std::string();
        }
        uint32_t done = 0;
        // The loop writes until all FLAG_BLOCK_LENGTH bytes are done. An interrupted write is
        // retried, and a short write continues from where it stopped, while an error or a
        // zero-byte write ends the loop.
        while (done < FLAG_BLOCK_LENGTH) {
            const ssize_t n2 = ::write(fd, block + done, FLAG_BLOCK_LENGTH - done);
            if (n2 < 0 && errno == EINTR)
                continue;
            if (n2 <= 0)
                break;
            done += static_cast<uint32_t>(n2);
        }
        // The bytes count as saved only when all of them were written and fsync succeeded. errno
        // is kept before close, which could change it, and EIO stands in when errno is 0.
        const bool ok = done == FLAG_BLOCK_LENGTH && ::fsync(fd) == 0;
        const int saved = errno;
        ::close(fd);
        if (!ok) {
            error = path + ": " + std::strerror(saved ? saved : EIO);
            ::unlink(path.c_str());
            return std::string();
        }
        return path;
    }
    error = base + ".bin: too many files of that name";
    return std::string();
}

std::string FindSavedFlagBlock(CliContext& c)
{
    const std::string folder = FlagBlockFolder(c);
    const std::string prefix = FlagBlockFilePrefix(c);
    DIR* dir = ::opendir(folder.c_str());
    // A folder that is missing or cannot be read gives "", the same result as a folder with no
    // saved block.
    if (!dir)
        return std::string();
    std::string newest;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The UTC time in the name sorts as the time does.
        if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".bin") == 0 && name > newest)
            newest = name;
    }
    ::closedir(dir);
    // The newest name is the largest one in byte order among the files with this device's prefix
    // that end in ".bin".
    return newest.empty() ? std::string() : folder + "/" + newest;
}

std::string DamagedReadsLine(uint32_t count)
{
    // A count of 1 gives the singular sentence; any other count is written out as a number.
    return count == 1 ? std::string("Note: a read was damaged in transit and read again.\n")
                      : "Note: " + std::to_string(count) +
                            " reads were damaged in transit and read again.\n";
}
