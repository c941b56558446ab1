// `wait` and `station`: devices coming and going. Both follow the system's
// hotplug events (the backend's monitor) and look at the device list again
// when one arrives; without a monitor they look now and then.
#include "CliCommands.h"

#include "Diagnostics.h"
#include "FlashFile.h"
#include "HidBackend.h"
#include "HidTransport.h"
#include "SafeText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kNoTimeout = 0xFFFFFFFF;
// How long one wait for an event lasts at most (a Ctrl+C is noticed then).
constexpr int kSliceMs = 200;
// The device list is read again at least this often, events or not.
constexpr auto kLookAgain = std::chrono::seconds(2);

// Waits for devices to come or go: the backend's monitor when it has one.
class CDeviceWatch
{
public:
    explicit CDeviceWatch(CHidBackend& backend) : m_monitor(backend.CreateHotplugMonitor()) {}

    // True when the device list should be read again (an event, or long enough since).
    bool Wait(int timeoutMs)
    {
        timeoutMs = std::max(0, std::min(timeoutMs, kSliceMs));
        bool changed = false;
        if (m_monitor)
            changed = m_monitor->WaitForChange(timeoutMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        const auto now = Clock::now();
        if (!changed && now - m_lastLook < (m_monitor ? kLookAgain : std::chrono::milliseconds(500)))
            return false;
        m_lastLook = now;
        return true;
    }

private:
    std::unique_ptr<CHidHotplugMonitor> m_monitor;
    Clock::time_point m_lastLook = Clock::now();
};

std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string Seconds(uint64_t milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

uint64_t MillisecondsSince(Clock::time_point start)
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string DeviceKey(const CliDeviceChoice& device)
{
    return device.Port.empty() ? device.Path : device.Port;
}

void DevicesJson(CJsonWriter& json, const std::vector<CliDeviceChoice>& devices)
{
    json.Key("devices").BeginArray();
    for (const CliDeviceChoice& d : devices) {
        json.BeginObject();
        WriteDeviceFields(json, d);
        json.EndObject();
    }
    json.EndArray();
}

} // namespace

// ---------------------------------------------------------------------------
// wait

int CheckWait(CliContext& c)
{
    uint32_t timeoutMs = kNoTimeout;
    if (c.Args.Has("--timeout")) {
        const std::string text = c.Args.Value("--timeout");
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400.0 * 365)
            return c.Usage("--timeout: '" + text + "' is not a number of seconds");
        timeoutMs = static_cast<uint32_t>(std::llround(seconds * 1000.0));
    }
    c.Numbers = {timeoutMs};
    return CLI_EXIT_OK;
}

int RunWait(CliContext& c)
{
    const bool gone = c.Args.Has("--gone");
    const uint32_t timeoutMs = c.Numbers.empty() ? kNoTimeout : c.Numbers[0];
    const auto start = Clock::now();
    CCliStopSignals signals;
    CDeviceWatch watch(c.Backends);
    std::vector<CliDeviceChoice> devices;
    bool look = true;
    bool saidReady = false;
    for (;;) {
        if (look) {
            if (!SelectedDevices(c.Backends, c.Global, devices))
                return c.Fail(FailureKind::Refused, "cannot list the HID interfaces of this machine");
            if (devices.empty() == gone)
                break;
            // Watching and not there yet: what a script may wait for before it plugs or unplugs.
            if (!saidReady && !c.Global.Quiet)
                c.Console.ErrLine("pellaro: wait: waiting for " +
                                  std::string(gone ? "the device to go" : "a device") + " with " +
                                  SelectionText(c.Global));
            saidReady = true;
        }
        const uint64_t waited = MillisecondsSince(start);
        if (timeoutMs != kNoTimeout && waited >= timeoutMs) {
            const std::string after = Seconds(timeoutMs);
            return c.Fail(FailureKind::NoDevice,
                          gone ? "a device with " + SelectionText(c.Global) + " is still present after " + after
                               : "no device with " + SelectionText(c.Global) + " appeared within " + after);
        }
        if (CCliStopSignals::Count() > 0)
            return c.Fail(FailureKind::Stopped, "stopped while waiting");
        const uint64_t left = timeoutMs == kNoTimeout ? kSliceMs : timeoutMs - waited;
        look = watch.Wait(static_cast<int>(std::min<uint64_t>(left, kSliceMs)));
    }
    const uint64_t waited = MillisecondsSince(start);
    c.Report.Json.BeginObject().Field("present", !gone);
    DevicesJson(c.Report.Json, devices);
    c.Report.Json.Field("waited_ms", waited).EndObject();
    if (gone) {
        c.Report.Text = "No device with " + SelectionText(c.Global) + " is present.\n";
    } else {
        for (const CliDeviceChoice& d : devices)
            c.Report.Text += "Present: " + DeviceKey(d) + " " + (d.Serial.empty() ? "-" : d.Serial) + " " +
                             d.Path + "\n";
    }
    return CLI_EXIT_OK;
}

// ---------------------------------------------------------------------------
// station

namespace {

// The image and the options of a station run, from its check to its end.
struct CStationState : CCliCommandState
{
    explicit CStationState(CHidBackend& backend) : ImageSession(backend) {}

    // The image is loaded once, by a verify check on a session of its own.
    CDeviceSession ImageSession;
    CliReport ImageReport;
    CliCommandArgs ImageArgs;
    std::unique_ptr<CliContext> ImageContext;
    CliSharedImage Image;
    std::string BackupDir;
    uint32_t Units = 0;   // 0: no limit
};

// One unit on one port: burnt (after its backup), then verified.
struct StationUnit
{
    CliDeviceChoice Device;
    std::string Started;       // UTC time
    Clock::time_point Start;
    std::thread Thread;
    std::atomic<bool> Finished{false};
    int Status = CLI_EXIT_OK;
    CliReport Failure;         // the failing step's report
    uint64_t Milliseconds = 0;
};

std::string BackupName(const std::string& dir, const CliDeviceChoice& device)
{
    std::string stamp = UtcNow();
    stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
    const std::string who =
        FileNamePart(device.Serial.empty() ? DeviceKey(device) : device.Serial + "-" + DeviceKey(device));
    const std::string base = dir + "/" + who + "-" + stamp;
    std::string name = base + ".bin";
    struct stat info {};
    for (int n = 2; ::stat(name.c_str(), &info) == 0 || ::stat((name + ".partial").c_str(), &info) == 0; ++n)
        name = base + "-" + std::to_string(n) + ".bin";
    return name;
}

// Runs one command of the unit on its session. CLI_EXIT_OK, or the status
// with the report in `failure`.
int RunUnitStep(CliContext& base, const CStationState& state, StationUnit& unit, CDeviceSession& session,
                const char* name, CliCommandArgs args)
{
    const CliCommand* command = FindCliCommand(name);
    CliGlobalOptions global = base.Global;
    global.Path = unit.Device.Path;
    global.Port.clear();
    global.Serial.clear();
    global.All = true;   // no progress: several units run at once
    CliReport report;
    CliContext c(global, base.Console, *command, args, base.Backends, session, report);
    c.Transport = base.Transport;
    c.SharedImage = state.Image;
    int status = command->Check ? command->Check(c) : CLI_EXIT_OK;
    if (status == CLI_EXIT_OK && !session.IsDeviceOpened())
        status = OpenSelectedDevice(c, command->Needs);
    if (status == CLI_EXIT_OK)
        status = command->Run(c);
    c.State.reset();
    if (report.Failed)
        status = report.Status;
    if (status != CLI_EXIT_OK) {
        if (!report.Failed) {
            report.Failed = true;
            SetFailure(report.Failure, FailureKind::Refused, name);
            report.Message = std::string(name) + " failed";
        }
        report.Message = std::string(name) + ": " + report.Message;
        unit.Failure = report;
    }
    return status;
}

void RunUnit(CliContext& base, const CStationState& state, StationUnit& unit)
{
    SetDiagnosticsThreadLabel(DeviceKey(unit.Device).c_str());
    CDeviceSession session(base.Backends);
    CliCommandArgs burn;
    burn.Args = {base.Args.Args[0]};
    if (!state.BackupDir.empty()) {
        burn.Options.push_back({"--backup", BackupName(state.BackupDir, unit.Device)});
        // A flag block the burn cannot write back is saved next to the backups.
        burn.Options.push_back({"--backup-dir", state.BackupDir});
    }
    unit.Status = RunUnitStep(base, state, unit, session, "burn", burn);
    if (unit.Status == CLI_EXIT_OK) {
        CliCommandArgs verify;
        verify.Args = {base.Args.Args[0]};
        unit.Status = RunUnitStep(base, state, unit, session, "verify", verify);
    }
    session.CloseDevice();
    unit.Milliseconds = MillisecondsSince(unit.Start);
    SetDiagnosticsThreadLabel(nullptr);
    unit.Finished.store(true);
}

FailureKind KindOf(const CliReport& report)
{
    return report.Failure.Failed() ? report.Failure.Kind : FailureKind::Refused;
}

// "2026-12-12T16:40:01Z sim-2 PSIM-0002 failed stalled 0.4 s: burn: ..."
std::string UnitLine(const StationUnit& unit)
{
    // Port, serial number and message come from the unit: one line, whatever they hold.
    std::string line = unit.Started + " " + EscapedText(DeviceKey(unit.Device)) + " " +
                       (unit.Device.Serial.empty() ? "-" : EscapedText(unit.Device.Serial)) + " ";
    if (unit.Status == CLI_EXIT_OK)
        return line + "passed " + Seconds(unit.Milliseconds);
    return line + "failed " + FailureKindName(KindOf(unit.Failure)) + " " + Seconds(unit.Milliseconds) + ": " +
           EscapedText(unit.Failure.Message);
}

} // namespace

int CheckStation(CliContext& c)
{
    auto state = std::make_unique<CStationState>(c.Backends);
    if (c.Args.Has("--units") && (!ParseDecArg(c.Args.Value("--units"), 1000000, state->Units) || state->Units == 0))
        return c.Usage("--units: '" + c.Args.Value("--units") + "' is not a number from 1 to 1000000");
    if (c.Args.Has("--backup-dir")) {
        state->BackupDir = c.Args.Value("--backup-dir");
        struct stat info {};
        if (state->BackupDir.empty() || ::stat(state->BackupDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return c.Usage("--backup-dir: '" + state->BackupDir + "' is not a folder");
        if (::access(state->BackupDir.c_str(), W_OK | X_OK) != 0)
            return c.Usage("--backup-dir: cannot write into " + state->BackupDir);
    }
    // The image is checked and loaded once, as 'verify IMAGE' loads it.
    state->ImageArgs.Args = {c.Args.Args[0]};
    state->ImageContext = std::make_unique<CliContext>(c.Global, c.Console, *FindCliCommand("verify"), state->ImageArgs,
                                                       c.Backends, state->ImageSession, state->ImageReport);
    const int status = CheckVerify(*state->ImageContext);
    if (status != CLI_EXIT_OK) {
        c.Report = state->ImageReport;
        return status;
    }
    state->Image = state->ImageContext->State->LoadedImage();
    c.State = std::move(state);
    return CLI_EXIT_OK;
}

int RunStation(CliContext& c)
{
    const CStationState& state = static_cast<const CStationState&>(*c.State);
    const bool chatty = !c.Global.Quiet;
    const auto say = [&](const std::string& text) {
        if (chatty)
            c.Console.ErrLine("pellaro: station: " + EscapedText(text));
    };
    const auto result = [&](const std::string& line) {
        if (c.Global.Json) {
            if (chatty)
                c.Console.ErrLine(line);
        } else {
            c.Console.Out(line + "\n");
        }
    };
    CCliStopSignals signals;
    say("waiting for devices with " + SelectionText(c.Global) + " (Ctrl+C ends)");
    c.LogLine("image: " + c.Args.Args[0] + ", sha256 " + state.Image.Sha);
    // --backend auto chose before any device may have been plugged in: it
    // chooses again for the first unit, before any unit runs.
    bool transportSettled = c.Global.Sim.Enabled || !c.Global.ReplayFile.empty() || c.Global.Backend != "auto";

    std::map<std::string, std::unique_ptr<StationUnit>> working;   // by port
    std::vector<std::string> waitingForRemoval;
    std::vector<std::unique_ptr<StationUnit>> done;
    uint32_t started = 0;
    bool accepting = true;
    int status = CLI_EXIT_OK;
    CDeviceWatch watch(c.Backends);
    bool look = true;
    std::vector<CliDeviceChoice> devices;
    for (;;) {
        // Units that have ended.
        for (auto it = working.begin(); it != working.end();) {
            StationUnit& unit = *it->second;
            if (!unit.Finished.load()) {
                ++it;
                continue;
            }
            unit.Thread.join();
            status = std::max(status, unit.Status);
            const std::string line = UnitLine(unit);
            result(line);
            c.LogLine("unit: " + line);
            waitingForRemoval.push_back(it->first);
            say(it->first + ": " + (unit.Status == CLI_EXIT_OK ? "passed" : "failed") + ", unplug the unit");
            done.push_back(std::move(it->second));
            it = working.erase(it);
            look = true;
        }
        if (accepting && (CCliStopSignals::Count() > 0 || (state.Units && started >= state.Units))) {
            accepting = false;
            if (!working.empty())
                say(CCliStopSignals::Count() > 0
                        ? "stopping: the units under way finish the range they are writing"
                        : "the last units are under way");
        }
        if (!accepting && working.empty())
            break;

        if (look) {
            if (!SelectedDevices(c.Backends, c.Global, devices))
                devices.clear();
            if (!transportSettled && !devices.empty() && working.empty()) {
                transportSettled = true;
                const std::string before = c.Backends.TransportName();
                const HidTransportChoice choice =
                    c.Backends.ChooseTransport(c.Global.VendorId, c.Global.ProductId);
                if (choice.Backend && c.Backends.TransportName() != before) {
                    c.Transport = c.Backends.TransportName();
                    if (!choice.Why.empty())
                        say(choice.Why);
                    if (!SelectedDevices(c.Backends, c.Global, devices))   // the paths of that transport
                        devices.clear();
                }
            }
            // A port whose unit was unplugged takes the next one.
            waitingForRemoval.erase(
                std::remove_if(waitingForRemoval.begin(), waitingForRemoval.end(),
                               [&](const std::string& port) {
                                   return std::none_of(devices.begin(), devices.end(), [&](const CliDeviceChoice& d) {
                                       return DeviceKey(d) == port;
                                   });
                               }),
                waitingForRemoval.end());
            for (const CliDeviceChoice& device : devices) {
                const std::string port = DeviceKey(device);
                if (!accepting || working.count(port) ||
                    std::find(waitingForRemoval.begin(), waitingForRemoval.end(), port) != waitingForRemoval.end())
                    continue;
                if (state.Units && started >= state.Units)
                    break;
                auto unit = std::make_unique<StationUnit>();
                unit->Device = device;
                unit->Started = UtcNow();
                unit->Start = Clock::now();
                StationUnit* const u = unit.get();
                say(port + ": " + (device.Serial.empty() ? "a unit" : device.Serial) + " plugged in, burning");
                u->Thread = std::thread([&c, &state, u] { RunUnit(c, state, *u); });
                working[port] = std::move(unit);
                ++started;
            }
        }
        look = watch.Wait(kSliceMs);
    }

    // The counts.
    size_t passed = 0;
    std::map<std::string, size_t> failedByKind;
    CJsonWriter& json = c.Report.Json;
    json.BeginObject().Key("units").BeginArray();
    for (const auto& unit : done) {
        const bool ok = unit->Status == CLI_EXIT_OK;
        passed += ok ? 1 : 0;
        json.BeginObject().Field("time", unit->Started);
        WriteDeviceFields(json, unit->Device);
        json.Field("passed", ok)
            .Field("exit_status", static_cast<uint32_t>(unit->Status))
            .Field("milliseconds", unit->Milliseconds);
        if (!ok) {
            ++failedByKind[FailureKindName(KindOf(unit->Failure))];
            json.Key("error");
            WriteErrorObject(json, unit->Failure);
        }
        json.EndObject();
    }
    json.EndArray()
        .Field("passed", static_cast<uint64_t>(passed))
        .Field("failed", static_cast<uint64_t>(done.size() - passed))
        .Key("failed_by_kind")
        .BeginObject();
    std::string kinds;
    for (const auto& [kind, count] : failedByKind) {
        json.Field(kind.c_str(), static_cast<uint64_t>(count));
        kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
    }
    json.EndObject().Field("stopped", CCliStopSignals::Count() > 0).EndObject();
    const std::string summary = "Station: " + std::to_string(done.size()) + (done.size() == 1 ? " unit, " : " units, ") +
                                std::to_string(passed) + " passed, " + std::to_string(done.size() - passed) +
                                " failed" + (kinds.empty() ? "" : " (" + kinds + ")");
    c.Report.Text = summary + "\n";
    c.LogLine("station: " + summary);
    return status;
}
