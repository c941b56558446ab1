// The command-line options that put the front ends on the simulated device
// instead of hardware, and the one call that builds it.
#pragma once

#include "HidBackendStack.h"
#include "HidSimBackend.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CSimDevice;
class CSimHotplug;
enum class SimFailMode;

// "stall", "timeout", "gone" or "short"; false for anything else.
bool ParseSimFailMode(const std::string& text, SimFailMode& mode);

struct SimOptions
{
    bool Enabled = false;        // --sim, or any other --sim-... option
    uint32_t ChipRow = 42;       // --sim-chip N (0..43)
    std::string FlashFile;       // --sim-flash FILE: the flash persists in this file
    uint32_t FailAt = 0;         // --sim-fail-at K: fail the K-th HID request
    std::string FailWith = "stall";   // --sim-fail-with stall|timeout|gone|short
    uint32_t DropWrite = 0;      // --sim-drop-write K: take the K-th flash data report without programming it
    uint32_t CorruptRead = 0;    // --sim-corrupt-read K: change one byte of the K-th flash data answer
    uint32_t VanishAfter = 0;    // --sim-vanish-after K: unplug after K requests
    uint32_t Others = 3;         // --sim-others N: unrelated interfaces listed first
    uint32_t LatencyUs = 0;      // --sim-latency-us N: time each request takes
    uint32_t Count = 1;          // --sim-count N: matching devices (ports sim-1 .. sim-N)
    std::string FlashDir;        // --sim-flash-dir DIR: device k's flash in DIR/flash-k.bin
    uint32_t FaultDevice = 0;    // --sim-fault-device K: the faults apply to device K only (0: all)
    std::string HotplugScript;   // --sim-hotplug FILE: when devices are plugged and unplugged
};

enum class SimOptionParse
{
    NotSimOption,   // argv[index] is none of ours; index unchanged
    Consumed,       // taken; index moved past the option and its value
    Error,          // one of ours but unusable; error says why, index unchanged
};

// Tries to take one option at argv[index]. Values come as "--opt value" or
// "--opt=value".
SimOptionParse ParseSimOption(int argc, const char* const* argv, int& index, SimOptions& options,
                              std::string& error);

// One line per option, for the front ends' usage text.
const char* SimOptionsHelp();

// The simulated machine: a HID backend with options.Others unrelated
// interfaces, then options.Count devices at ports sim-1 .. sim-N with serial
// numbers PSIM-0001 ..., and the hotplug timetable, which runs for as long as
// the machine lives.
class CSimMachine : public CHidSimBackend
{
public:
    ~CSimMachine() override;   // stops the timetable before the devices go
    // The devices, in port order.
    const std::vector<CSimDevice*>& Devices() const { return m_devices; }

private:
    friend bool BuildSimulatedMachine(const SimOptions& options, std::string& error,
                                      std::unique_ptr<CSimMachine>& machine);
    std::vector<CSimDevice*> m_devices;
    std::unique_ptr<CSimHotplug> m_hotplug;
};

// Builds the simulated machine the options describe. True with it in
// `machine`, or false with the reason (a flash file that cannot be used, say)
// in `error`.
bool BuildSimulatedMachine(const SimOptions& options, std::string& error,
                           std::unique_ptr<CSimMachine>& machine);
// How a front end's backend stack makes the machine (a copy of the options).
HidBackendMaker SimulatedMachineMaker(const SimOptions& options);
