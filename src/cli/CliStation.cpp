// `wait` and `station`: devices coming and going. Both follow the system's
// hotplug events (the backend's monitor) and look at the device list again
// when one arrives; without a monitor they look now and then.
#include "CliCommands.h"
#include "CliCommandList.h"
#include "CliDevices.h"
#include "CliUnitRecord.h"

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
    CliUnitHandle Record;      // its unit record (null: none kept)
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
    const std::string started = UnitTimeNow();
    int status = command->Check ? command->Check(c) : CLI_EXIT_OK;
    if (status == CLI_EXIT_OK && !session.IsDeviceOpened())
        status = OpenSelectedDevice(c, command->Needs);
    if (status == CLI_EXIT_OK)
        status = command->Run(c);
    if (report.Failed)
        status = report.Status;
    RecordUnitStep(unit.Record, name, started, status, c);
    c.State.reset();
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
    unit.Record = StartUnit(base, unit.Device, "station", base.Args.Args[0], state.Image.Sha);
    CDeviceSession session(base.Backends);
    CliCommandArgs burn;
    burn.Args = {base.Args.Args[0]};
    if (!state.BackupDir.empty()) {
        burn.Options.push_back({"--backup", BackupName(state.BackupDir, unit.Device)});
        // A flag block the burn cannot write back is saved next to the backups.
        burn.Options.push_back({"--backup-dir", state.BackupDir});
    }
    unit.Status = RunUnitStep(base, state, unit, session, "burn", burn);
    // A burn of the entire image passes only when its own compare read the
    // whole image back equal: a second pass would read it again for nothing.
    if (unit.Status == CLI_EXIT_OK && base.Args.Has("--verify-again")) {
        CliCommandArgs verify;
        verify.Args = {base.Args.Args[0]};
        unit.Status = RunUnitStep(base, state, unit, session, "verify", verify);
    }
    session.CloseDevice();
    FinishUnit(base, unit.Record, unit.Status, unit.Failure);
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

namespace {

// One station run: the units under way by port, the ports waiting for their
// unit to go, the units done.
class CStationLoop
{
public:
    CStationLoop(CliContext& c, const CStationState& state)
        : m_c(c), m_state(state), m_bChatty(!c.Global.Quiet), m_watch(c.Backends),
          // --backend auto chose before any device may have been plugged in:
          // it chooses again for the first unit, before any unit runs.
          m_bTransportSettled(c.Global.Sim.Enabled || !c.Global.ReplayFile.empty() || c.Global.Backend != "auto")
    {
    }

    int Run()
    {
        Say("waiting for devices with " + SelectionText(m_c.Global) + " (Ctrl+C ends)");
        m_c.LogLine("image: " + m_c.Args.Args[0] + ", sha256 " + m_state.Image.Sha);
        bool look = true;
        for (;;) {
            look = CollectFinished() || look;
            UpdateAccepting();
            if (!m_bAccepting && m_working.empty())
                break;
            if (look) {
                LookForDevices();
                StartUnits();
            }
            look = m_watch.Wait(kSliceMs);
        }
        Summarize();
        return m_nStatus;
    }

private:
    void Say(const std::string& text) const
    {
        if (m_bChatty)
            m_c.Console.ErrLine("pellaro: station: " + EscapedText(text));
    }
    void Result(const std::string& line) const
    {
        if (!m_c.Global.Json)
            m_c.Console.Out(line + "\n");
        else if (m_bChatty)
            m_c.Console.ErrLine(line);
    }

    // Units that have ended: their line, and their port waits for the unplug.
    bool CollectFinished()
    {
        bool any = false;
        for (auto it = m_working.begin(); it != m_working.end();) {
            StationUnit& unit = *it->second;
            if (!unit.Finished.load()) {
                ++it;
                continue;
            }
            unit.Thread.join();
            m_nStatus = std::max(m_nStatus, unit.Status);
            const std::string line = UnitLine(unit);
            Result(line);
            m_c.LogLine("unit: " + line);
            m_waitingForRemoval.push_back(it->first);
            Say(it->first + ": " + (unit.Status == CLI_EXIT_OK ? "passed" : "failed") + ", unplug the unit");
            m_done.push_back(std::move(it->second));
            it = m_working.erase(it);
            any = true;
        }
        return any;
    }

    // Ctrl+C, or --units reached: no new unit from now on.
    void UpdateAccepting()
    {
        if (!m_bAccepting || (CCliStopSignals::Count() == 0 && !(m_state.Units && m_nStarted >= m_state.Units)))
            return;
        m_bAccepting = false;
        if (!m_working.empty())
            Say(CCliStopSignals::Count() > 0 ? "stopping: the units under way finish the range they are writing"
                                             : "the last units are under way");
    }

    // The devices present; the transport settled at the first; the ports
    // whose unit was unplugged free again.
    void LookForDevices()
    {
        if (!SelectedDevices(m_c.Backends, m_c.Global, m_devices))
            m_devices.clear();
        if (!m_bTransportSettled && !m_devices.empty() && m_working.empty()) {
            m_bTransportSettled = true;
            const std::string before = m_c.Backends.TransportName();
            const HidTransportChoice choice = m_c.Backends.ChooseTransport(m_c.Global.VendorId, m_c.Global.ProductId);
            if (choice.Backend && m_c.Backends.TransportName() != before) {
                m_c.Transport = m_c.Backends.TransportName();
                if (!choice.Why.empty())
                    Say(choice.Why);
                if (!SelectedDevices(m_c.Backends, m_c.Global, m_devices))   // the paths of that transport
                    m_devices.clear();
            }
        }
        const auto present = [&](const std::string& port) {
            return std::any_of(m_devices.begin(), m_devices.end(),
                               [&](const CliDeviceChoice& d) { return DeviceKey(d) == port; });
        };
        std::erase_if(m_waitingForRemoval, [&](const std::string& port) { return !present(port); });
    }

    // A unit of its own for each free port with a device.
    void StartUnits()
    {
        for (const CliDeviceChoice& device : m_devices) {
            const std::string port = DeviceKey(device);
            if (!m_bAccepting || m_working.count(port) ||
                std::find(m_waitingForRemoval.begin(), m_waitingForRemoval.end(), port) != m_waitingForRemoval.end())
                continue;
            if (m_state.Units && m_nStarted >= m_state.Units)
                break;
            auto unit = std::make_unique<StationUnit>();
            unit->Device = device;
            unit->Started = UtcNow();
            unit->Start = Clock::now();
            StationUnit* const u = unit.get();
            Say(port + ": " + (device.Serial.empty() ? "a unit" : device.Serial) + " plugged in, burning");
            CliContext& c = m_c;
            const CStationState& state = m_state;
            u->Thread = std::thread([&c, &state, u] { RunUnit(c, state, *u); });
            m_working[port] = std::move(unit);
            ++m_nStarted;
        }
    }

    // The counts: passed, and failed by kind.
    void Summarize()
    {
        size_t passed = 0;
        std::map<std::string, size_t> failedByKind;
        CJsonWriter& json = m_c.Report.Json;
        json.BeginObject().Key("units").BeginArray();
        for (const auto& unit : m_done) {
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
            .Field("failed", static_cast<uint64_t>(m_done.size() - passed))
            .Key("failed_by_kind")
            .BeginObject();
        std::string kinds;
        for (const auto& [kind, count] : failedByKind) {
            json.Field(kind.c_str(), static_cast<uint64_t>(count));
            kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
        }
        json.EndObject().Field("stopped", CCliStopSignals::Count() > 0).EndObject();
        const std::string summary = "Station: " + std::to_string(m_done.size()) +
                                    (m_done.size() == 1 ? " unit, " : " units, ") + std::to_string(passed) +
                                    " passed, " + std::to_string(m_done.size() - passed) + " failed" +
                                    (kinds.empty() ? "" : " (" + kinds + ")");
        m_c.Report.Text = summary + "\n";
        m_c.LogLine("station: " + summary);
    }

    CliContext& m_c;
    const CStationState& m_state;
    const bool m_bChatty;
    CDeviceWatch m_watch;
    bool m_bTransportSettled;
    bool m_bAccepting = true;
    std::map<std::string, std::unique_ptr<StationUnit>> m_working;   // by port
    std::vector<std::string> m_waitingForRemoval;
    std::vector<std::unique_ptr<StationUnit>> m_done;
    std::vector<CliDeviceChoice> m_devices;
    uint32_t m_nStarted = 0;
    int m_nStatus = CLI_EXIT_OK;
};

} // namespace

int RunStation(CliContext& c)
{
    CCliStopSignals signals;
    CStationLoop loop(c, static_cast<const CStationState&>(*c.State));
    return loop.Run();
}
