// --all: one command on every selected device at once. Each device gets a
// session, a report and a thread of its own; the image of burn and verify is
// loaded once and shared. A device that fails never stops the others.
#include "CliCommands.h"
#include "CliCommandList.h"
#include "CliDevices.h"
#include "CliUnitRecord.h"

#include "Diagnostics.h"
#include "FlashFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Searching resumes just past the inserted text, so a replacement that itself contains `what` is
// not scanned again; e.g. "a-{port}.bin" with "{port}" → "1-2" gives "a-1-2.bin".
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Everything one device's run needs. The runs are held by unique_ptr, so each one keeps its
// address while the vector grows; its Context refers to Session and Report, and its thread gets a
// pointer to it.
struct DeviceRun
{
    explicit DeviceRun(CHidBackend& backend) : Session(backend) {}

    CliDeviceChoice Choice;
    std::string Label;   // the port, or the path off USB
    CliGlobalOptions Global;
    CliCommandArgs Args;
    CDeviceSession Session;
    CliReport Report;
    // Created only when --trace or a log is asked for; the session's exchange tracer points at it.
    std::unique_ptr<CCliTracer> Tracer;
    std::unique_ptr<CliContext> Context;
    // Set by RunDevice on the device's thread and read only after that thread has been joined.
    int Status = CLI_EXIT_OK;
    uint64_t Milliseconds = 0;
    std::thread Thread;
};

// The one line of a device: "sim-2 PSIM-0002: failed (stalled): ... (0.4 s)".
std::string DeviceLine(const DeviceRun& run)
{
    std::string outcome;
    if (run.Report.Failed) {
        // A failed report that has no failure record is shown as Refused.
        const FailureKind kind = run.Report.Failure.Failed() ? run.Report.Failure.Kind : FailureKind::Refused;
        outcome = std::string("failed (") + FailureKindName(kind) + "): " + run.Report.Message;
    } else {
        outcome = "succeeded";
        // The first line of the command's own result says what came of it.
        const std::string first = !run.Report.Summary.empty()
                                      ? run.Report.Summary
                                      : run.Report.Text.substr(0, run.Report.Text.find('\n'));
        if (!first.empty())
            outcome += ": " + first;
    }
    char time[32];
    // 400 ms prints as " (0.4 s)".
    std::snprintf(time, sizeof time, " (%.1f s)", static_cast<double>(run.Milliseconds) / 1000.0);
    // A device that gives no serial number shows "-" in its place.
    return run.Label + " " + (run.Choice.Serial.empty() ? "-" : run.Choice.Serial) + ": " + outcome + time;
}

// The file of each device from a pattern with {port} or {serial} in it: the
// dump's FILE, the burn's --backup FILE. `file` finds it in a device's
// arguments. CLI_EXIT_OK or the usage failure.
template <typename FileOf>
int PlanFiles(CliContext& c, std::vector<std::unique_ptr<DeviceRun>>& runs, const std::string& pattern,
              const char* what, FileOf file)
{
    const bool byPort = pattern.find("{port}") != std::string::npos;
    const bool bySerial = pattern.find("{serial}") != std::string::npos;
    // Without a placeholder, every device would get the same file name.
    if (!byPort && !bySerial)
        return c.Usage(std::string("with --all, ") + what +
                       " needs {port} or {serial} in it to name each device's file");
    std::vector<std::string> names;
    for (auto& run : runs) {
        // Checked per device, because {serial} would leave nothing that tells one device's file
        // from another's.
        if (bySerial && run->Choice.Serial.empty())
            return c.Usage("the device at " + run->Label + " tells no serial number; name the files by {port}");
        // The label and the serial go through FileNamePart before they are put into the pattern.
        std::string name = ReplaceAll(pattern, "{port}", FileNamePart(run->Label));
        name = ReplaceAll(name, "{serial}", FileNamePart(run->Choice.Serial));
        // Two devices can still get the same name, for example two units that report the same
        // serial with "{serial}.bin"; that is refused before any device is touched.
        if (std::find(names.begin(), names.end(), name) != names.end())
            return c.Usage("two devices would write " + name + "; name the files by {port}");
        names.push_back(name);
        // Writes into the device's own copy of the arguments; c.Args keeps the pattern.
        file(*run) = name;
    }
    return CLI_EXIT_OK;
}

// Returns a pointer into args.Options for the first option of that name, or null when it is
// absent; the pointer stays valid only while Options is not resized.
std::string* OptionValue(CliCommandArgs& args, const char* name)
{
    for (auto& option : args.Options)
        if (option.first == name)
            return &option.second;
    return nullptr;
}

// Runs on the device's own thread; the diagnostics label marks every line this thread writes with
// the device.
void RunDevice(DeviceRun& run, const CliCommand& command)
{
    SetDiagnosticsThreadLabel(run.Label.c_str());
    const auto start = std::chrono::steady_clock::now();
    CliContext& c = *run.Context;
    // If the device cannot be opened, the command and its unit record are skipped, but the session
    // is still closed below.
    run.Status = OpenSelectedDevice(c, command.Needs);
    if (run.Status == CLI_EXIT_OK) {
        const CliUnitHandle unit = StartCommandUnit(c);
        run.Status = command.Run(c);
        FinishCommandUnit(c, unit, run.Status);
    }
    // The command's state is dropped before the session closes the device.
    c.State.reset();
    run.Session.CloseDevice();
    // A failed report overrides the returned status, even when the command itself returned
    // CLI_EXIT_OK.
    if (run.Report.Failed)
        run.Status = run.Report.Status;
    // The time covers opening, the command and closing.
    run.Milliseconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    SetDiagnosticsThreadLabel(nullptr);
}

} // namespace

int RunOnAllDevices(CliContext& c)
{
    std::vector<CliDeviceChoice> devices;
    // A false result means the listing itself failed; an empty list means that nothing matched.
    if (!SelectedDevices(c.Backends, c.Global, devices))
        return c.Fail(FailureKind::Refused, "cannot list the HID interfaces of this machine");
    if (devices.empty())
        return c.Fail(FailureKind::NoDevice, "no HID interface with " + SelectionText(c.Global) +
                                                 " found (see 'pellaro list')");

    std::vector<std::unique_ptr<DeviceRun>> runs;
    for (const CliDeviceChoice& device : devices) {
        auto run = std::make_unique<DeviceRun>(c.Backends);
        run->Choice = device;
        // Devices without a port are labelled by their interface path.
        run->Label = device.Port.empty() ? device.Path : device.Port;
        run->Global = c.Global;
        // Pins each copy of the options to exactly one interface.
        run->Global.Path = device.Path;
        // Each device gets its own copy, so PlanFiles can rewrite the file names per device.
        run->Args = c.Args;
        runs.push_back(std::move(run));
    }
    int planned = CLI_EXIT_OK;
    if (c.Command.Run == RunDump)
        planned = PlanFiles(c, runs, c.Args.Args[0], "FILE",
                            [](DeviceRun& run) -> std::string& { return run.Args.Args[0]; });
    if (c.Command.Run == RunBurn && OptionValue(c.Args, "--backup"))
        planned = PlanFiles(c, runs, *OptionValue(c.Args, "--backup"), "--backup FILE",
                            [](DeviceRun& run) -> std::string& { return *OptionValue(run.Args, "--backup"); });
    if (planned != CLI_EXIT_OK)
        return planned;

    // Every check before any device is touched; the first device's check
    // loads the image, the others share it.
    CliSharedImage image;
    // All contexts are built and all checks run one after another on this thread, before any
    // worker starts.
    for (auto& run : runs) {
        run->Context = std::make_unique<CliContext>(run->Global, c.Console, c.Command, run->Args, c.Backends,
                                                     run->Session, run->Report);
        CliContext& dc = *run->Context;
        dc.Log = c.Log;
        dc.LogLabel = "[" + run->Label + "] ";
        dc.Transport = c.Transport;
        // The first device gets an empty image; once its check has loaded the image, every later
        // device receives the same one.
        dc.SharedImage = image;
        dc.Units = c.Units;
        if (c.Global.Trace || c.Log) {
            run->Tracer = std::make_unique<CCliTracer>(c.Console, c.Global.Trace, c.Log);
            run->Tracer->SetLabel(run->Label);
            run->Session.SetExchangeTracer(run->Tracer.get());
        }
        // The first check that fails ends the whole run, and its report becomes the command's
        // report.
        if (c.Command.Check && c.Command.Check(dc) != CLI_EXIT_OK) {
            // An argument that cannot work on one device works on none.
            c.Report = run->Report;
            return run->Report.Status;
        }
        // Captured only once, from the first context whose state holds a loaded image.
        if (!image.File && dc.State)
            image = dc.State->LoadedImage();
    }

    {
        // Installed before the threads start and removed only after all of them have been joined.
        CCliStopSignals signals;   // one installation for every device's worker
        for (auto& run : runs) {
            DeviceRun* const r = run.get();
            // Capturing c by reference is sound because every thread is joined inside this block.
            r->Thread = std::thread([r, &c] { RunDevice(*r, c.Command); });
        }
        for (auto& run : runs)
            run->Thread.join();
    }

    int status = CLI_EXIT_OK;
    size_t failed = 0;
    std::string failedLabels;
    CJsonWriter& json = c.Report.Json;
    json.BeginArray();
    for (const auto& run : runs) {
        // The worst status wins: device statuses 0, 4 and 1 give 4.
        status = std::max(status, run->Status);
        const bool succeeded = run->Status == CLI_EXIT_OK;
        if (!succeeded) {
            ++failed;
            failedLabels += (failedLabels.empty() ? "" : ", ") + run->Label;
        }
        c.Report.Text += DeviceLine(*run) + "\n";
        json.BeginObject();
        WriteDeviceFields(json, run->Choice);
        json.Field("succeeded", succeeded)
            .Field("exit_status", static_cast<uint32_t>(run->Status))
            .Field("milliseconds", run->Milliseconds);
        json.Key("result");
        // A result is embedded for a failed device only when its command marked the result as
        // partial; otherwise the result is null.
        if (!run->Report.Json.Empty() && (succeeded || run->Report.PartialResult))
            json.Raw(run->Report.Json.Text());
        else
            json.Null();
        if (!succeeded) {
            json.Key("error");
            WriteErrorObject(json, run->Report);
        }
        json.EndObject();
        c.LogLine("result of " + run->Label + ": exit " + std::to_string(run->Status) +
                  (run->Report.Failed ? ": " + run->Report.Message : std::string()));
    }
    json.EndArray();
    // Three devices with one failure give "3 devices: 2 succeeded, 1 failed".
    c.Report.Text += std::to_string(runs.size()) + (runs.size() == 1 ? " device: " : " devices: ") +
                     std::to_string(runs.size() - failed) + " succeeded, " + std::to_string(failed) +
                     " failed\n";
    if (failed)
        c.Report.Notes.push_back(std::to_string(failed) + " of " + std::to_string(runs.size()) +
                                 " devices failed: " + failedLabels);
    return status;
}
