// burn --backup FILE: the whole flash into FILE, verified by a second read,
// before anything is written.
#include "CliFlashRun.h"

#include "Sha256.h"

// Reads the whole chip, from 0 to m_nFlashSize, into the partial file; VerifyAndRename then checks
// it against a second read and moves it to BackupPath. The SHA-256 is taken from the final file.
int BackUpFlash(CliContext& c, CFlashRun& run, const std::string& backupPartial)
{
    DumpTarget target;
    target.Path = run.BackupPath;
    target.WritePath = backupPartial;
    const uint32_t total = run.Programmer.m_nFlashSize;
    CFlashFile file;
    if (!file.CreateDumpFile(backupPartial.c_str()))
        return c.Fail(file.LastFailure(), "backup");
    // Stop requests are watched only while the read is running.
    run.Observer.WatchStops(&run.Programmer,
                            "stop requested: the backup stops after the chunk under way; nothing is "
                            "written to the flash");
    const int read = run.Programmer.ReadFlash(ACCESS_MODE_ENTIRE, 0, total, file);
    run.Observer.UnwatchStops();
    // Taken before the file is closed, so a failure can say how much was kept, e.g. "the first
    // 65536 of 1048576 bytes".
    const uint64_t written = file.BytesWritten();
    file.CloseFlashFile();
    if (!read) {
        const int status = c.Fail(run.Programmer.LastFailure(), "backup");
        c.Report.Message += " " + backupPartial + " holds the first " + std::to_string(written) + " of " +
                            std::to_string(total) + " bytes. Nothing was written to the flash.";
        return status;
    }
    std::string verified;
    const int status = VerifyAndRename(c, run, target, total, "backup", true, verified);
    if (status != CLI_EXIT_OK) {
        c.Report.Message += " Nothing was written to the flash.";
        return status;
    }
    char sha[kSha256TextSize] = "";
    Sha256File(target.Path.c_str(), sha);
    run.BackupSha = sha;
    run.BackupVerified = true;
    return CLI_EXIT_OK;
}

