// The subcommands of `pellaro`, one table row each, and what they share: the
// parsed command line, the console, the device session the row asks for, and
// the report every command fills and the runner renders once, as text or as
// JSON.
#pragma once

#include "CliArgs.h"
#include "CliOutput.h"
#include "DeviceSession.h"
#include "Failure.h"
#include "HidBackendStack.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Runs the tool: the whole command line in, the exit status out. Results go to
// `out`, errors, progress, trace and diagnostics to `err`. `hidraw`, when
// given, stands in for the kernel's HID nodes (tests).
int RunPellaro(int argc, const char* const* argv, FILE* out, FILE* err, bool errIsTerminal,
               CHidBackend* hidraw = nullptr);

// The exit status a failure of this kind gives: usage 2, no device 3, a
// flash that differs from the image 4, anything else 1.
int ExitStatusOfKind(FailureKind kind);

// What a command produced. The runner prints it once: in text mode the text
// on standard output, then the notes and the error line on standard error;
// with --json exactly one JSON value on standard output: the result, or on
// failure {"error":{...}} with the partial result under "result".
struct CliReport
{
    CJsonWriter Json;                // the result as one JSON value (empty: none)
    std::string Text;                // the result as text for standard output
    std::string Summary;             // the result in one line (--all); "": the first line of Text
    std::vector<std::string> Notes;  // messages shown before the error line (text mode)
    bool Failed = false;
    int Status = CLI_EXIT_OK;
    FailureRecord Failure;           // kind, step and errno of the failure
    std::string Message;             // the error in words
    bool PartialResult = false;      // Json holds what was achieved before the failure
    bool OutputToErr = false;        // standard output carries data (dump -): results go to standard error
};

// What a command keeps from its argument check to its run (a flash command's
// programmer and loaded image, for example).
class CFlashFile;

// An image one check loaded, for the other devices of the run: the file with
// the bytes, and their SHA-256.
struct CliSharedImage
{
    const CFlashFile* File = nullptr;   // null: none
    std::string Sha;
};

class CCliCommandState
{
public:
    virtual ~CCliCommandState() = default;
    // The image the check loaded, for other devices of the same run to share.
    virtual CliSharedImage LoadedImage() const { return CliSharedImage(); }
};

struct CliCommand;

struct CliContext
{
    CliContext(CliGlobalOptions& global, CCliConsole& console, const CliCommand& command,
               CliCommandArgs& args, CHidBackendStack& backends, CDeviceSession& session, CliReport& report)
        : Global(global), Console(console), Command(command), Args(args), Backends(backends), Session(session),
          Report(report)
    {
    }

    CliGlobalOptions& Global;
    CCliConsole& Console;
    const CliCommand& Command;
    CliCommandArgs& Args;
    CHidBackendStack& Backends;   // what serves the run: every session of the run is made on it
    CDeviceSession& Session;   // opened by the runner when the command's row needs the device
    CliReport& Report;
    uint32_t DeviceIndex = 0xFFFF;               // enumeration index of the opened interface
    std::vector<uint32_t> Numbers;               // arguments as the check parsed them
    std::unique_ptr<CCliCommandState> State;
    CCliLog* Log = nullptr;                      // --log, when given
    std::string Transport = "simulated";         // hidraw or usb on hardware
    // With several devices in one run: the image another device's check
    // loaded, shared instead of loaded (and hashed) again (File null: load it).
    CliSharedImage SharedImage;

    // A line for the --log file (nothing without one).
    void LogLine(const std::string& text) const
    {
        if (Log)
            Log->Line(LogLabel + text);
    }
    std::string LogLabel;   // "[sim-2] " when one run serves several devices

    // The command's name as the error lines show it ("reg read").
    std::string Name() const;
    // Records the command's failure and returns its exit status (from the
    // kind unless given). `message` is the error in words.
    int Fail(FailureKind kind, const std::string& message, int status = -1,
             const FailureRecord* record = nullptr);
    // A failure the core recorded: its sentence, after `prefix` when given.
    int Fail(const FailureRecord& failure, const std::string& prefix = std::string(),
             int status = -1);
    // A usage error: the line and a hint at --help; returns CLI_EXIT_USAGE.
    int Usage(const std::string& why);
    ProgressMode Progress() const;
};

// What a command needs opened before it runs.
enum class CliDeviceNeed
{
    None,       // no device (list, caps, image-info open what they need themselves)
    Open,       // the matching interface, whatever its reports
    Commands,   // the matching interface with the report slots every command needs
};

struct CliCommand
{
    const char* Group;      // "reg", "iic", "gpio" or null
    const char* Name;
    const char* Synopsis;   // arguments after the command words
    const char* Summary;
    const char* Details;    // help text below the synopsis, may be null
    size_t MinArgs;
    size_t MaxArgs;         // kAnyCount: no limit
    const CliOptionInfo* Options;
    CliDeviceNeed Needs;
    // Checks the arguments before any device is touched (may be null).
    // Returns CLI_EXIT_OK or the status of the failure it recorded.
    int (*Check)(CliContext& context);
    int (*Run)(CliContext& context);
    unsigned Flags = 0;     // kCliEachDevice, kCliUnitLog
};

// The command runs on every matching device with --all.
constexpr unsigned kCliEachDevice = 1;
// --log receives the command's own lines (one per unit), not every request.
constexpr unsigned kCliUnitLog = 2;

// The row of a command without a group ("burn"); null when none.
const CliCommand* FindCliCommand(const char* name);

// Opens the device the global options select (--path, or the first match
// within --port and --serial), as the command's row asks. Returns
// CLI_EXIT_OK, or the status of the failure it recorded.
int OpenSelectedDevice(CliContext& context, CliDeviceNeed need);

// {"kind","message","step","errno"} of a failed report.
void WriteErrorObject(CJsonWriter& json, const CliReport& report);

// "VID 32ED PID 3200" and, when given, " at port 1-1.4" and " with serial S".
std::string SelectionText(const CliGlobalOptions& global);

// One device a run may serve: its first interface the options select.
struct CliDeviceChoice
{
    std::string Path;
    std::string Port;
    std::string Serial;
};
// "port", "serial" and "path" of a device as fields of the open JSON object.
void WriteDeviceFields(CJsonWriter& json, const CliDeviceChoice& device);
// A port or serial as part of a file name: letters, digits, '.', '-' and '_'
// stay, anything else (a '/', a space) becomes '_'; never empty nor hidden.
std::string FileNamePart(const std::string& text);

// Every device the options select (IDs, --port, --serial), one entry per
// device (its first selected interface), in enumeration order. False when
// the interfaces cannot be listed.
bool SelectedDevices(CHidBackend& backend, const CliGlobalOptions& global,
                     std::vector<CliDeviceChoice>& devices);

// The port and serial of the interface at `path` (empty when not told).
// False when no interface has that path.
bool InterfaceOfPath(CHidBackend& backend, const std::string& path, CliDeviceChoice& where);

// --all: runs the command on every selected device at once, one thread per
// device, and reports per device and in sum (CliAllDevices.cpp).
int RunOnAllDevices(CliContext& context);

constexpr size_t kAnyCount = static_cast<size_t>(-1);

// The USB interface (sysfs name, "1-1:1.1") behind an interface path of the
// hidraw or the usb backend; empty for anything else.
std::string UsbInterfaceOfPath(const std::string& path);

// "VID 32ED PID 3200" of the IDs asked for.
std::string DeviceIds(const CliGlobalOptions& global);

// Subcommands (CliDeviceCommands.cpp).
int CheckRegRead(CliContext& context);
int RunRegRead(CliContext& context);
int CheckRegWrite(CliContext& context);
int RunRegWrite(CliContext& context);
int CheckIicWrite(CliContext& context);
int RunIicWrite(CliContext& context);
int CheckIicRead(CliContext& context);
int RunIicRead(CliContext& context);
int CheckGpioDir(CliContext& context);
int CheckGpioWrite(CliContext& context);
int RunGpioSet(CliContext& context);
int CheckGpioRead(CliContext& context);
int RunGpioRead(CliContext& context);
int RunFwVersion(CliContext& context);
int RunHdmiInfo(CliContext& context);
int RunDrmInfo(CliContext& context);
int RunInfo(CliContext& context);

// Subcommands (CliHidCommands.cpp).
int RunList(CliContext& context);
int RunCaps(CliContext& context);

// Subcommands (CliStation.cpp).
int CheckWait(CliContext& context);
int RunWait(CliContext& context);
int CheckStation(CliContext& context);
int RunStation(CliContext& context);

// Subcommands (CliGetId.cpp, CliBurn.cpp, CliVerify.cpp, CliDump.cpp, CliImageInfo.cpp).
int RunGetId(CliContext& context);
int CheckBurn(CliContext& context);
int CheckWriteBlock(CliContext& context);
int RunWriteBlock(CliContext& context);
int RunBurn(CliContext& context);
int CheckVerify(CliContext& context);
int RunVerify(CliContext& context);
int CheckDump(CliContext& context);
int RunDump(CliContext& context);
int RunImageInfo(CliContext& context);
// The flash chip of `info`: "WIN__W25Q64BV (row 42, 8192 KB)" in `line` and a
// JSON object (or null) in `json`; false with the failure when it cannot be
// identified.
bool DescribeFlashChip(CliContext& context, std::string& line, CJsonWriter& json,
                       FailureRecord& failure);
