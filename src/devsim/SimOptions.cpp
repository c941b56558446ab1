/*
 * Parses the --sim options into SimOptions one argument at a time, then turns them into a
 * simulated HID machine. ParseSimOption looks the name up in kOptions and takes the value from
 * "=value" or the next argument. It stores paths as text and checks the fail mode, and it writes
 * numbers through NumberField within the row's Min and Max. BuildSimulatedMachine checks the
 * options against each other and reads any hotplug timetable. It then adds the unrelated
 * interfaces and the devices to the backend, and hands the devices to a CSimHotplug when there are
 * events. SimulatedMachineMaker wraps that build in a callable.
 */
#include "SimOptions.h"

#include "HexFormat.h"
#include "HidSimBackend.h"
#include "SimDevice.h"
#include "SimHotplug.h"
#include "SimOtherInterface.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Which SimOptions member a table row fills; None marks the bare --sim switch.
enum class Field
{
    None,
    ChipRow,
    FlashFile,
    FailAt,
    FailWith,
    DropWrite,
    CorruptRead,
    VanishAfter,
    Others,
    LatencyUs,
    Count,
    FlashDir,
    FaultDevice,
    Hotplug,
};

struct OptionRow
{
    const char* Name;
    Field Target;
    // Min and Max bound number rows only; rows for text fields leave both at 0.
    uint32_t Min;
    uint32_t Max;
};

constexpr uint32_t kMaxOthers = 32;
constexpr uint32_t kMaxDevices = 16;

// Names must match whole, up to any '=': "--sim-count=4" looks up "--sim-count" and accepts 0 to
// 16.
const OptionRow kOptions[] = {
    {"--sim", Field::None, 0, 0},
    {"--sim-chip", Field::ChipRow, 0, kSimChipRows - 1},
    {"--sim-flash", Field::FlashFile, 0, 0},
    {"--sim-fail-at", Field::FailAt, 1, 0xFFFFFFFF},
    {"--sim-fail-with", Field::FailWith, 0, 0},
    {"--sim-drop-write", Field::DropWrite, 1, 0xFFFFFFFF},
    {"--sim-corrupt-read", Field::CorruptRead, 1, 0xFFFFFFFF},
    {"--sim-vanish-after", Field::VanishAfter, 1, 0xFFFFFFFF},
    {"--sim-others", Field::Others, 0, kMaxOthers},
    {"--sim-latency-us", Field::LatencyUs, 0, 10000000},
    {"--sim-count", Field::Count, 0, kMaxDevices},
    {"--sim-flash-dir", Field::FlashDir, 0, 0},
    {"--sim-fault-device", Field::FaultDevice, 1, kMaxDevices},
    {"--sim-hotplug", Field::Hotplug, 0, 0},
};

// Returns nullptr for None and the text fields; the parser reaches it only for numeric rows.
uint32_t* NumberField(SimOptions& options, Field field)
{
    switch (field) {
    case Field::ChipRow: return &options.ChipRow;
    case Field::FailAt: return &options.FailAt;
    case Field::DropWrite: return &options.DropWrite;
    case Field::CorruptRead: return &options.CorruptRead;
    case Field::VanishAfter: return &options.VanishAfter;
    case Field::Others: return &options.Others;
    case Field::LatencyUs: return &options.LatencyUs;
    case Field::Count: return &options.Count;
    case Field::FaultDevice: return &options.FaultDevice;
    default: return nullptr;
    }
}

} // namespace

bool ParseSimFailMode(const std::string& text, SimFailMode& mode)
{
    static const struct
    {
        const char* Name;
        SimFailMode Mode;
    } kModes[] = {{"stall", SimFailMode::Stall},
                  {"timeout", SimFailMode::Timeout},
                  {"gone", SimFailMode::Gone},
                  {"short", SimFailMode::Short}};
    for (const auto& m : kModes) {
        if (text == m.Name) {
            mode = m.Mode;
            return true;
        }
    }
    return false;
}

SimOptionParse ParseSimOption(int argc, const char* const* argv, int& index, SimOptions& options,
                              std::string& error)
{
    if (index < 0 || index >= argc || !argv[index])
        return SimOptionParse::NotSimOption;
    const std::string arg = argv[index];
    // rfind at position 0 is a prefix test, so only arguments starting with "--sim" go further.
    if (arg.rfind("--sim", 0) != 0)
        return SimOptionParse::NotSimOption;

    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const OptionRow* row = nullptr;
    for (const OptionRow& r : kOptions) {
        if (name == r.Name)
            row = &r;
    }
    // An unknown name that continues "--sim" with '-' (such as "--sim-colour") is an error, so
    // typos are reported. "--simple" goes back as not ours. Bare "--sim" always has a row.
    if (!row) {
        if (name.size() > 5 && name[5] != '-')
            return SimOptionParse::NotSimOption;   // --simple... belongs to someone else
        error = "unknown option " + name;
        return SimOptionParse::Error;
    }

    if (row->Target == Field::None) {
        if (equals != std::string::npos) {
            error = name + " takes no value";
            return SimOptionParse::Error;
        }
        options.Enabled = true;
        ++index;
        return SimOptionParse::Consumed;
    }

    std::string value;
    int used = 1;
    // A separate value is taken only when the next argument does not start with "--", so
    // "--sim-flash --sim" is an error rather than a file named --sim; used counts the arguments
    // consumed.
    if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
    } else if (index + 1 < argc && argv[index + 1] && std::strncmp(argv[index + 1], "--", 2) != 0) {
        value = argv[index + 1];
        used = 2;
    } else {
        error = name + " needs a value";
        return SimOptionParse::Error;
    }

    if (row->Target == Field::FlashFile || row->Target == Field::FlashDir ||
        row->Target == Field::Hotplug) {
        // An empty path, from "--opt=" or an empty next argument, is refused.
        if (value.empty()) {
            error = name + (row->Target == Field::FlashDir ? " needs a folder" : " needs a file name");
            return SimOptionParse::Error;
        }
        (row->Target == Field::FlashFile  ? options.FlashFile
         : row->Target == Field::FlashDir ? options.FlashDir
                                          : options.HotplugScript) = value;
    } else if (row->Target == Field::FailWith) {
        SimFailMode mode;
        if (!ParseSimFailMode(value, mode)) {
            error = name + ": '" + value + "' is none of stall, timeout, gone, short";
            return SimOptionParse::Error;
        }
        // The text is stored rather than the enum, and BuildSimulatedMachine parses it again for
        // each device.
        options.FailWith = value;
    } else {
        uint32_t number = 0;
        // Out-of-range values report the row's bounds: "--sim-count 17" gives "is not a number
        // from 0 to 16".
        if (!ParseStrictNumber(value, 10, number) || number < row->Min || number > row->Max) {
            error = name + ": '" + value + "' is not a number from " + std::to_string(row->Min) +
                    " to " + std::to_string(row->Max);
            return SimOptionParse::Error;
        }
        *NumberField(options, row->Target) = number;
    }
    // Any accepted option turns the simulation on, not only --sim.
    options.Enabled = true;
    index += used;
    return SimOptionParse::Consumed;
}

const char* SimOptionsHelp()
{
    return "  --sim                  use a simulated device instead of hardware\n"
           "  --sim-chip N           flash chip row of the simulated device (0..43, default 42)\n"
           "  --sim-flash FILE       keep the simulated flash in FILE (created if missing)\n"
           "  --sim-fail-at K        the simulated device fails its K-th request\n"
           "  --sim-fail-with HOW    how that request fails: stall (default), timeout, gone, short\n"
           "  --sim-drop-write K     the K-th flash data report is taken but not programmed\n"
           "  --sim-corrupt-read K   one byte of the K-th flash data answer is changed\n"
           "  --sim-vanish-after K   the simulated device is unplugged after K requests\n"
           "  --sim-others N         unrelated HID interfaces listed before it (default 3)\n"
           "  --sim-latency-us N     time the simulated device takes per request\n"
           "  --sim-count N          simulated devices (0..16, default 1) at ports sim-1..sim-N\n"
           "  --sim-flash-dir DIR    keep simulated device k's flash in DIR/flash-k.bin\n"
           "  --sim-fault-device K   the fault options apply to simulated device K only\n"
           "  --sim-hotplug FILE     plug and unplug simulated devices on a timetable, lines of\n"
           "                         'at T s: plug|unplug PORT [SERIAL]'\n";
}

CSimMachine::~CSimMachine()
{
    // The timetable thread calls NotifyChange on this backend, so it is stopped and joined here,
    // before the base backend is torn down.
    m_hotplug.reset();
}

bool BuildSimulatedMachine(const SimOptions& options, std::string& error,
                           std::unique_ptr<CSimMachine>& machine)
{
    machine.reset();
    // One flash file cannot serve several devices; a count of 0 with a file is refused as well.
    if (!options.FlashFile.empty() && options.Count != 1) {
        error = "--sim-flash keeps the flash of one device; give --sim-flash-dir with --sim-count";
        return false;
    }
    if (!options.FlashFile.empty() && !options.FlashDir.empty()) {
        error = "--sim-flash and --sim-flash-dir exclude each other";
        return false;
    }
    // FaultDevice 0 means every device and always passes; any other K must name an existing port.
    if (options.FaultDevice > options.Count) {
        error = "--sim-fault-device " + std::to_string(options.FaultDevice) + ": there are only " +
                std::to_string(options.Count) + " simulated devices";
        return false;
    }
    std::vector<std::string> ports;
    for (uint32_t k = 1; k <= options.Count; ++k)
        ports.push_back("sim-" + std::to_string(k));
    std::vector<SimHotplugEvent> events;
    // The timetable is read and checked against the port names before any interface or device is
    // made.
    if (!options.HotplugScript.empty() &&
        !ReadSimHotplugScript(options.HotplugScript, ports, events, error))
        return false;

    auto backend = std::make_unique<CSimMachine>();
    static const SimOtherKind kKinds[] = {SimOtherKind::Keyboard, SimOtherKind::Mouse,
                                          SimOtherKind::ConsumerControl};
    // Unrelated interfaces cycle through keyboard, mouse and consumer control, and each round of
    // three raises the product id by one, so i = 4 is a mouse with its default product id plus 1.
    for (uint32_t i = 0; i < options.Others && i < kMaxOthers; ++i) {
        const SimOtherKind kind = kKinds[i % 3];
        HidAttributes attributes = CSimOtherInterface::DefaultAttributes(kind);
        attributes.ProductID = static_cast<uint16_t>(attributes.ProductID + i / 3);
        backend->AddNode(std::make_shared<CSimOtherInterface>(kind, attributes));
    }
    std::vector<std::shared_ptr<CSimDevice>> made;
    for (uint32_t k = 1; k <= options.Count; ++k) {
        SimDeviceOptions deviceOptions;
        deviceOptions.Port = ports[k - 1];
        deviceOptions.Serial = SimUnitSerial(k, 1);
        deviceOptions.ChipRow = options.ChipRow;
        // With a folder each device gets its own file, so device 2 uses DIR/flash-2.bin. Otherwise
        // devices take FlashFile, which the checks above allow only with one device, or which is
        // empty for memory.
        deviceOptions.FlashFile = !options.FlashDir.empty()
                                      ? options.FlashDir + "/flash-" + std::to_string(k) + ".bin"
                                      : options.FlashFile;
        deviceOptions.LatencyUs = options.LatencyUs;
        // Nobody reads the request log of a device the front ends simulate,
        // and a station's devices serve units for hours.
        deviceOptions.LogRequests = false;
        // Fault options reach every device when FaultDevice is 0, and otherwise only device K.
        if (options.FaultDevice == 0 || options.FaultDevice == k) {
            deviceOptions.Faults.FailAtRequest = options.FailAt;
            ParseSimFailMode(options.FailWith, deviceOptions.Faults.FailWith);
            deviceOptions.Faults.DropWriteAt = options.DropWrite;
            deviceOptions.Faults.CorruptReadAt = options.CorruptRead;
            deviceOptions.Faults.VanishAfterRequests = options.VanishAfter;
        }
        std::unique_ptr<CSimDevice> device = CSimDevice::Create(deviceOptions, error);
        if (!device) {
            // With several devices the error is prefixed with the number of the one that failed.
            if (options.Count > 1)
                error = "simulated device " + std::to_string(k) + ": " + error;
            return false;
        }
        // Devices() keeps raw pointers in port order, while made and the backend's node list hold
        // the shared_ptrs.
        backend->m_devices.push_back(device.get());
        made.push_back(std::shared_ptr<CSimDevice>(std::move(device)));
        backend->AddNode(made.back());
    }

    // Without events no CSimHotplug is made and no timetable thread runs.
    if (!events.empty())
        backend->m_hotplug = std::make_unique<CSimHotplug>(*backend, std::move(made), std::move(events));
    machine = std::move(backend);
    return true;
}

HidBackendMaker SimulatedMachineMaker(const SimOptions& options)
{
    // The lambda captures the options by value, so the maker stays usable after the caller's
    // SimOptions is gone.
    return [options](std::string& error) -> std::unique_ptr<CHidBackend> {
        std::unique_ptr<CSimMachine> machine;
        if (!BuildSimulatedMachine(options, error, machine))
            return nullptr;
        return machine;
    };
}
