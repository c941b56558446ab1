// The flash commands: get-id, burn, verify, dump and image-info. They drive
// the flash programmer of the dialog; this file only decides what the worker
// is asked (from the arguments), how its messages and progress are shown, and
// what the outcome means for the exit status.
#include "CliCommands.h"

#include "CommandTable.h"
#include "FlashProgrammer.h"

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

constexpr int kAreaFirmware = 0;
constexpr int kAreaPrivate = 1;
constexpr int kAreaCustomized = 2;
const char* const kAreaNames[FLASH_AREA_COUNT] = {"Firmware area", "Private area", "Customized area"};
const char* const kAreaKeys[FLASH_AREA_COUNT] = {"firmware", "private", "customized"};

// The text with its first letter in upper case (to follow a sentence).
std::string Capitalized(std::string text)
{
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

std::string Hex(uint64_t value, int digits = 0)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

// ---------------------------------------------------------------------------
// The worker's front end: the area choice from the arguments, message boxes
// as lines, progress on standard error.

class CCliFrontEnd : public CWorkerFrontEnd
{
public:
    CCliFrontEnd(CliContext& context, ProgressMode mode) : m_progress(context.Console, mode) {}

    void SelectEntire() { m_bEntire = true; }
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
        for (const char* p = text ? text : ""; *p; ++p) {
            if (p[0] != '\r' || p[1] != '\n')
                message += *p;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
        if (icon == MessageIcon::Information) {
            // One line per line of the box, without the blank lines and indents.
            size_t begin = 0;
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
        for (const char c : message) {
            if (c != '\n')
                line += c;
            else if (!line.empty() && line.back() != ' ')
                line += ' ';
        }
        if (icon == MessageIcon::Warning && caption && *caption)
            line = std::string(caption) + ": " + line;
        m_errorLines.push_back(line);
    }

    // CTransferObserver
    void SetStatusText(const char* text) override { m_progress.SetStatusText(text); }
    void SetTotalText(const char* text) override { m_progress.SetTotalText(text); }
    void SetCurrentText(const char* text) override { m_progress.SetCurrentText(text); }
    void SetProgressRange(uint32_t total) override { m_progress.SetProgressRange(total); }
    void SetProgressPos(uint32_t position) override { m_progress.SetProgressPos(position); }

    // CWorkerFrontEnd
    bool IsEntireFlashSelected() override { return m_bEntire; }
    bool IsOtherAreaSelected() override { return !m_bEntire; }
    bool IsAreaTicked(int areaRow) override
    {
        return !m_bEntire && areaRow >= 0 && areaRow < FLASH_AREA_COUNT && (m_nAreas >> areaRow & 1u);
    }
    void OnWorkerFinished(bool) override { m_progress.Finish(); }

    void FinishProgress() { m_progress.Finish(); }
    std::vector<std::string> Messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    // Moves what the boxes said into the report: completion lines to the
    // text, error boxes to the notes shown before the error line.
    void Deliver(CliReport& report)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        report.Text += m_infoText;
        report.Notes.insert(report.Notes.end(), m_errorLines.begin(), m_errorLines.end());
        m_infoText.clear();
        m_errorLines.clear();
    }

private:
    CProgressDisplay m_progress;
    bool m_bEntire = true;
    uint8_t m_nAreas = 0;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::string m_infoText;
    std::vector<std::string> m_errorLines;
};

// The front end, the programmer and the loaded image of one flash command,
// from its argument check to the end of its run.
struct CFlashRun : CCliCommandState
{
    CFlashRun(CliContext& context, ProgressMode mode)
        : FrontEnd(context, mode), Programmer(context.Session, FrontEnd)
    {
    }
    ~CFlashRun() override
    {
        Programmer.WaitForWorker();
        if (!RemoveOnExit.empty())
            ::unlink(RemoveOnExit.c_str());
    }

    CCliFrontEnd FrontEnd;
    CFlashProgrammer Programmer;
    std::string Path;            // the image or the dump file
    uint8_t Areas = 0;           // burn: the areas asked for (none: entire)
    bool Entire = true;
    std::string RemoveOnExit;    // dump: the file it created, removed when the dump never starts
};

CFlashRun& FlashRun(CliContext& c)
{
    return static_cast<CFlashRun&>(*c.State);
}

// ---------------------------------------------------------------------------
// Ctrl+C (and a terminal hang-up or a termination request) while a worker runs.
// A closed output pipe must not end the process in the middle of a burn either:
// SIGPIPE is ignored meanwhile, and the lost output is only lost output.

std::atomic<int> g_nStopSignals{0};

extern "C" void OnStopSignal(int)
{
    g_nStopSignals.fetch_add(1);
}

class CStopSignals
{
public:
    CStopSignals()
    {
        g_nStopSignals.store(0);
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < kCount; ++i)
            sigaction(kSignals[i], &action, &m_previous[i]);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &m_previousPipe);
    }
    ~CStopSignals()
    {
        for (size_t i = 0; i < kCount; ++i)
            sigaction(kSignals[i], &m_previous[i], nullptr);
        sigaction(SIGPIPE, &m_previousPipe, nullptr);
    }
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

private:
    static constexpr size_t kCount = 3;
    static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction m_previous[kCount];
    struct sigaction m_previousPipe;
};

// Waits for the worker; a stop signal asks it to stop (once) and says what
// happens then.
void WaitForWorker(CFlashRun& run, CliContext& c, const std::string& stopText)
{
    static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");
    int seen = 0;
    while (run.Programmer.IsBusy()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int signals = g_nStopSignals.load();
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
    run.Programmer.WaitForWorker();
    run.FrontEnd.FinishProgress();
}

// ---------------------------------------------------------------------------
// Image files

// Why the image cannot be loaded, or "" when it looks loadable.
std::string ImageFileProblem(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "cannot read " + path + ": " + std::strerror(errno);
    if (S_ISDIR(info.st_mode))
        return path + " is a directory";
    if (S_ISREG(info.st_mode) && info.st_size == 0)
        return path + " is empty";
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > 0xFFFFFFFEu)
        return path + " is too large for a flash image";
    if (::access(path.c_str(), R_OK) != 0)
        return "cannot read " + path + ": " + std::strerror(errno);
    return std::string();
}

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

ImageFacts ExamineImage(const uint8_t* image, uint32_t length)
{
    ImageFacts f;
    f.Size = length;
    f.HasVersion = FormatImageVersion(image, length, f.Version, sizeof f.Version) != 0;
    f.HasHeader = ReadFirmwareHeader(image, length, &f.HeaderLength, &f.BootSize) != 0;
    if (f.HasHeader) {
        f.FirmwareLength = static_cast<uint64_t>(f.HeaderLength) + f.BootSize;
        const uint32_t area = g_flashAreas[kAreaFirmware].Length;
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
    f.CoversPrivate = length >= privateArea.Start + privateArea.Length;
    f.CoversCustomized = length >= customized.Start + customized.Length;
    return f;
}

// Why the image cannot serve the areas asked for, from its bytes alone, or "".
// (The padding to the chip's sectors is checked once the chip is known.)
std::string AreaProblem(const std::string& path, const ImageFacts& f, bool entire, uint8_t areas)
{
    if (entire)
        return std::string();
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

// Checks the opened device's reports and identifies the chip, as Get ID
// does. Returns CLI_EXIT_OK or the status of the failure it recorded.
int PrepareFlash(CliContext& c, CFlashRun& run, bool flagBlock)
{
    const std::string problem = FlashReportProblem(c.Session, flagBlock);
    if (!problem.empty())
        return c.Fail(FailureKind::DoesNotFit, problem + "; nothing was done");
    FlashIdTexts texts{};
    if (run.Programmer.GetId(&texts) != GetIdResult::Identified) {
        const int status = c.Fail(run.Programmer.LastFailure(), "flash identification");
        c.Report.Message += " Nothing was done.";
        return status;
    }
    if (run.Programmer.m_nFlashSize == 0)
        return c.Fail(FailureKind::Refused, std::string("the flash chip ") + texts.DeviceName +
                                                " (row " + std::to_string(run.Programmer.m_nFlashChipIndex) +
                                                ") has no known geometry; nothing was done");
    return CLI_EXIT_OK;
}

// Loads the image as the burn file; a usage failure (exit 2) with the reason otherwise.
int LoadImage(CliContext& c, CFlashRun& run, ImageFacts& facts)
{
    const std::string problem = ImageFileProblem(run.Path);
    if (!problem.empty())
        return c.Fail(FailureKind::Usage, problem);
    char version[16] = "";
    if (!run.Programmer.ChooseBurnFile(run.Path.c_str(), version, sizeof version))
        return c.Fail(run.Programmer.LastFailure(), "", CLI_EXIT_USAGE);
    const CFlashFile& file = run.Programmer.File();
    facts = ExamineImage(file.m_pImage.get(), file.m_nImageLength);
    return CLI_EXIT_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// get-id and the chip line of info

int RunGetId(CliContext& c)
{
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
        std::snprintf(line, sizeof line, "%-18s %s\n", (std::string(field.first) + ":").c_str(),
                      field.second);
        text += line;
    }
    c.Report.Text = text;
    return CLI_EXIT_OK;
}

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

int CheckBurn(CliContext& c)
{
    uint8_t areas = 0;
    if (c.Args.Has("--firmware"))
        areas |= 1u << kAreaFirmware;
    if (c.Args.Has("--private"))
        areas |= 1u << kAreaPrivate;
    if (c.Args.Has("--customized"))
        areas |= 1u << kAreaCustomized;
    const bool entire = areas == 0;
    if (c.Args.Has("--entire") && !entire)
        return c.Usage("--entire cannot be combined with --firmware, --private or --customized");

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

    ImageFacts facts;
    const int status = LoadImage(c, r, facts);
    if (status != CLI_EXIT_OK)
        return status;
    const std::string problem = AreaProblem(r.Path, facts, entire, areas);
    if (!problem.empty())
        return c.Fail(FailureKind::Usage, problem + "; nothing was written");
    return CLI_EXIT_OK;
}

namespace {

// "the entire flash", "the Firmware area and the Private area", ...
std::string JoinNames(const std::vector<std::string>& names)
{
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
    int status = PrepareFlash(c, run, (areas & (1u << kAreaFirmware)) != 0);
    if (status != CLI_EXIT_OK)
        return status;

    BurnOutcome outcome;
    {
        CStopSignals signals;
        switch (run.Programmer.StartBurn()) {
        case StartResult::Started:
            break;
        case StartResult::BadImage: {
            // The image does not fit the chip: the programmer's box says how,
            // and so does the error line.
            const FailureRecord failure = run.Programmer.LastBurn().Failure;
            return c.Fail(failure.Kind, std::string(failure.Detail) + " Nothing was written.",
                          CLI_EXIT_USAGE, &failure);
        }
        case StartResult::NoFile:
        case StartResult::NotIdentified:
        case StartResult::Busy:
        case StartResult::ThreadFailed:
            run.FrontEnd.Deliver(c.Report);
            return c.Fail(FailureKind::Refused, "the burn could not start; nothing was written");
        }
        WaitForWorker(run, c,
                      "stop requested: the range under way is finished first (a range cut short "
                      "would leave the flash half written), then the burn stops");
        outcome = run.Programmer.LastBurn();
    }
    run.FrontEnd.Deliver(c.Report);

    // What was asked and what was achieved (names for the error line, keys for JSON).
    std::vector<std::string> missing, missingKeys, updatedKeys;
    if (entire && !outcome.EntireVerified) {
        missing.push_back("entire flash");
        missingKeys.push_back("entire");
    }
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
    const bool succeeded = outcome.Succeeded() && missing.empty();

    CJsonWriter& json = c.Report.Json;
    json.BeginObject()
        .Field("image", run.Path)
        .Field("chip", run.Programmer.ChipName())
        .Field("succeeded", succeeded);
    json.Field("stopped", outcome.Stopped).Field("compare_failed", outcome.CompareFailed);
    json.Field("write_failed", outcome.WriteFailed).Key("updated").BeginArray();
    for (const std::string& key : updatedKeys)
        json.String(key);
    json.EndArray().Key("not_updated").BeginArray();
    for (const std::string& key : missingKeys)
        json.String(key);
    json.EndArray().Key("messages").BeginArray();
    for (const std::string& message : run.FrontEnd.Messages())
        json.String(message);
    json.EndArray().EndObject();
    c.Report.PartialResult = true;
    if (succeeded)
        return CLI_EXIT_OK;

    FailureRecord failure = outcome.Failure;
    if (!failure.Failed())
        SetFailure(failure, FailureKind::Refused, "burn", 0, "the burn ended early");
    std::string tail;
    if (missing.empty())
        tail = "the burn did not complete";
    else
        tail = JoinNames(missing) + (missing.size() == 1 ? " was" : " were") +
               " not written and verified";
    // A refused data report whose range then compared equal: the flash holds
    // the image, but the link or the device is not sound.
    if (outcome.WriteFailed && !outcome.CompareFailed && !outcome.Ended)
        tail += " (the compare then found the flash equal to the image, but the link or the "
                "device is not sound)";
    char sentence[kFailureDetailSize + 128];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    return c.Fail(failure.Kind, std::string(sentence) + " " + Capitalized(tail) + ".", -1, &failure);
}

// ---------------------------------------------------------------------------
// verify

int CheckVerify(CliContext& c)
{
    const bool firmware = c.Args.Has("--firmware");
    if (firmware && c.Args.Has("--entire"))
        return c.Usage("--entire and --firmware exclude each other");
    auto run = std::make_unique<CFlashRun>(c, c.Progress());
    run->Path = c.Args.Args[0];
    run->Entire = !firmware;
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

namespace {

// "0x00123456~0x00123458, ... and 12 more ranges"
std::string DifferenceList(const FlashCompareResult& result)
{
    std::string text;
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

int RunVerify(CliContext& c)
{
    CFlashRun& run = FlashRun(c);
    int status = PrepareFlash(c, run, false);
    if (status != CLI_EXIT_OK)
        return status;
    const bool firmware = !run.Entire;
    FlashCompareResult compared;
    bool flagOnly = false;
    const int equal = run.Programmer.Verify(!firmware, &compared, &flagOnly);
    run.FrontEnd.FinishProgress();
    run.FrontEnd.Deliver(c.Report);
    const FailureRecord failure = run.Programmer.LastFailure();
    const std::string what = firmware ? "the Firmware area" : "the entire image";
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
    if (equal || differs)
        DifferencesJson(json, compared);
    json.EndObject();
    c.Report.PartialResult = true;
    if (equal) {
        c.Report.Text += "The flash matches " + run.Path + " (" + what + ").\n";
        if (flagOnly)
            c.Report.Text += "Only the flag byte at 0x00070000 differs: a Firmware burn set it after "
                             "its compare.\n";
        return CLI_EXIT_OK;
    }
    if (differs) {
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
    if (failure.Kind == FailureKind::DoesNotFit && std::strcmp(failure.Step, "verify") == 0) {
        // The image does not fit the chip: the programmer's box said how.
        c.Report.Notes.clear();
        c.Report.PartialResult = false;
        return c.Fail(failure.Kind, failure.Detail, CLI_EXIT_USAGE, &failure);
    }
    char sentence[kFailureDetailSize + 128];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    return c.Fail(failure.Failed() ? failure.Kind : FailureKind::Refused,
                  std::string(sentence) + " " + Capitalized(what) + " was not verified.", -1, &failure);
}

// ---------------------------------------------------------------------------
// dump

int CheckDump(CliContext& c)
{
    const std::string path = c.Args.Args[0];
    const bool force = c.Args.Has("--force");
    auto run = std::make_unique<CFlashRun>(c, c.Progress());
    run->Path = path;
    CFlashRun& r = *run;
    c.State = std::move(run);

    // The file is checked (or created) before the device is touched; an
    // existing file is only emptied once the dump starts.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return c.Fail(FailureKind::File, path + " is a directory");
        if (!force)
            return c.Usage(path + " exists; give --force to replace it");
        if (::access(path.c_str(), W_OK) != 0)
            return c.Fail(FailureKind::File, "cannot write " + path + ": " + std::strerror(errno));
    } else {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            return c.Fail(errno == ENOSPC ? FailureKind::DiskFull : FailureKind::File,
                          "cannot create " + path + ": " + std::strerror(errno));
        ::close(fd);
        // Removed again when the dump never starts.
        r.RemoveOnExit = path;
    }

    // Emptying the file the simulated flash lives in would destroy what is dumped.
    struct stat flash {};
    if (c.Global.Sim.Enabled && !c.Global.Sim.FlashFile.empty() &&
        ::stat(c.Global.Sim.FlashFile.c_str(), &flash) == 0 && ::stat(path.c_str(), &info) == 0 &&
        flash.st_dev == info.st_dev && flash.st_ino == info.st_ino)
        return c.Usage(path + " is the simulated flash itself; dump into another file");
    return CLI_EXIT_OK;
}

int RunDump(CliContext& c)
{
    CFlashRun& run = FlashRun(c);
    const std::string& path = run.Path;
    int status = PrepareFlash(c, run, false);
    if (status != CLI_EXIT_OK)
        return status;
    if (!run.Programmer.ChooseDumpFile(path.c_str()))
        return c.Fail(run.Programmer.LastFailure());

    DumpOutcome outcome;
    {
        CStopSignals signals;
        if (run.Programmer.StartDump() != StartResult::Started) {
            run.Programmer.File().CloseFlashFile();
            run.FrontEnd.Deliver(c.Report);
            return c.Fail(FailureKind::Refused, "the dump could not start; " + path + " is empty");
        }
        run.RemoveOnExit.clear();
        WaitForWorker(run, c,
                      "stop requested: the dump stops after the chunk under way and keeps what it "
                      "has read in " + path);
        outcome = run.Programmer.LastDump();
    }
    run.FrontEnd.Deliver(c.Report);
    const bool complete = outcome.Succeeded && outcome.BytesWritten == outcome.Total;
    c.Report.Json.BeginObject()
        .Field("file", path)
        .Field("chip", run.Programmer.ChipName())
        .Field("succeeded", complete)
        .Field("stopped", outcome.Stopped)
        .Field("total", outcome.Total)
        .Field("bytes_written", outcome.BytesWritten)
        .EndObject();
    c.Report.PartialResult = true;
    if (complete) {
        c.Report.Text += "Dumped " + std::to_string(outcome.Total) + " bytes of " +
                        run.Programmer.ChipName() + " into " + path + ".\n";
        return CLI_EXIT_OK;
    }
    const std::string holds = path + " holds the first " + std::to_string(outcome.BytesWritten) +
                              " of " + std::to_string(outcome.Total) + " bytes";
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
    const std::string path = c.Args.Args[0];
    const std::string problem = ImageFileProblem(path);
    if (!problem.empty())
        return c.Fail(FailureKind::Usage, problem);
    CFlashFile file;
    if (!file.LoadImageFile(path.c_str()))
        return c.Fail(file.LastFailure(), "", CLI_EXIT_USAGE);
    const ImageFacts f = ExamineImage(file.m_pImage.get(), file.m_nImageLength);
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
    text += row("Entire flash:", "from 0 to " + Hex(f.Size) + " (a chip of at least " +
                                     std::to_string((static_cast<uint64_t>(f.Size) + 1023) / 1024) +
                                     " KB)");
    std::string firmware;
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
