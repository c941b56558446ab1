// burn: the image into the flash (whole, or by areas), each range verified
// where it can be, and the lines and JSON of what the flash holds afterwards.
#include "CliFlashRun.h"
#include "CliCommandList.h"
#include "SafeText.h"

#include <sys/stat.h>

#include <cstring>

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
        run->Observer.SelectEntire();
    else
        run->Observer.SelectAreas(areas);
    CFlashRun& r = *run;
    c.State = std::move(run);

    r.Programmer.m_bVerifyAreas = c.Args.Has("--verify-areas");
    if (c.Args.Has("--backup-dir")) {
        struct stat info{};
        const std::string dir = c.Args.Value("--backup-dir");
        if (dir.empty() || ::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return c.Usage("--backup-dir: '" + dir + "' is not a folder");
    }
    if (c.Args.Has("--force") && !c.Args.Has("--backup"))
        return c.Usage("--force goes with --backup FILE");

    ImageFacts facts;
    int status = LoadImage(c, r, facts);
    if (status != CLI_EXIT_OK)
        return status;
    const std::string problem = AreaProblem(r.Path, facts, entire, areas);
    if (!problem.empty())
        return c.Fail(FailureKind::Usage, problem + "; nothing was written");
    if (c.Args.Has("--backup")) {
        r.BackupPath = c.Args.Value("--backup");
        DumpTarget target;
        std::string partial;
        status = CheckDumpTarget(c, r.BackupPath, c.Args.Has("--force"), target, partial);
        if (status != CLI_EXIT_OK)
            return status;
        if (target.Direct)
            return c.Usage("the backup must go to a regular file, which is read back to verify it");
        r.RemoveOnExit = partial;
    }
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

// One range the burn was asked to write, and what became of it.
struct BurnRange
{
    const char* Key;
    const char* Name;
    AreaState State;
    bool Updated;   // counts as updated (see BurnOutcome)
};

// A range whose compare passed although a data report of it was refused:
// the flash holds the image, but the write did not complete.
bool ComparedOnly(const BurnRange& range, const BurnOutcome& outcome)
{
    return range.State == AreaState::Verified && !range.Updated && outcome.WriteFailed;
}

const char* StateKey(const BurnRange& range, const BurnOutcome& outcome)
{
    if (ComparedOnly(range, outcome))
        return "compared-equal";
    return range.State == AreaState::Verified  ? "verified"
           : range.State == AreaState::Written ? "written"
                                               : "not-written";
}

std::vector<BurnRange> RangesAsked(const CFlashRun& run, const BurnOutcome& outcome)
{
    std::vector<BurnRange> ranges;
    if (run.Entire)
        ranges.push_back({"entire", "entire flash", outcome.Entire, outcome.EntireVerified});
    for (int row = 0; row < FLASH_AREA_COUNT; ++row) {
        if (run.Areas & (1u << row))
            ranges.push_back({kCliAreaKeys[row], kCliAreaNames[row], outcome.Areas[row],
                              (outcome.UpdatedAreas >> row & 1u) != 0});
    }
    return ranges;
}

// Why the flag of a Firmware burn was not set, in words; "" when it was.
// `saved`: the file the kept flag block went to ("" when none), `saveError`
// why it could not be saved.
std::string FlagProblemText(const BurnOutcome& outcome, const std::string& saved,
                            const std::string& saveError)
{
    const FailureRecord& failure = outcome.FlagFailure;
    if (!failure.Failed())
        return std::string();
    char sentence[kFailureDetailSize];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    const std::string step = failure.Step;
    const std::string value = std::to_string(outcome.FlagValue);
    std::string kept;
    if (!saved.empty())
        kept = " Its earlier content is saved in " + EscapedText(saved) +
               "; write it back with 'pellaro write-block " + Hex(FLAG_BLOCK_ADDRESS) + " " +
               EscapedText(saved) + "'.";
    else if (outcome.FlagBlockKept)
        kept = " Its earlier content could not be saved (" + EscapedText(saveError) +
               "); it is in the diagnostics lines (-v, --log).";
    if (step == "flag block")   // it read differently, or did not hold what was written
        return "The flag could not be set to " + value + ": " + failure.Detail + "." + kept;
    if (outcome.FlagBlockKept)
        return "The flag could not be set to " + value + ": " + sentence + " The flag block at " +
               Hex(FLAG_BLOCK_ADDRESS) + " may be erased." + kept;
    return "The flag could not be set to " + value + ": " + sentence +
           " Nothing was written to the flag block.";
}

// The backup (when asked) and the burn on its worker. CLI_EXIT_OK with the
// outcome, or the status of a failure before anything was written.
int RunBackupAndBurn(CliContext& c, CFlashRun& run, BurnOutcome& outcome)
{
    CCliStopSignals signals;
    if (!run.BackupPath.empty()) {
        const std::string partial = run.RemoveOnExit;
        run.RemoveOnExit.clear();   // what the backup read is kept, whatever happens
        const int status = BackUpFlash(c, run, partial);
        if (status != CLI_EXIT_OK)
            return status;
        if (CCliStopSignals::Count() != 0)
            return c.Fail(FailureKind::Stopped, "stopped on request after the backup into " +
                                                    run.BackupPath + "; nothing was written");
    }
    switch (run.Programmer.StartBurn()) {
    case StartResult::Started:
        break;
    case StartResult::BadImage: {
        // The image does not fit the chip: the failure says how.
        const FailureRecord failure = run.Programmer.LastBurn().Failure;
        return c.Fail(failure.Kind, std::string(failure.Detail) + " Nothing was written.",
                      CLI_EXIT_USAGE, &failure);
    }
    case StartResult::NoFile:
    case StartResult::NotIdentified:
    case StartResult::Busy:
    case StartResult::ThreadFailed:
        run.Observer.Deliver(c.Report);
        return c.Fail(FailureKind::Refused, "the burn could not start; nothing was written");
    }
    WaitForJob(run, c,
               "stop requested: the range under way is finished first (a range cut short "
               "would leave the flash half written), then the burn stops");
    outcome = run.Programmer.LastBurn();
    return CLI_EXIT_OK;
}

// The text: one line per range, what the flash holds now.
std::string BurnText(const CFlashRun& run, const BurnOutcome& outcome, const std::vector<BurnRange>& ranges)
{
    const std::string flagProblem = FlagProblemText(outcome, run.FlagBlockFile, run.FlagBlockSaveError);
    const uint32_t chipSize = run.Programmer.m_nFlashSize;
    std::string text;
    for (const BurnRange& range : ranges) {
        std::string line = Capitalized(range.Name) + ": ";
        const bool comparedArea = std::strcmp(range.Key, "entire") == 0 ||
                                  std::strcmp(range.Key, kCliAreaKeys[kAreaFirmware]) == 0;
        if (ComparedOnly(range, outcome))
            line += "compared equal to the image, but a data report was refused, so it does not "
                    "count as written";
        else if (range.State == AreaState::Verified)
            line += "written and verified";
        else if (range.State == AreaState::Written)
            line += std::string("written, not verified") +
                    (outcome.Stopped ? " (stopped before the compare; run 'pellaro verify')"
                     : comparedArea  ? " (run 'pellaro verify')"
                                     : " (run 'pellaro verify', or burn with --verify-areas)");
        else
            line += "not written";
        if (std::strcmp(range.Key, "entire") == 0 && range.State != AreaState::NotWritten &&
            outcome.EntireLength < chipSize)
            line += "; " + Hex(0, 8) + "~" + Hex(outcome.EntireLength, 8) + " of the " +
                    Hex(chipSize) + "-byte chip, the rest keeps its old content";
        text += line + "\n";
    }
    if (run.Areas & (1u << kAreaFirmware)) {
        if (outcome.FlagSet)
            text += "Firmware flag at 0x00070000: set\n";
        else if (!flagProblem.empty())
            text += "Firmware flag at 0x00070000: " + flagProblem + "\n";
    }
    if (!run.BackupPath.empty() && run.BackupVerified)
        text += "Backup: " + run.BackupPath + ", verified by a second read, SHA-256 " + run.BackupSha + "\n";
    if (outcome.DamagedReads != 0)
        text += DamagedReadsLine(outcome.DamagedReads);
    text += "Image SHA-256: " + run.ImageSha + "\n";
    return text;
}

void BurnJson(CJsonWriter& json, const CFlashRun& run, const BurnOutcome& outcome,
              const std::vector<BurnRange>& ranges, bool succeeded)
{
    std::vector<std::string> notUpdated, updated;
    if (outcome.EntireVerified)
        updated.push_back("entire");
    if (run.Entire && !outcome.EntireVerified)
        notUpdated.push_back("entire");
    for (int row = 0; row < FLASH_AREA_COUNT; ++row) {
        if (outcome.UpdatedAreas & (1u << row))
            updated.push_back(kCliAreaKeys[row]);
        else if (run.Areas & (1u << row))
            notUpdated.push_back(kCliAreaKeys[row]);
    }
    json.BeginObject()
        .Field("image", run.Path)
        .Field("image_sha256", run.ImageSha)
        .Field("chip", run.Programmer.ChipName())
        .Field("succeeded", succeeded);
    json.Field("stopped", outcome.Stopped).Field("compare_failed", outcome.CompareFailed);
    json.Field("write_failed", outcome.WriteFailed).Key("updated").BeginArray();
    for (const std::string& key : updated)
        json.String(key);
    json.EndArray().Key("not_updated").BeginArray();
    for (const std::string& key : notUpdated)
        json.String(key);
    json.EndArray().Key("areas").BeginArray();
    for (const BurnRange& range : ranges) {
        json.BeginObject().Field("area", range.Key).Field("state", StateKey(range, outcome));
        if (std::strcmp(range.Key, "entire") == 0)
            json.Field("written_start", 0u)
                .Field("written_end", outcome.EntireLength)
                .Field("chip_size", run.Programmer.m_nFlashSize);
        json.EndObject();
    }
    json.EndArray();
    if (run.Areas & (1u << kAreaFirmware)) {
        const std::string flagProblem = FlagProblemText(outcome, run.FlagBlockFile, run.FlagBlockSaveError);
        json.Field("flag_set", outcome.FlagSet).Key("flag_problem");
        flagProblem.empty() ? json.Null() : json.String(flagProblem);
        json.Key("flag_block_saved");
        run.FlagBlockFile.empty() ? json.Null() : json.String(run.FlagBlockFile);
    }
    json.Field("damaged_reads", outcome.DamagedReads);
    if (!run.BackupPath.empty())
        json.Key("backup").BeginObject().Field("file", run.BackupPath).Field("sha256", run.BackupSha).EndObject();
    json.Key("messages").BeginArray();
    for (const std::string& message : run.Observer.Messages())
        json.String(message);
    json.EndArray().EndObject();
}

// The error of a burn that did not update everything asked for: what failed,
// then what each range that did not end updated now holds.
int FailBurn(CliContext& c, const BurnOutcome& outcome, const std::vector<BurnRange>& ranges)
{
    FailureRecord failure = outcome.Failure;
    if (!failure.Failed())
        SetFailure(failure, FailureKind::Refused, "burn", 0, "the burn ended early");
    std::vector<std::string> notWritten, unverified, unsound, noFlag;
    for (const BurnRange& range : ranges) {
        if (range.Updated)
            continue;
        if (range.State == AreaState::NotWritten)
            notWritten.push_back(range.Name);
        else if (range.State == AreaState::Written)
            unverified.push_back(range.Name);
        else if (outcome.WriteFailed)
            unsound.push_back(range.Name);
        else
            noFlag.push_back(range.Name);   // verified; its flag was not set
    }
    std::string tail;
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
    add(noFlag, " was written and verified, but its flag was not set",
        " were written and verified, but the flag was not set");
    if (tail.empty())
        tail = "the burn did not complete";
    char sentence[kFailureDetailSize + 128];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    return c.Fail(failure.Kind, std::string(sentence) + " " + Capitalized(tail) + ".", -1, &failure);
}

// A Firmware burn that finds the flag sector erased while a saved flag block
// of this device exists says so before it writes: the burn writes the flag
// block from what the flash holds.
void TellSavedFlagBlock(CliContext& c, CFlashRun& run)
{
    uint8_t block[FLAG_BLOCK_LENGTH];
    if (!run.Programmer.ReadBlock(FLAG_BLOCK_ADDRESS, block, FLAG_BLOCK_LENGTH))
        return;   // the burn's own flag step reads it again and says what fails
    for (uint8_t byte : block) {
        if (byte != 0xFF)
            return;
    }
    const std::string saved = FindSavedFlagBlock(c);
    if (saved.empty())
        return;
    run.SavedFlagBlockSeen = saved;
    c.Console.ErrLine("pellaro: " + c.Name() + ": the flag block at " + Hex(FLAG_BLOCK_ADDRESS) +
                      " is erased, and " + EscapedText(saved) +
                      " holds a saved flag block of this device; after this burn, restore it with "
                      "'pellaro write-block " + Hex(FLAG_BLOCK_ADDRESS) + " " + EscapedText(saved) +
                      "' and burn --firmware again");
}

} // namespace

int RunBurn(CliContext& c)
{
    CFlashRun& run = FlashRun(c);
    int status = PrepareFlash(c, run, (run.Areas & (1u << kAreaFirmware)) != 0);
    if (status != CLI_EXIT_OK)
        return status;
    if (run.Areas & (1u << kAreaFirmware))
        TellSavedFlagBlock(c, run);
    BurnOutcome outcome;
    status = RunBackupAndBurn(c, run, outcome);
    if (status != CLI_EXIT_OK)
        return status;
    // A flag block the flash may no longer hold goes where a person finds it.
    if (outcome.FlagFailure.Failed() && outcome.FlagBlockKept)
        run.FlagBlockFile = SaveFlagBlock(c, outcome.FlagBlock, run.FlagBlockSaveError);
    run.Observer.Deliver(c.Report);

    const std::vector<BurnRange> ranges = RangesAsked(run, outcome);
    bool everyRangeUpdated = true;
    for (const BurnRange& range : ranges)
        everyRangeUpdated = everyRangeUpdated && range.Updated;
    const bool succeeded = outcome.Succeeded() && everyRangeUpdated;
    c.Report.Text += BurnText(run, outcome, ranges);
    BurnJson(c.Report.Json, run, outcome, ranges, succeeded);
    c.Report.PartialResult = true;
    return succeeded ? CLI_EXIT_OK : FailBurn(c, outcome, ranges);
}
