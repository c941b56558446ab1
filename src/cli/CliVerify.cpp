// verify: announce and compare only; every differing range.
#include "CliFlashRun.h"
#include "CliCommandList.h"

#include <cstring>

// CheckVerify reads the options and loads the image before any device work, leaving a CFlashRun in
// c.State; RunVerify later takes that same run back through FlashRun(c), prepares the flash,
// compares it and reports. The JSON object always carries image, chip, area, equal, flag_only and
// damaged_reads, and adds the mismatch bounds and the difference list only when the compare
// produced them. A match returns CLI_EXIT_OK, a byte mismatch fails as Differs with counts and
// ranges, an image too large for the chip fails as a usage error, and any other failure becomes a
// sentence saying the area was not verified.
int CheckVerify(CliContext& c)
{
    const bool firmware = c.Args.Has("--firmware");
    if (firmware && c.Args.Has("--entire"))
        return c.Usage("--entire and --firmware exclude each other");
    auto run = std::make_unique<CFlashRun>(c, c.Progress());
    run->Path = c.Args.Args[0];
    run->Entire = !firmware;
    // With --firmware only the Firmware area's bit is set and Entire is false; otherwise Areas is
    // 0 and the whole image is compared.
    run->Areas = firmware ? 1u << kAreaFirmware : 0u;
    CFlashRun& r = *run;
    // c.State takes ownership here, and r still refers to the same object, so LoadImage fills the
    // run that RunVerify will find.
    c.State = std::move(run);
    ImageFacts facts;
    const int status = LoadImage(c, r, facts);
    if (status != CLI_EXIT_OK)
        return status;
    // A non-empty text means the loaded image cannot be checked in the chosen area, which is
    // reported as a usage failure.
    const std::string problem = AreaProblem(r.Path, facts, r.Entire, r.Areas);
    if (!problem.empty())
        return c.Fail(FailureKind::Usage, problem);
    return CLI_EXIT_OK;
}

int RunVerify(CliContext& c)
{
    CFlashRun& run = FlashRun(c);
    int status = PrepareFlash(c, run, false);
    if (status != CLI_EXIT_OK)
        return status;
    const bool firmware = !run.Entire;
    FlashCompareResult compared;
    bool flagOnly = false;
    // The first argument is true for the entire image; a nonzero result means equal, while
    // compared and flagOnly are filled for the report.
    const int equal = run.Programmer.Verify(!firmware, &compared, &flagOnly);
    run.Observer.FinishProgress();
    run.Observer.Deliver(c.Report);
    const FailureRecord failure = run.Programmer.LastFailure();
    const std::string what = firmware ? "the Firmware area" : "the entire image";
    // Only a failure of kind Differs counts as a mismatch; read errors or refusals leave differs
    // false, so no mismatch range is written for them.
    const bool differs = !equal && failure.Kind == FailureKind::Differs;

    CJsonWriter& json = c.Report.Json;
    json.BeginObject()
        .Field("image", run.Path)
        .Field("chip", run.Programmer.ChipName())
        .Field("area", firmware ? "firmware" : "entire")
        .Field("equal", equal != 0)
        .Field("flag_only", flagOnly)
        .Field("damaged_reads", compared.DamagedReads);
    if (differs)
        json.Field("mismatch_start", failure.RangeStart).Field("mismatch_end", failure.RangeEnd);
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
        if (compared.DamagedReads != 0)
            c.Report.Text += DamagedReadsLine(compared.DamagedReads);
        return CLI_EXIT_OK;
    }
    if (differs) {
        // The range count is named only when it is not 1: 3 ranges of 10 bytes read "in 3 ranges,
        // 10 bytes (...)", one range of 1 byte reads "in 1 byte (...)".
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
        // Unlike the other outcomes, this failure is not a partial result, and the notes gathered
        // so far are dropped.
        c.Report.PartialResult = false;
        return c.Fail(failure.Kind, failure.Detail, CLI_EXIT_USAGE, &failure);
    }
    char sentence[kFailureDetailSize + 128];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    // A failure that was never recorded is reported as Refused.
    return c.Fail(failure.Failed() ? failure.Kind : FailureKind::Refused,
                  std::string(sentence) + " " + Capitalized(what) + " was not verified.", -1, &failure);
}

