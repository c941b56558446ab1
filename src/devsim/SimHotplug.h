// Plugging and unplugging simulated devices on a timetable, for the commands
// that wait for devices to come and go. The timetable is a small text file:
//
//   # comments and blank lines are ignored
//   at 0 s: plug sim-1
//   at 1.5 s: unplug sim-1
//   at 2 s: plug sim-1 UNIT-0042     (a new unit, with its serial number)
//
// Times count from the moment the devices are installed. A port whose first
// line plugs it starts unplugged.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CHidSimBackend;
class CSimDevice;

struct SimHotplugEvent
{
    double AtSeconds = 0;
    bool Plug = false;
    size_t Device = 0;     // index into the ports the timetable was read against
    std::string Serial;    // plug: the new unit's serial ("": the port's next one)
};

// The serial number of the unit-th unit (from 1) plugged into simulated
// device k's port (from 1): "PSIM-0003", then "PSIM-0003-2" and so on.
std::string SimUnitSerial(size_t device, unsigned unit);

// Reads a timetable against the ports ("sim-1", ...). False with the file,
// line and reason in `error`. Events come back in time order (stable).
bool ReadSimHotplugScript(const std::string& path, const std::vector<std::string>& ports,
                          std::vector<SimHotplugEvent>& events, std::string& error);

// Carries out a timetable on its own thread until it ends or the object goes.
class CSimHotplug
{
public:
    // Devices not plugged at the start are marked absent at once.
    CSimHotplug(CHidSimBackend& backend, std::vector<std::shared_ptr<CSimDevice>> devices,
                std::vector<SimHotplugEvent> events);
    ~CSimHotplug();   // stops the timetable and joins its thread
    CSimHotplug(const CSimHotplug&) = delete;
    CSimHotplug& operator=(const CSimHotplug&) = delete;

private:
    void Run();
    void Apply(const SimHotplugEvent& event);

    CHidSimBackend& m_backend;
    std::vector<std::shared_ptr<CSimDevice>> m_devices;
    std::vector<SimHotplugEvent> m_events;
    std::vector<unsigned> m_plugs;   // per device: how many times it was plugged in
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bStop = false;
    std::thread m_thread;
};
