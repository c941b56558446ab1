// dump, and the target, second read and rename it shares with burn --backup.
#include "CliFlashRun.h"
#include "CliCommandList.h"

#include "Sha256.h"
#include "UniqueFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Two stat results name the same file when device and inode match, so a symlink or a second path
// to one file counts as the same file.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

int CheckDumpTarget(CliContext& c, const std::string& path, bool force, DumpTarget& target,
                    std::string& createdPartial)
{
    // Resets every field first, so whichever return is taken below leaves no value from an earlier
    // use in the target.
    target = DumpTarget();
    target.Path = path;
    struct stat out {};
    // Standard output is examined up front so that a named non-regular target that is really
    // standard output can be recognised below; when stdout is closed, haveStdout stays false and
    // ToStdout is never set for a named path.
    const bool haveStdout = ::fstat(STDOUT_FILENO, &out) == 0;
    // "-" is written directly through /dev/stdout: no .partial, no rename, no second read, and
    // ToStdout sends the messages to standard error.
    if (path == "-") {
        target.Direct = true;
        target.ToStdout = true;
        target.WritePath = "/dev/stdout";
        return CLI_EXIT_OK;
    }
    struct stat info {};
    // A failing stat, for example because the file does not exist yet, skips these checks and goes
    // straight to creating the partial file.
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return c.Fail(FailureKind::File, path + " is a directory");
        // A character device, pipe or similar is written in place and never renamed; ToStdout is
        // set when it is the very file standard output points at, so messages do not land in the
        // data.
        if (!S_ISREG(info.st_mode)) {
            target.Direct = true;
            target.WritePath = path;
            target.ToStdout = haveStdout && SameFile(info, out);
            return CLI_EXIT_OK;
        }
        // An existing regular file is only replaced with --force, and this is refused before
        // anything is created on disk.
        if (!force)
            return c.Usage(path + " exists; give --force to replace it");
    }
    // FILE.partial is this run's own (another run dumping into FILE at the
    // same time takes FILE.partial-2): each rename puts one whole dump in place.
    const int fd = CreateUniqueFile(path + ".partial", target.WritePath);
    // ENOSPC becomes a DiskFull failure and any other errno a File failure; no partial exists yet,
    // so nothing needs removing.
    if (fd < 0)
        return c.Fail(errno == ENOSPC ? FailureKind::DiskFull : FailureKind::File,
                      "cannot create " + path + ".partial: " + std::strerror(errno));
    ::close(fd);
    // Only the name is reserved here: the descriptor was closed above, and the dump reopens
    // WritePath later.
    createdPartial = target.WritePath;   // removed again when nothing is read into it

    // Writing into the file the simulated flash lives in would destroy what is read.
    struct stat flash {};
    // This check runs after the partial was created, so on this failure createdPartial already
    // names it for the caller to remove; path is stat'ed again because it may not have existed at
    // the first stat.
    if (c.Global.Sim.Enabled && !c.Global.Sim.FlashFile.empty() &&
        ::stat(c.Global.Sim.FlashFile.c_str(), &flash) == 0 && ::stat(path.c_str(), &info) == 0 &&
        SameFile(flash, info))
        return c.Usage(path + " is the simulated flash itself; dump into another file");
    // On success WritePath is the partial, Direct and ToStdout are false, and the real target is
    // untouched.
    return CLI_EXIT_OK;
}

int VerifyAndRename(CliContext& c, CFlashRun& run, const DumpTarget& target, uint32_t total,
                    const char* what, bool verify, std::string& verifiedText)
{
    // With verify false no read happens, but the rename below still runs, so --no-verify still
    // puts the dump under its name.
    if (verify) {
        // Writable: a chunk whose first read three later reads contradict alike
        // was damaged on its way and is put right in the file.
        const int fd = ::open(target.WritePath.c_str(), O_RDWR | O_CLOEXEC);
        // When the partial cannot be reopened, nothing is renamed and the partial keeps the first
        // read.
        if (fd < 0)
            return c.Fail(FailureKind::File, "cannot read " + target.WritePath + " back: " +
                                                 std::strerror(errno) + "; " + target.Path +
                                                 " was not changed");
        CExpectedFile expected(fd, true);
        FlashCompareResult result;
        // The stop notice is handed over just before the compare and withdrawn right after it, so
        // a stop signal is acted on only while CompareFlash reads.
        run.Observer.WatchStops(&run.Programmer,
                                std::string("stop requested: the verifying read stops after the chunk "
                                            "under way; ") + target.Path + " is not changed");
        // Reads the flash from 0 to total again and compares it chunk by chunk with the partial;
        // result collects the differing ranges.
        const int read = run.Programmer.CompareFlash(ACCESS_MODE_ENTIRE, 0, total, expected, result);
        run.Observer.UnwatchStops();
        // Copied into the run so that the dump's JSON and text can report the damaged reads.
        run.DamagedReads = result.DamagedReads;
        // fsync is needed only when the compare rewrote chunks in the file; with no replacements
        // repairedOnDisk is true and no sync is done.
        const bool repairedOnDisk = expected.Replaced() == 0 || ::fsync(fd) == 0;
        ::close(fd);
        if (!repairedOnDisk)
            return c.Fail(FailureKind::File, "cannot write " + target.WritePath + ": " +
                                                 std::strerror(errno) + "; " + target.Path +
                                                 " was not changed");
        // A read that failed or was stopped keeps the failure the programmer recorded and adds
        // where the data now is; the target keeps its old content.
        if (!read) {
            const int status = c.Fail(run.Programmer.LastFailure(), std::string("the verifying read of the ") + what);
            c.Report.Message += " " + target.Path + " was not changed; " + target.WritePath +
                                " holds the first read, not verified.";
            return status;
        }
        // Only the first differing range goes into the failure record; the message lists them all
        // through DifferenceList.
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
    // The partial is path + ".partial" and sits in the same directory, so the rename replaces the
    // target in one step.
    if (::rename(target.WritePath.c_str(), target.Path.c_str()) != 0)
        return c.Fail(FailureKind::File, "cannot rename " + target.WritePath + " to " + target.Path +
                                             ": " + std::strerror(errno));
    // The new name reaches the disk with the data.
    std::string folder = target.Path;
    const size_t slash = folder.rfind('/');
    // For "out/a.bin" the folder is "out", for "a.bin" it is ".", and for "/a.bin" it is "/".
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // When the directory cannot be opened the sync is skipped without a failure, because the
    // rename has already succeeded.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return CLI_EXIT_OK;
}

int CheckDump(CliContext& c)
{
    // The run is moved into c.State before the target is checked, so its cleanup of RemoveOnExit
    // happens whatever the check returns; r stays valid because c.State owns the object.
    auto run = std::make_unique<CFlashRun>(c, c.Progress());
    run->Path = c.Args.Args[0];
    CFlashRun& r = *run;
    c.State = std::move(run);
    const int status = CheckDumpTarget(c, r.Path, c.Args.Has("--force"), r.Target, r.RemoveOnExit);
    // With the data on standard output, the report goes to standard error so it does not mix with
    // the dump.
    c.Report.OutputToErr = r.Target.ToStdout;
    return status;
}

int RunDump(CliContext& c)
{
    // FlashRun casts c.State, so CheckDump must have stored a CFlashRun first.
    CFlashRun& run = FlashRun(c);
    // The target was checked (and its .partial created) before the device was opened.
    const DumpTarget& target = run.Target;
    // A dump only reads, so no flag block is needed.
    int status = PrepareFlash(c, run, false);
    if (status != CLI_EXIT_OK)
        return status;
    if (!run.Programmer.ChooseDumpFile(target.WritePath.c_str()))
        return c.Fail(run.Programmer.LastFailure());

    DumpOutcome outcome;
    {
        CCliStopSignals signals;
        // When the dump cannot start, the file is closed and RemoveOnExit is still set, so the
        // empty partial is removed with the run state.
        if (run.Programmer.StartDump() != StartResult::Started) {
            run.Programmer.File().CloseFlashFile();
            run.Observer.Deliver(c.Report);
            return c.Fail(FailureKind::Refused, "the dump could not start; nothing was read");
        }
        // Once the dump has started, the partial holds read data and is kept even when the dump
        // ends early.
        run.RemoveOnExit.clear();
        WaitForJob(run, c,
                      "stop requested: the dump stops after the chunk under way and keeps what it "
                      "has read in " + target.WritePath);
        outcome = run.Programmer.LastDump();
    }
    run.Observer.Deliver(c.Report);
    // Complete only when the programmer reports success and every byte of the chip was written to
    // the file.
    const bool complete = outcome.Succeeded && outcome.BytesWritten == outcome.Total;
    // Direct targets cannot be read back, so they are never verified; regular files are verified
    // unless --no-verify is given.
    const bool verify = !target.Direct && !c.Args.Has("--no-verify");
    std::string verified = target.Direct ? "not verified (the target cannot be read back)" : "";
    if (complete && !target.Direct) {
        CCliStopSignals signals;
        status = VerifyAndRename(c, run, target, outcome.Total, "dump", verify, verified);
    }
    char sha[kSha256TextSize] = "";
    // done needs both a complete first read and a successful verify and rename; a direct target
    // counts as done after its single write.
    const bool done = complete && status == CLI_EXIT_OK;
    // The hash is taken from the renamed file, so it covers exactly what now sits under the
    // target's name.
    if (done && !target.Direct)
        Sha256File(target.Path.c_str(), sha);

    CJsonWriter& json = c.Report.Json;
    // "written_to" names the partial whenever the dump is not done, because that is where any read
    // data stays.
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
    // sha256 is null when no hash was taken, for a direct target or a failed dump.
    sha[0] ? json.String(sha) : json.Null();
    json.Field("damaged_reads", run.DamagedReads);
    json.EndObject();
    c.Report.PartialResult = true;
    if (done) {
        // The dialog's line comes only now: the dump and its second read succeeded.
        c.Report.Text += run.Observer.TakeDumpFinished();
        c.Report.Text += "Dumped " + std::to_string(outcome.Total) + " bytes of " +
                         run.Programmer.ChipName() + " into " + target.Path + ", " + verified + ".\n";
        c.Report.Summary = "dumped into " + target.Path + ", " + verified;
        if (sha[0])
            c.Report.Text += std::string("SHA-256: ") + sha + "\n";
        if (run.DamagedReads != 0)
            c.Report.Text += DamagedReadsLine(run.DamagedReads);
        return CLI_EXIT_OK;
    }
    // When VerifyAndRename failed, the report already holds its reason, so that status is returned
    // unchanged.
    if (c.Report.Failed)
        return c.Report.Status;   // the verifying read or the rename said why
    // For example: "dump.bin.partial holds the first 65536 of 1048576 bytes; dump.bin was not
    // changed".
    std::string holds = target.WritePath + " holds the first " + std::to_string(outcome.BytesWritten) +
                        " of " + std::to_string(outcome.Total) + " bytes";
    if (!target.Direct)
        holds += "; " + target.Path + " was not changed";
    FailureRecord failure = outcome.Failure;
    // An early end with no recorded failure, a stop for instance, still gets a Refused record so
    // the sentence and exit status have a kind.
    if (!failure.Failed())
        SetFailure(failure, FailureKind::Refused, "dump", 0, "the dump ended early");
    char sentence[kFailureDetailSize + 128];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    return c.Fail(failure.Kind, std::string(sentence) + " " + holds + ".", -1, &failure);
}

