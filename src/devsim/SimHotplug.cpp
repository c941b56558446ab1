/*
 * Reads a hotplug timetable into time-sorted events and plays them on a worker thread against the
 * simulated devices. ReadSimHotplugScript reads bounded lines, strips comments and blanks, and
 * turns each line into a port index with ParseLine. The constructor sets each port's starting
 * presence and plug count from its first event, then starts Run. Run waits on the condition
 * variable until each due time and calls Apply. The destructor sets the stop flag under the mutex
 * and joins the thread, which cuts any wait short.
 */
#include "SimHotplug.h"

#include "BoundedRead.h"
#include "HidSimBackend.h"
#include "SimDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

constexpr double kMaxSeconds = 24.0 * 3600.0;
// A timetable is a few lines a person wrote: these limits are far above any
// real one and keep a wrong file (a device, a pipe without end) from filling
// the memory.
constexpr unsigned kMaxLines = 10000;
constexpr size_t kMaxLineBytes = 1024;
constexpr uint64_t kMaxBytes = 1024 * 1024;

// Seconds written in decimal: digits with an optional fraction ("1.5").
bool ParseSeconds(const std::string& text, double& seconds)
{
    // The scan admits only digits and at most one dot, so strtod never sees signs, exponents, hex
    // or "inf": "1.5" passes, while "1.5.2", "-1" and "1e3" do not.
    size_t digits = 0;
    size_t dots = 0;
    for (const char ch : text) {
        if (ch >= '0' && ch <= '9')
            ++digits;
        else if (ch == '.' && dots == 0)
            ++dots;
        else
            return false;
    }
    if (digits == 0 || text.size() > 32)
        return false;
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // end must reach the terminator, so the whole text was the number; the range check makes 86400
    // the last time allowed.
    return *end == '\0' && seconds >= 0 && seconds <= kMaxSeconds;
}

std::string Trimmed(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return std::string();
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// "at T s: plug|unplug PORT [SERIAL]"; false with the reason.
bool ParseLine(const std::string& line, const std::vector<std::string>& ports, SimHotplugEvent& event,
               std::string& why)
{
    std::istringstream words(line);
    std::string at, time, unit, action, port, serial, extra;
    // Reading one word past the serial catches trailing tokens, because extra is filled only if
    // the line has too many words. Missing words stay empty, so a short line fails the checks
    // below.
    words >> at >> time >> unit >> action >> port >> serial >> extra;
    if (at != "at" || unit != "s:" || port.empty() || !extra.empty()) {
        why = "expected 'at T s: plug|unplug PORT'";
        return false;
    }
    double seconds = 0;
    if (!ParseSeconds(time, seconds)) {
        why = "'" + time + "' is not a time in seconds from 0 to 86400";
        return false;
    }
    if (action != "plug" && action != "unplug") {
        why = "'" + action + "' is neither plug nor unplug";
        return false;
    }
    if (action == "unplug" && !serial.empty()) {
        why = "unplug takes no serial number";
        return false;
    }
    const auto found = std::find(ports.begin(), ports.end(), port);
    if (found == ports.end()) {
        why = "no simulated device at port '" + port + "'" +
              (ports.empty() ? std::string(" (there are none)")
                             : " (ports are " + ports.front() + " to " + ports.back() + ")");
        return false;
    }
    if (serial.size() > 64) {
        why = "the serial number is longer than 64 characters";
        return false;
    }
    event.AtSeconds = seconds;
    event.Plug = action == "plug";
    // Device is the port's position in ports, so "sim-3" among sim-1..sim-4 gives 2.
    event.Device = static_cast<size_t>(found - ports.begin());
    event.Serial = serial;
    return true;
}

} // namespace

std::string SimUnitSerial(size_t device, unsigned unit)
{
    char text[48];
    // Units 0 and 1 get the bare form: device 3, unit 1 gives PSIM-0003, and unit 2 gives
    // PSIM-0003-2.
    if (unit <= 1)
        std::snprintf(text, sizeof text, "PSIM-%04zu", device);
    else
        std::snprintf(text, sizeof text, "PSIM-%04zu-%u", device, unit);
    return text;
}

bool ReadSimHotplugScript(const std::string& path, const std::vector<std::string>& ports,
                          std::vector<SimHotplugEvent>& events, std::string& error)
{
    events.clear();
    CBoundedLineReader in(kMaxLineBytes, kMaxBytes);
    if (!in.Open(path)) {
        error = "cannot read the hotplug timetable " + path + ": " + std::strerror(in.Errno());
        return false;
    }
    std::string line;
    for (unsigned number = 1;; ++number) {
        const BoundedReadStatus status = in.Next(line);
        if (status == BoundedReadStatus::End)
            break;
        if (status == BoundedReadStatus::Error) {
            error = "cannot read the hotplug timetable " + path + ": " + std::strerror(in.Errno());
            return false;
        }
        if (status == BoundedReadStatus::LineTooLong) {
            error = path + " line " + std::to_string(number) + ": longer than " +
                    std::to_string(kMaxLineBytes) + " bytes";
            return false;
        }
        if (status == BoundedReadStatus::TooLarge) {
            error = path + ": larger than " + std::to_string(kMaxBytes) + " bytes";
            return false;
        }
        if (number > kMaxLines) {
            error = path + ": more than " + std::to_string(kMaxLines) + " lines";
            return false;
        }
        // Everything from the first '#' is a comment, so a serial cannot contain '#'.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = Trimmed(line);
        if (line.empty())
            continue;
        SimHotplugEvent event;
        std::string why;
        if (!ParseLine(line, ports, event, why)) {
            error = path + " line " + std::to_string(number) + ": " + why;
            return false;
        }
        events.push_back(event);
    }
    // The stable sort keeps lines with the same time in file order, so "plug" then "unplug" at 1 s
    // run in that order.
    std::stable_sort(events.begin(), events.end(),
                     [](const SimHotplugEvent& a, const SimHotplugEvent& b) { return a.AtSeconds < b.AtSeconds; });
    return true;
}

CSimHotplug::CSimHotplug(CHidSimBackend& backend, std::vector<std::shared_ptr<CSimDevice>> devices,
                         std::vector<SimHotplugEvent> events)
    : m_backend(backend), m_devices(std::move(devices)), m_events(std::move(events)),
      m_plugs(m_devices.size(), 0)
{
    // A port whose first event plugs it starts empty; one that is first
    // unplugged holds its first unit from the start.
    std::vector<bool> seen(m_devices.size(), false);
    // m_plugs counts a unit present from the start as plug 1, so the port's next plug becomes unit
    // 2.
    for (const SimHotplugEvent& event : m_events) {
        if (seen[event.Device])
            continue;
        seen[event.Device] = true;
        if (event.Plug)
            m_devices[event.Device]->SetPresent(false);
        else
            m_plugs[event.Device] = 1;
    }
    for (size_t k = 0; k < m_devices.size(); ++k)
        if (!seen[k])
            m_plugs[k] = 1;
    // The thread starts last, after every member Run reads has been set.
    m_thread = std::thread([this] { Run(); });
}

CSimHotplug::~CSimHotplug()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void CSimHotplug::Run()
{
    const auto start = std::chrono::steady_clock::now();
    for (const SimHotplugEvent& event : m_events) {
        // Due times count from Run's start on the monotonic clock, so wall-clock changes do not
        // move them; an event whose time has already passed fires at once.
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(event.AtSeconds));
        std::unique_lock<std::mutex> lock(m_mutex);
        // wait_until returns true only when the stop predicate holds, which ends the timetable;
        // false means the due time came.
        if (m_wake.wait_until(lock, due, [this] { return m_bStop; }))
            return;
        // Apply runs without the mutex, so the destructor never waits on a device change to set
        // the stop flag.
        lock.unlock();
        Apply(event);
    }
}

void CSimHotplug::Apply(const SimHotplugEvent& event)
{
    CSimDevice& device = *m_devices[event.Device];
    if (event.Plug) {
        // Plugging a present device or unplugging an absent one changes nothing and sends no
        // notification.
        if (device.Present())
            return;
        // Each plug is another unit: its own serial, its fault counters from the start.
        const unsigned unit = ++m_plugs[event.Device];
        // The timetable's serial wins. Otherwise units from the second on get a generated one,
        // using Device + 1 because SimUnitSerial counts ports from 1. A first-unit plug without a
        // serial keeps the device's current serial.
        if (!event.Serial.empty())
            device.SetSerial(event.Serial);
        else if (unit > 1)
            device.SetSerial(SimUnitSerial(event.Device + 1, unit));
        device.ResetRequestCount();
        device.SetPresent(true);
    } else {
        if (!device.Present())
            return;
        device.SetPresent(false);
    }
    m_backend.NotifyChange();
}
