/*
 * Runs one invocation of the command-line tool from start to finish. RunPellaro parses the global
 * options and resolves the command words against the kCommands table, or prints help or the
 * version instead. It then checks the command's arguments, builds the HID backend stack, opens the
 * selected device and calls the command's Run function. Results, notes and failures collect in one
 * CliReport through CliContext::Fail, and Render prints that report once at the end, as JSON or as
 * text, with the log getting the same result. The help texts are built from the same table rows.
 * The order of steps matters: the check runs before any backend exists, command state is released
 * before the device is closed, and a replay must be used up before success stands.
 */
#include "CliCommands.h"
#include "CliCommandList.h"
#include "CliDevices.h"
#include "CliUnitRecord.h"

#include "HidBackendStack.h"
#include "HidRecording.h"
#include "HidDevice.h"
#include "HidRecording.h"
#include "HidTransport.h"
#include "SimOptions.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#ifndef PELLARO_VERSION
// The version shown by --version, written in the log header and stored in recordings; this
// fallback applies only when the build does not define one.
#define PELLARO_VERSION "0.0.0.0"
#endif

namespace {

// Each option table ends with a {nullptr, false} entry that marks its end. The bool matches the
// synopses: true for options that take a value (--descriptor FILE, --backup FILE, --timeout
// SECONDS) and false for flags such as --entire.
const CliOptionInfo kNoOptions[] = {{nullptr, false}};
const CliOptionInfo kCapsOptions[] = {{"--descriptor", true}, {nullptr, false}};
const CliOptionInfo kBurnOptions[] = {
    {"--entire", false}, {"--firmware", false}, {"--private", false}, {"--customized", false},
    {"--verify-areas", false}, {"--backup", true}, {"--force", false}, {"--backup-dir", true},
    {nullptr, false}};
const CliOptionInfo kVerifyOptions[] = {{"--entire", false}, {"--firmware", false}, {nullptr, false}};
const CliOptionInfo kDumpOptions[] = {{"--force", false}, {"--no-verify", false}, {nullptr, false}};
const CliOptionInfo kWaitOptions[] = {{"--gone", false}, {"--timeout", true}, {nullptr, false}};
const CliOptionInfo kStationOptions[] = {
    {"--backup-dir", true}, {"--units", true}, {"--verify-again", false}, {nullptr, false}};
const CliOptionInfo kReportOptions[] = {{"--since", true}, {"--until", true}, {"--station", true},
                                        {"--image", true}, {"--html", true}, {"--force", false},
                                        {nullptr, false}};

// One row per command: group (null for a top-level command), name, synopsis, summary, details
// (null for none), minimum and maximum argument count, options, device need, check (null for
// none), run, and optional flags. Rows are listed in help in this order. kCliEachDevice marks the
// commands --all accepts; kCliUnitLog marks station, whose --log file receives only its unit
// lines.
const CliCommand kCommands[] = {
    {nullptr, "list", "", "list every HID interface and which one matches",
     "Shows each HID interface with its enumeration index, VID:PID, usage page, usage and\n"
     "path, and marks the one the other commands use (the first with --vid/--pid, or --path).\n",
     0, 0, kNoOptions, CliDeviceNeed::None, nullptr, RunList},
    {nullptr, "caps", "[--descriptor FILE]", "capabilities derived from the report descriptor",
     "Per top-level collection: usage page, usage, the three report byte lengths and the\n"
     "value and button caps of each report type in slot order. The descriptor is read from\n"
     "the selected device, or from FILE (raw descriptor bytes) without any device.\n"
     "With --json: an array with one object per top-level collection.\n",
     0, 0, kCapsOptions, CliDeviceNeed::None, nullptr, RunCaps},
    {nullptr, "info", "", "device line, firmware version and flash chip", nullptr, 0, 0, kNoOptions,
     CliDeviceNeed::Open, nullptr, RunInfo, kCliEachDevice},
    {"reg", "read", "ADDR", "read a 32-bit register (printed as eight hex digits)",
     "ADDR is hexadecimal (0x optional).\n", 1, 1, kNoOptions, CliDeviceNeed::Commands, CheckRegRead, RunRegRead},
    {"reg", "write", "ADDR VALUE", "write a 32-bit register",
     "ADDR and VALUE are hexadecimal (0x optional).\n", 2, 2, kNoOptions, CliDeviceNeed::Commands, CheckRegWrite, RunRegWrite},
    {"iic", "write", "DEV BYTE...", "write bytes to an IIC device, print the result code",
     "DEV (the IIC device address as the device expects it) and each BYTE are hexadecimal.\n", 2,
     kAnyCount, kNoOptions, CliDeviceNeed::Commands, CheckIicWrite, RunIicWrite},
    {"iic", "read", "DEV REG [COUNT]", "read COUNT bytes (default 1) from REG of an IIC device",
     "Sends REG, then reads COUNT bytes. Prints the result code and the bytes read.\n"
     "DEV and REG are hexadecimal, COUNT decimal.\n",
     2, 3, kNoOptions, CliDeviceNeed::Commands, CheckIicRead, RunIicRead},
    {"gpio", "dir", "PIN in|out", "set the direction of a GPIO pin", "PIN is 0 to 3.\n", 2, 2,
     kNoOptions, CliDeviceNeed::Commands, CheckGpioDir, RunGpioSet},
    {"gpio", "write", "PIN LEVEL", "set the level of a GPIO pin", "PIN is 0 to 3, LEVEL 0 or 1.\n",
     2, 2, kNoOptions, CliDeviceNeed::Commands, CheckGpioWrite, RunGpioSet},
    {"gpio", "read", "PIN", "read the level of a GPIO pin", "PIN is 0 to 3.\n", 1, 1, kNoOptions,
     CliDeviceNeed::Commands, CheckGpioRead, RunGpioRead},
    {nullptr, "fw-version", "", "firmware version of the device (e.g. 01.02.ff.34)", nullptr, 0, 0,
     kNoOptions, CliDeviceNeed::Commands, nullptr, RunFwVersion},
    {nullptr, "hdmi-info", "", "the 24 bytes of HDMI input information", nullptr, 0, 0, kNoOptions,
     CliDeviceNeed::Commands, nullptr, RunHdmiInfo},
    {nullptr, "drm-info", "", "the 64 bytes of DRM information", nullptr, 0, 0, kNoOptions,
     CliDeviceNeed::Commands, nullptr, RunDrmInfo},
    {nullptr, "get-id", "", "identify the flash chip: row, name and geometry", nullptr, 0, 0,
     kNoOptions, CliDeviceNeed::Commands, nullptr, RunGetId, kCliEachDevice},
    {nullptr, "burn", "IMAGE [--entire | --firmware --private --customized] [--verify-areas] [--backup FILE [--force]]",
     "write a firmware image into the flash and verify it",
     "--entire (the default) writes the whole image from address 0 and compares it.\n"
     "The area options may be combined: --firmware writes the Firmware area (its length\n"
     "from the image header, compared after writing, with the flag byte at 0x70000 cleared\n"
     "before and set after), --private and --customized write those areas (compared too\n"
     "with --verify-areas). --backup FILE first dumps the whole flash into FILE, verified by\n"
     "a second read; if the backup fails nothing is written (--force replaces an existing\n"
     "FILE). The chip is identified first. Exits 0 only when everything asked for was\n"
     "written (and verified where the burn verifies); the result names each area as\n"
     "written and verified, written but not verified, or not written. Ctrl+C does not cut\n"
     "a range short: the range under way is finished, then the burn stops.\n",
     1, 1, kBurnOptions, CliDeviceNeed::Commands, CheckBurn, RunBurn, kCliEachDevice},
    {nullptr, "verify", "IMAGE [--entire | --firmware]",
     "compare the flash with an image, writing nothing",
     "--entire (the default) compares the whole image from address 0; --firmware the\n"
     "Firmware area. Exits 4 on a difference and names the range that differs.\n",
     1, 1, kVerifyOptions, CliDeviceNeed::Commands, CheckVerify, RunVerify, kCliEachDevice},
    {nullptr, "dump", "FILE [--force] [--no-verify]", "read the whole flash into FILE",
     "The chip is identified first; FILE receives its whole flash, raw. The dump is written\n"
     "to FILE.partial, read from the flash a second time and compared (--no-verify skips\n"
     "that), and only then renamed to FILE: FILE never holds a half or unverified dump. An\n"
     "existing FILE is only replaced with --force, and keeps its content when the dump\n"
     "fails. A dump that fails or is stopped (Ctrl+C stops it after the chunk under way)\n"
     "keeps the bytes read so far in FILE.partial and says how many. FILE '-' writes to\n"
     "standard output (every message then goes to standard error); a FILE that is not a\n"
     "regular file (a pipe, a device) is written directly, without the second read.\n"
     "With --all, FILE names each device's file with {port} or {serial} in it\n"
     "(dump --all 'flash-{port}.bin').\n",
     1, 1, kDumpOptions, CliDeviceNeed::Commands, CheckDump, RunDump, kCliEachDevice},
    {nullptr, "write-block", "ADDR FILE", "write a saved block (a flag block) back into the flash",
     "FILE holds one 4096-byte block, as a burn saves the flag block at 0x70000 when its\n"
     "write could not be verified (pellaro-flag-block-SERIAL-TIME.bin). ADDR is where it\n"
     "goes: the start of a 4096-byte block inside the identified chip; anything else is\n"
     "refused. The block is read back, and written again (twice more at most) until it\n"
     "holds FILE's bytes. Exits 0 when it does, 4 when it still differs.\n",
     2, 2, kNoOptions, CliDeviceNeed::Commands, CheckWriteBlock, RunWriteBlock},
    {nullptr, "image-info", "IMAGE", "what a firmware image holds (no device needed)",
     "Size, version, header length, boot size, the Firmware length before and after padding\n"
     "to 4 KB and 64 KB sectors, and which flash areas the file covers.\n",
     1, 1, kNoOptions, CliDeviceNeed::None, nullptr, RunImageInfo},
    {nullptr, "wait", "[--gone] [--timeout SECONDS]", "wait until a matching device is present (or gone)",
     "Returns as soon as a device with the IDs (and --port, --serial when given) is\n"
     "present, or with --gone as soon as none is. It waits for the system's hotplug\n"
     "events. Exits 0 then, 3 when SECONDS pass first (default: no limit), 1 on Ctrl+C.\n",
     0, 0, kWaitOptions, CliDeviceNeed::None, CheckWait, RunWait},
    {nullptr, "station", "IMAGE [--backup-dir DIR] [--units N] [--verify-again]",
     "burn every device plugged in, one after the other on each port",
     "A loop for a production line or a repair bench. It waits for devices with the IDs\n"
     "(within --port and --serial when given) on any port, and serves each new unit on\n"
     "its own: with --backup-dir the whole flash is first dumped into DIR, verified (a\n"
     "failed backup writes nothing); then the image is burnt as 'burn IMAGE' does, whose\n"
     "compare reads the whole image back (--verify-again adds a separate pass as 'verify\n"
     "IMAGE' does). Each unit gives one line\n"
     "(UTC time, port, serial, outcome, duration), also appended to the --log FILE\n"
     "(which here receives these lines only). A port takes its next unit once the\n"
     "last one was unplugged. Several ports are served at once. Ctrl+C stops: units\n"
     "under way finish the range they are writing and count as stopped; then the\n"
     "counts are printed (passed, and failed by kind). --units N stops after N units.\n"
     "Exits 0 when every unit passed, otherwise with the highest status of a unit.\n"
     "Every unit is recorded (see --db; by default in $XDG_STATE_HOME/pellaro/units.sqlite):\n"
     "'pellaro history SERIAL' and 'pellaro report' read the records.\n",
     1, 1, kStationOptions, CliDeviceNeed::None, CheckStation, RunStation, kCliUnitLog},
    {nullptr, "history", "SERIAL", "every record of a unit, newest first",
     "Reads the unit records of --db (default: the station's file in the state folder,\n"
     "$XDG_STATE_HOME/pellaro/units.sqlite): each time the unit with serial number SERIAL\n"
     "was served, with station, port, image, backup, each step and the result. A record a\n"
     "station left running when it died shows as interrupted.\n",
     1, 1, kNoOptions, CliDeviceNeed::None, CheckHistory, RunHistory},
    {nullptr, "report", "[--since T] [--until T] [--station S] [--image SHA] [--html FILE [--force]]",
     "yield of the recorded units: passed, failed by kind, per image, station and hour",
     "Counts the unit records of --db that started at or after --since and before --until\n"
     "(UTC, 2026-12-13 or 2026-12-13T08:00), of station S, of the image whose SHA-256\n"
     "starts with SHA. --html FILE writes one self-contained page with the tables and charts\n"
     "of the yield per hour and the failures by kind (--force replaces FILE).\n",
     0, 0, kReportOptions, CliDeviceNeed::None, CheckReport, RunReport},
    {"db", "status", "", "where unit records go, how many it holds, the spool",
     "Shows the database --db names (password masked), its engine and schema version, the\n"
     "records it holds and, for PostgreSQL, the records waiting in the local spool.\n",
     0, 0, kNoOptions, CliDeviceNeed::None, nullptr, RunDbStatus},
    {"db", "flush", "", "deliver the records waiting in the spool to the server",
     "Exits 0 when the spool is empty afterwards, 1 when the server could not take them.\n",
     0, 0, kNoOptions, CliDeviceNeed::None, nullptr, RunDbFlush},
};

// The words that begin a two-word command. ResolveWords takes a second word only after one of
// these, so a group used in kCommands but missing here could never be reached.
const char* const kGroups[] = {"reg", "iic", "gpio", "db"};

bool IsGroup(const std::string& word)
{
    for (const char* group : kGroups)
        if (word == group)
            return true;
    return false;
}

// A top-level row has a null Group, which compares as the empty string, so top-level commands are
// found with group "". The first row that matches is returned.
const CliCommand* FindCommand(const std::string& group, const std::string& name)
{
    for (const CliCommand& c : kCommands) {
        const std::string commandGroup = c.Group ? c.Group : "";
        if (commandGroup == group && name == c.Name)
            return &c;
    }
    return nullptr;
}

std::string CommandWords(const CliCommand& c)
{
    // Gives, for example, "reg read" for a grouped row and "burn" for a top-level one.
    return c.Group ? std::string(c.Group) + " " + c.Name : std::string(c.Name);
}

std::string CommandLine(const CliCommand& c)
{
    std::string line = CommandWords(c);
    // An empty synopsis adds nothing, so "list" has no trailing space.
    if (*c.Synopsis)
        line += std::string(" ") + c.Synopsis;
    return line;
}

// With a null group every row is listed; otherwise only that group's rows are. Each line is padded
// to column 34 so that the summaries align. For example, "  reg read ADDR" is 15 characters long
// and gets 19 spaces. A line of 34 characters or more, such as burn's long synopsis, puts its
// summary on the next line, indented by 34 spaces.
std::string CommandList(const char* group)
{
    std::string text;
    for (const CliCommand& c : kCommands) {
        if (group && (!c.Group || std::strcmp(c.Group, group) != 0))
            continue;
        std::string line = "  " + CommandLine(c);
        if (line.size() < 34)
            line.append(34 - line.size(), ' ');
        else
            line += "\n" + std::string(34, ' ');
        text += line + c.Summary + "\n";
    }
    return text;
}

std::string GlobalOptionsHelp()
{
    // The simulator's options are appended after these, so a single help text covers both.
    return std::string("Global options (before or after the command):\n"
                       "  --vid HEX              vendor ID of the device (default 32ED)\n"
                       "  --pid HEX              product ID of the device (default 3200)\n"
                       "  --path PATH            use this interface (see 'pellaro list'); its IDs must match\n"
                       "  --port PORT            use the device at this USB port path (1-1.4; stable for a\n"
                       "                         socket across replugs, see 'pellaro list')\n"
                       "  --serial S             use the device with this serial number\n"
                       "  --all                  get-id, info, burn, verify, dump: every matching device at\n"
                       "                         once; one line per device and a summary\n"
                       "  --backend HOW          auto (default), hidraw, or usb: Output reports as SET_REPORT\n"
                       "                         on the control pipe, as the original platform sends them;\n"
                       "                         auto uses usb when the device's HID interface has an\n"
                       "                         interrupt OUT endpoint\n"
                       "  -q, --quiet            show results and errors only (no progress, no notices)\n"
                       "  -v, --verbose          show the diagnostics lines on standard error\n"
                       "  --trace                show every HID request on standard error\n"
                       "  --record FILE          write the device's HID traffic into FILE (JSON lines) for\n"
                       "                         support; --replay FILE answers from such a recording\n"
                       "                         instead of a device\n"
                       "  --log FILE             append every diagnostics line and HID request to FILE,\n"
                       "                         with a timestamp each (whatever -v and --trace say)\n"
                       "  --json                 machine-readable results on standard output\n"
                       "  --db DB                where unit records go: none, sqlite:PATH, postgresql://...\n"
                       "                         (no password: ~/.pgpass), service:NAME; station records\n"
                       "                         into $XDG_STATE_HOME/pellaro/units.sqlite by default,\n"
                       "                         burn, verify and dump only with --db\n"
                       "  --station-id ID        the station in unit records (default: the host name)\n"
                       "  -h, --help             show help; 'pellaro COMMAND --help' for one command\n"
                       "  --version              show the version\n") +
           SimOptionsHelp();
}

// Documents the statuses that ExitStatusOfKind maps failure kinds to, and the JSON error object
// that WriteErrorObject builds.
const char kExitHelp[] =
    "Exit status: 0 success; 1 a device step or a file operation failed (retry: the link,\n"
    "the device or the disk); 2 usage error (bad option, bad number, unreadable input\n"
    "file); 3 no matching device; 4 the flash differs from the image (a compare in burn\n"
    "or verify found a difference: reject the unit).\n"
    "With --json every run prints one JSON value on standard output, failures included\n"
    "({\"error\":{\"kind\":...,\"message\":...,\"step\":...,\"errno\":...}}).\n";

std::string TopHelp()
{
    // The command list comes from kCommands, so a new row shows up here without any change to this
    // text.
    return "Usage: pellaro [OPTIONS] COMMAND [ARGUMENTS]\n"
           "\n"
           "Pellaro Update Tool: service and firmware update of the Pellaro USB video-capture\n"
           "bridge over its vendor HID interface.\n"
           "\n"
           "Commands:\n" +
           CommandList(nullptr) +
           "  help [COMMAND]                  show help for a command\n"
           "\n" +
           GlobalOptionsHelp() +
           "\n"
           "Numbers: ADDR, VALUE, DEV, REG and BYTE are hexadecimal (0x optional); PIN, LEVEL\n"
           "and COUNT are decimal.\n"
           "\n" +
           kExitHelp;
}

std::string GroupHelp(const std::string& group)
{
    return "Usage: pellaro [OPTIONS] " + group + " SUBCOMMAND [ARGUMENTS]\n\nSubcommands:\n" +
           CommandList(group.c_str()) + "\nSee 'pellaro --help' for the global options.\n";
}

std::string CommandHelp(const CliCommand& c)
{
    // Upper-cases only the first letter of the summary, so "write a 32-bit register" becomes the
    // sentence "Write a 32-bit register.".
    std::string summary = c.Summary;
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::string text = "Usage: pellaro [OPTIONS] " + CommandLine(c) + "\n\n" + summary + ".\n";
    if (c.Details)
        text += std::string("\n") + c.Details;
    text += "\nSee 'pellaro --help' for the global options.\n";
    return text;
}

// The command words at the front of the non-option words: the command (or
// group and subcommand). Removes them from `rest`.
struct Resolved
{
    // Empty for a top-level command.
    std::string Group;
    // Empty when no command word followed (a bare group, or "help" alone).
    std::string Name;
    bool IsHelp = false;   // "help [COMMAND...]"
};

// Takes the first word that is not an option, meaning anything not starting with '-' or exactly
// "-", and erases it from `rest`, so later parsing sees only the arguments. It stops at "--":
// words after it are never taken as command words and stay as arguments.
bool TakeWord(std::vector<std::string>& rest, std::string& word)
{
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "--")
            return false;
        if (rest[i].size() < 2 || rest[i][0] != '-') {
            word = rest[i];
            rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

// For example, ["help","reg","read"] gives IsHelp with group "reg" and name "read"; ["reg"] gives
// group "reg" and an empty name; ["burn","x.bin"] gives name "burn" and leaves ["x.bin"]. "help"
// alone gives IsHelp with both names empty.
Resolved ResolveWords(std::vector<std::string>& rest)
{
    Resolved r;
    std::string word;
    if (!TakeWord(rest, word))
        return r;
    if (word == "help") {
        r.IsHelp = true;
        if (!TakeWord(rest, word))
            return r;
    }
    if (IsGroup(word)) {
        r.Group = word;
        TakeWord(rest, r.Name);
    } else {
        r.Name = word;
    }
    return r;
}

// Help for what the words name; false for words that name nothing.
bool PrintHelp(CCliConsole& console, const Resolved& r)
{
    // No command words at all, as in "help" or "--help" alone, means the top-level help.
    if (r.Group.empty() && r.Name.empty()) {
        console.Out(TopHelp());
        return true;
    }
    if (const CliCommand* c = FindCommand(r.Group, r.Name)) {
        console.Out(CommandHelp(*c));
        return true;
    }
    // For a known group with an unknown subcommand, the group help is printed but false is
    // returned, so the caller also reports the unknown subcommand. A bare group counts as success.
    if (!r.Group.empty()) {
        console.Out(GroupHelp(r.Group));
        return r.Name.empty();
    }
    return false;
}

} // namespace

const CliCommand* FindCliCommand(const char* name)
{
    // Searches top-level rows only; grouped commands such as "reg read" cannot be found this way.
    return FindCommand("", name);
}

std::string CliContext::Name() const
{
    return CommandWords(Command);
}

// Only None, Usage, NoDevice and Differs have their own statuses; every other kind, such as Busy
// or Permission, exits with the general failure status.
int ExitStatusOfKind(FailureKind kind)
{
    switch (kind) {
    case FailureKind::None: return CLI_EXIT_OK;
    case FailureKind::Usage: return CLI_EXIT_USAGE;
    case FailureKind::NoDevice: return CLI_EXIT_NO_DEVICE;
    case FailureKind::Differs: return CLI_EXIT_DIFFERS;
    default: return CLI_EXIT_FAILED;
    }
}

// Only the first failure sets the kind, the record and the status; later calls only extend the
// message with "; " and return the first status. A status below zero is derived from the kind.
// Because the returned status is Report.Status, callers can simply return what Fail returns.
int CliContext::Fail(FailureKind kind, const std::string& message, int status,
                     const FailureRecord* record)
{
    // The first failure is the one reported; later ones only add to the words.
    if (Report.Failed) {
        Report.Message += "; " + message;
        return Report.Status;
    }
    Report.Failed = true;
    // A supplied record is copied whole, including its step, errno and range; without one, a fresh
    // record of this kind is set.
    if (record)
        Report.Failure = *record;
    else
        SetFailure(Report.Failure, kind, nullptr);
    // Overrides whatever kind the copied record carried, so the kind argument always wins.
    Report.Failure.Kind = kind;
    Report.Message = message;
    Report.Status = status >= 0 ? status : ExitStatusOfKind(kind);
    return Report.Status;
}

int CliContext::Fail(const FailureRecord& failure, const std::string& prefix, int status)
{
    // The sentence buffer allows the failure detail plus 128 characters for the rest of the
    // sentence.
    char sentence[kFailureDetailSize + 128];
    FormatFailureSentence(failure, sentence, sizeof sentence);
    // A record not marked as failed is still reported, as Refused, so a failure is never recorded
    // with kind None.
    const FailureKind kind = failure.Failed() ? failure.Kind : FailureKind::Refused;
    return Fail(kind, prefix.empty() ? std::string(sentence) : prefix + ": " + sentence, status,
                &failure);
}

int CliContext::Usage(const std::string& why)
{
    // Adds a hint to the command's own help, built from Name(), for example "missing arguments:
    // ADDR" followed by the help hint for "reg read".
    return Fail(FailureKind::Usage, why + " (see 'pellaro " + Name() + " --help')");
}

ProgressMode CliContext::Progress() const
{
    // Progress stays off for --quiet and --all, and for --json unless --verbose is also given.
    // Otherwise a terminal on standard error gets a bar and anything else gets plain lines.
    if (Global.Quiet || Global.All || (Global.Json && !Global.Verbose))
        return ProgressMode::Off;
    return Console.ErrIsTerminal() ? ProgressMode::Bar : ProgressMode::Lines;
}

std::string DeviceIds(const CliGlobalOptions& g)
{
    char text[40];
    // With the default IDs this gives "VID 32ED PID 3200"; four hex digits each fit easily in the
    // 40-byte buffer.
    std::snprintf(text, sizeof text, "VID %04X PID %04X", g.VendorId, g.ProductId);
    return text;
}

std::string SelectionText(const CliGlobalOptions& g)
{
    // For example "VID 32ED PID 3200 at port 1-1.4 with serial S"; the port and serial parts
    // appear only when those options were given.
    std::string text = DeviceIds(g);
    if (!g.Port.empty())
        text += " at port " + g.Port;
    if (!g.Serial.empty())
        text += " with serial " + g.Serial;
    return text;
}

void WriteDeviceFields(CJsonWriter& json, const CliDeviceChoice& device)
{
    json.Field("port", device.Port).Field("serial", device.Serial).Field("path", device.Path);
}

// Keeps only letters, digits, '.', '-' and '_', replacing every other character with '_'. It then
// prefixes '_' when the result is empty or starts with '.', so the part never makes a hidden or
// empty name. For example "1-1.4" stays as it is, "a/b" becomes "a_b", ".x" becomes "_.x" and ""
// becomes "_".
std::string FileNamePart(const std::string& text)
{
    std::string part;
    for (const char ch : text) {
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                          ch == '.' || ch == '-' || ch == '_';
        part += keep ? ch : '_';
    }
    if (part.empty() || part[0] == '.')
        part.insert(part.begin(), '_');
    return part;
}

bool InterfaceOfPath(CHidBackend& backend, const std::string& path, CliDeviceChoice& where)
{
    where = CliDeviceChoice();
    std::vector<HidInterfaceInfo> interfaces;
    if (!EnumerateHidInterfaces(backend, interfaces))
        return false;
    for (const HidInterfaceInfo& info : interfaces) {
        if (info.Path == path) {
            where = {info.Path, info.Node.Port, info.Node.Serial};
            return true;
        }
    }
    // False both when enumeration fails and when no interface has exactly this path.
    return false;
}

// Fills one entry per physical device that matches the IDs, --port, --serial and --path. False
// only when enumeration fails; no match gives true with an empty list. Each entry keeps the path
// of the first matching interface of its device, in enumeration order.
bool SelectedDevices(CHidBackend& backend, const CliGlobalOptions& g, std::vector<CliDeviceChoice>& devices)
{
    devices.clear();
    std::vector<HidInterfaceInfo> interfaces;
    if (!EnumerateHidInterfaces(backend, interfaces))
        return false;
    HidSearchState search;
    search.m_wVendorId = g.VendorId;
    search.m_wProductId = g.ProductId;
    SetHidSearchSelection(&search, g.Port.c_str(), g.Serial.c_str());
    std::vector<std::string> keys;
    for (const HidInterfaceInfo& info : interfaces) {
        // Only interfaces whose IDs are known unopened can be counted as devices.
        if (!info.Node.HasAttributes || !HidNodeSelected(&search, info.Node) ||
            (!g.Path.empty() && info.Path != g.Path))
            continue;
        // One entry per device: its interfaces share the port (or, off USB, the node).
        const std::string key = info.Node.Port.empty() ? info.Node.Path : info.Node.Port;
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            continue;
        keys.push_back(key);
            devices.push_back({info.Path, info.Node.Port, info.Node.Serial});
    }
    return true;
}

namespace {

// The position of the interface in enumeration order, or HID_NO_DEVICE_INDEX when enumeration
// fails or the path is absent.
uint32_t IndexOfPath(CHidBackend& backend, const std::string& path)
{
    std::vector<HidInterfaceInfo> interfaces;
    if (!EnumerateHidInterfaces(backend, interfaces))
        return HID_NO_DEVICE_INDEX;
    for (size_t i = 0; i < interfaces.size(); ++i)
        if (interfaces[i].Path == path)
            return static_cast<uint32_t>(i);
    return HID_NO_DEVICE_INDEX;
}

std::string PathProblem(const std::string& path, uint16_t vendorId, uint16_t productId)
{
    // Cuts "&col" and everything after it from the path, so the file tested below is the node
    // itself rather than a collection of it.
    std::string node = path;
    const size_t collection = node.rfind("&col");
    if (collection != std::string::npos)
        node.erase(collection);
    // Reports a permission problem only when the node exists but cannot be opened for both reading
    // and writing with EACCES; errno is read right after that second access call. Any other case
    // gives an empty string, and the caller then reports the path as no matching interface.
    if (access(node.c_str(), F_OK) == 0 && access(node.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
        char text[512];
        FormatPermissionProblem(text, sizeof text, node.c_str(), vendorId, productId);
        return text;
    }
    return std::string();
}

} // namespace

void WriteErrorObject(CJsonWriter& json, const CliReport& report)
{
    const FailureRecord& f = report.Failure;
    json.BeginObject();
    // As in Fail, a record not marked as failed is named as Refused.
    json.Field("kind", FailureKindName(f.Failed() ? f.Kind : FailureKind::Refused));
    json.Field("message", report.Message);
    json.Key("step");
    // An empty step and a zero errno are written as JSON null rather than as "" or 0.
    f.Step[0] ? json.String(f.Step) : json.Null();
    json.Key("errno");
    f.Errno ? json.Number(static_cast<uint64_t>(f.Errno)) : json.Null();
    // The byte range appears only for a compare difference or an unstable read that recorded one.
    if ((f.Kind == FailureKind::Differs || f.Kind == FailureKind::UnstableRead) && f.HasRange)
        json.Field("range_start", f.RangeStart).Field("range_end", f.RangeEnd);
    json.EndObject();
}

// With --path, the exact interface is opened and its index is looked up only when the path was
// found. Otherwise the port and serial selection is applied and the search reports the index
// itself. Each open result is then mapped to a failure. OpenedWithoutBuffers counts as opened; a
// command that needs Commands also requires CanRunCommands.
int OpenSelectedDevice(CliContext& c, CliDeviceNeed need)
{
    const CliGlobalOptions& g = c.Global;
    CDeviceSession& session = c.Session;
    uint32_t index = HID_NO_DEVICE_INDEX;
    OpenDeviceResult result;
    if (!g.Path.empty()) {
        result = session.OpenDevicePath(g.Path.c_str(), g.VendorId, g.ProductId);
        if (result != OpenDeviceResult::NotFound && result != OpenDeviceResult::SearchFailed)
            index = IndexOfPath(session.Backend(), g.Path);
    } else {
        session.SetSelection(g.Port.c_str(), g.Serial.c_str());
        result = session.OpenDevice(g.VendorId, g.ProductId, &index);
    }
    // Set even on failure, as HID_NO_DEVICE_INDEX when nothing was found, so the device line
    // formatted later never uses an index from before this call.
    c.DeviceIndex = index;

    // Read before any Fail call, because the permission and busy cases pass this record on as the
    // reported failure.
    const FailureRecord failure = session.LastFailure();
    switch (result) {
    case OpenDeviceResult::SearchFailed:
        return c.Fail(FailureKind::Refused, "cannot list the HID interfaces of this machine");
    case OpenDeviceResult::NotFound: {
        // A device the user may not open is still no device to use: status 3,
        // with the reason that tells how to get access.
        if (!g.Path.empty()) {
            const std::string problem = PathProblem(g.Path, g.VendorId, g.ProductId);
            if (!problem.empty())
                return c.Fail(FailureKind::Permission, problem, CLI_EXIT_NO_DEVICE);
            return c.Fail(FailureKind::NoDevice, g.Path + " is not a HID interface with " +
                                                     DeviceIds(g) + " (see 'pellaro list')");
        }
        if (failure.Kind == FailureKind::Permission)
            return c.Fail(FailureKind::Permission, failure.Detail, CLI_EXIT_NO_DEVICE, &failure);
        return c.Fail(FailureKind::NoDevice,
                      "no HID interface with " + SelectionText(g) + " found (see 'pellaro list')");
    }
    case OpenDeviceResult::Busy:
        return c.Fail(FailureKind::Busy, failure.Detail, -1, &failure);
    case OpenDeviceResult::NotUsable:
        return c.Fail(FailureKind::Refused, "the device with " + DeviceIds(g) +
                                                " was found but its report tables could not be "
                                                "built (see 'pellaro caps')");
    case OpenDeviceResult::OpenedWithoutBuffers:
    case OpenDeviceResult::Opened:
        break;
    }
    // An opened device may still be unfit: its reports need three output and three input value
    // slots to carry commands. Commands that need only Open, such as info, skip this check.
    if (need == CliDeviceNeed::Commands && !session.CanRunCommands()) {
        const HidCaps& caps = session.Device().Caps;
        return c.Fail(FailureKind::DoesNotFit,
                      "the device's reports cannot carry its commands: it has " +
                          std::to_string(caps.NumberOutputValueCaps) + " output and " +
                          std::to_string(caps.NumberInputValueCaps) +
                          " input report slots, 3 of each are needed (see 'pellaro caps')");
    }
    return CLI_EXIT_OK;
}

namespace {

// The error object of a failed run, with the partial result when there is one.
std::string ErrorJson(const CliReport& report)
{
    // Produces {"error":{...}} and, when the command marked its result as partial and wrote one, a
    // "result" member beside it, such as what a failed run had already produced.
    CJsonWriter json;
    json.BeginObject().Key("error");
    WriteErrorObject(json, report);
    if (report.PartialResult && !report.Json.Empty())
        json.Key("result").Raw(report.Json.Text());
    return json.EndObject().Line();
}

// Prints what the command produced: the one place output is written.
void Render(CCliConsole& console, bool json, const std::string& name, const CliReport& report)
{
    // Standard output may carry data (dump -): the results go beside it.
    const auto out = [&](const std::string& text) {
        // Set when standard output carries data (dump to "-"), so that results do not mix into the
        // data stream.
        if (report.OutputToErr)
            console.ErrLine(text);
        else
            console.Out(text);
    };
    // In JSON mode exactly one value is printed: the error object on failure, otherwise the result
    // when there is one. Notes appear only in text mode.
    if (json) {
        if (report.Failed)
            out(ErrorJson(report));
        else if (!report.Json.Empty())
            out(report.Json.Line());
        return;
    }
    // Text mode prints the result text first, then each note and finally the failure message, the
    // last two through Error with the command name.
    if (!report.Text.empty())
        out(report.Text);
    for (const std::string& note : report.Notes)
        console.Error(name, note);
    if (report.Failed)
        console.Error(name, report.Message);
}

// A failure before any command runs (a bad command line).
int UsageFailure(CCliConsole& console, bool json, const std::string& message)
{
    // Shares Render with command failures, so a bad command line also gives one JSON error object
    // under --json, with status 2 and an empty command name.
    CliReport report;
    report.Failed = true;
    SetFailure(report.Failure, FailureKind::Usage, nullptr);
    report.Message = message;
    report.Status = CLI_EXIT_USAGE;
    Render(console, json, "", report);
    return CLI_EXIT_USAGE;
}

// --json counts even when the rest of the command line cannot be read.
bool AsksForJson(int argc, const char* const* argv)
{
    // Scans the raw argv, so --json is honoured even when ParseGlobalOptions rejects the command
    // line. It stops at "--" or at a null entry.
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    }
    return false;
}

// Builds what serves the run: a recording replayed, the simulated machine, or
// the hardware over the transport asked for; --record wraps whichever serves.
// Returns CLI_EXIT_OK or the status of the failure it recorded.
int BuildBackends(CliContext& context, CHidBackendStack& backends, CHidBackend* hidraw)
{
    // Fills the stack options from the global options: a replay file, a simulator maker when --sim
    // is enabled, the transport asked for, the IDs, the hidraw backend passed in, and a recording
    // file.
    const CliGlobalOptions& g = context.Global;
    HidBackendOptions options;
    options.ReplayFile = g.ReplayFile;
    if (g.Sim.Enabled)
        options.MakeBackend = SimulatedMachineMaker(g.Sim);
    ParseHidTransport(g.Backend, options.Transport);
    options.ChooseAtBuild = true;
    options.VendorId = g.VendorId;
    options.ProductId = g.ProductId;
    options.Hidraw = hidraw;
    options.RecordFile = g.RecordFile;
    options.ToolVersion = PELLARO_VERSION;
    std::string error;
    // HidStackStep::None means the stack was built; otherwise the step that failed decides which
    // kind of failure follows.
    const HidStackStep failed = backends.Build(options, error) ? HidStackStep::None : backends.FailedStep();
    if (failed == HidStackStep::Replay)
        return context.Fail(FailureKind::Usage, error);
    // What the simulator cannot build comes from its options (device counts,
    // flash files, the hotplug timetable): a usage error.
    if (failed == HidStackStep::Make)
        return context.Fail(FailureKind::Usage, "simulated device: " + error);
    int status = CLI_EXIT_OK;
    // Only real sources get a transport label: replay, or hardware with the transport chosen. The
    // simulator gets none here; RunPellaro logs "transport: simulated" instead.
    if (!g.ReplayFile.empty()) {
        context.Transport = "replay";
        context.LogLine("transport: replay of " + g.ReplayFile);
    } else if (backends.ServesHardware()) {
        const HidTransportChoice& choice = backends.Choice();
        // A transport failure is recorded but does not return at once, so the reason for the
        // choice is still shown and the transport is still logged.
        if (failed == HidStackStep::Transport)
            status = context.Fail(FailureKind::Refused, error);
        if (!choice.Why.empty() && !g.Quiet)
            context.Console.Error(context.Name(), choice.Why);
        context.Transport = HidTransportName(choice.Transport);
        context.LogLine("transport: " + context.Transport);
    }
    // A recording failure is checked last. If a transport failure came first, Fail keeps that
    // first status and only adds this message.
    if (failed == HidStackStep::Record)
        return context.Fail(FailureKind::Usage, "cannot write the recording " + g.RecordFile + ": " + error);
    return status;
}

} // namespace

namespace {

void PrintVersion(CCliConsole& console, bool json)
{
    // Under --json the version is one JSON object with name and version; otherwise it is one text
    // line.
    if (json)
        console.Out(CJsonWriter()
                        .BeginObject()
                        .Field("name", "Pellaro Update Tool")
                        .Field("version", PELLARO_VERSION)
                        .EndObject()
                        .Line());
    else
        console.Out("pellaro (Pellaro Update Tool) " PELLARO_VERSION "\n");
}

// The command the words name (taken off `rest`), or null with the status of
// what was printed instead (help, a usage error) in `status`.
const CliCommand* CommandOfWords(CCliConsole& console, bool json, const CliGlobalOptions& g,
                                 std::vector<std::string>& rest, int& status)
{
    // Either --help or the word "help" prints help instead of running anything; an unknown name
    // after help turns into a usage failure with status 2.
    const Resolved words = ResolveWords(rest);
    if (g.Help || words.IsHelp) {
        status = PrintHelp(console, words)
                     ? CLI_EXIT_OK
                     : UsageFailure(console, json,
                                    "unknown command '" +
                                        (words.Group.empty() ? words.Name : words.Group + " " + words.Name) +
                                        "' (see 'pellaro --help')");
        return nullptr;
    }
    // With no command, a JSON run still gets its one error value, while a text run gets a two-line
    // hint on standard error and status 2.
    if (words.Group.empty() && words.Name.empty()) {
        if (json) {
            status = UsageFailure(console, json, "no command given (see 'pellaro --help')");
            return nullptr;
        }
        console.ErrLine("Usage: pellaro [OPTIONS] COMMAND [ARGUMENTS]\n"
                        "Try 'pellaro --help' for the commands and options.");
        status = CLI_EXIT_USAGE;
        return nullptr;
    }
    const CliCommand* command = FindCommand(words.Group, words.Name);
    if (command)
        return command;
    // A bare group needs a subcommand, a known group with an unknown word names the subcommand,
    // and anything else is an unknown command.
    if (!words.Group.empty() && words.Name.empty())
        status = UsageFailure(console, json,
                              words.Group + ": needs a subcommand (see 'pellaro " + words.Group + " --help')");
    else if (!words.Group.empty())
        status = UsageFailure(console, json,
                              words.Group + ": unknown subcommand '" + words.Name + "' (see 'pellaro " +
                                  words.Group + " --help')");
    else
        status = UsageFailure(console, json, "unknown command '" + words.Name + "' (see 'pellaro --help')");
    return nullptr;
}

// The command's arguments and how they go with the global options; then the
// command's own check (per device with --all). CLI_EXIT_OK or the failure's status.
int CheckCommandLine(CliContext& context, const std::vector<std::string>& rest)
{
    const CliGlobalOptions& g = context.Global;
    const CliCommand& command = context.Command;
    CliCommandArgs& args = context.Args;
    std::string error;
    // Parses the remaining words against the command's own option table; anything it cannot read
    // is a usage error.
    if (!ParseCommandArgs(rest, command.Options, args, error))
        return context.Usage(error);
    // For example "reg write 10" has one argument against a minimum of two, so the message repeats
    // the synopsis "ADDR VALUE".
    if (args.Args.size() < command.MinArgs)
        return context.Usage(std::string("missing arguments: ") + command.Synopsis);
    // Names the first surplus argument, which sits at index MaxArgs.
    if (args.Args.size() > command.MaxArgs)
        return context.Usage("unexpected argument '" + args.Args[command.MaxArgs] + "'");
    // These rules of global options apply per command, so they are checked only now that the
    // command is known. The first rule broken is the one reported.
    if (!g.Path.empty() && (!g.Port.empty() || !g.Serial.empty()))
        return context.Usage("--path names one interface; it excludes --port and --serial");
    if (g.All && !(command.Flags & kCliEachDevice))
        return context.Usage("--all works with get-id, info, burn, verify and dump");
    if (g.All && !g.Path.empty())
        return context.Usage("--all and --path exclude each other (--port and --serial narrow --all)");
    if (g.All && !g.RecordFile.empty())
        return context.Usage("--record keeps the traffic of one device; it excludes --all");
    // With --all each device runs the check later on its own, so the single check here is skipped.
    if (command.Check && !g.All)   // --all checks per device
        return command.Check(context);
    return CLI_EXIT_OK;
}

// The checked command on its device(s): the unit recorder, the backend stack,
// the device opened, the command run and its device closed; a replay must be
// used up. CLI_EXIT_OK or the failure's status.
int RunCheckedCommand(CliContext& context, CHidBackend* hidraw)
{
    // Runs the steps in order: unit recorder, backends, then either every device (--all) or the
    // one selected device, then the command. Each step runs only when everything before it
    // succeeded.
    const CliCommand& command = context.Command;
    CDeviceSession& session = context.Session;
    // Unit records (station; burn, verify, dump with --db).
    std::unique_ptr<CCliUnitRecorder> unitRecorder;
    int status = OpenUnitRecorder(context, unitRecorder);
    if (status == CLI_EXIT_OK)
        status = BuildBackends(context, context.Backends, hidraw);
    // With --all the whole per-device work goes to RunOnAllDevices, and the single Run below is
    // skipped.
    if (status == CLI_EXIT_OK && context.Global.All) {
        status = RunOnAllDevices(context);
    } else if (status == CLI_EXIT_OK && command.Needs != CliDeviceNeed::None) {
        status = OpenSelectedDevice(context, command.Needs);
        // Logs which device was opened, with its index line and interface path, before the command
        // touches it.
        if (status == CLI_EXIT_OK && context.Log) {
            char deviceLine[kDeviceLineSize];
            session.FormatDeviceLine(context.DeviceIndex, deviceLine, sizeof deviceLine);
            context.Log->Line(std::string("device: ") + deviceLine + ", " +
                              (session.Device().DevicePath ? session.Device().DevicePath.get() : ""));
        }
    }
    if (status == CLI_EXIT_OK && !context.Global.All) {
        // The unit record brackets exactly the command's run, and FinishCommandUnit receives its
        // status.
        const CliUnitHandle unit = StartCommandUnit(context);
        status = command.Run(context);
        FinishCommandUnit(context, unit, status);
    }
    // The command's state (a programmer with its worker) goes before the device.
    context.State.reset();
    session.CloseDevice();
    // A replay is used up: a run that skipped recorded calls did not do what
    // was recorded. (list, caps, image-info and wait exchange no reports.)
    CHidReplayBackend* const replay = context.Backends.Replay();
    std::string error;
    // Applies only to a successful run that either needs a device or made at least one recorded
    // call. A run that left recorded calls unused fails as Refused.
    if (status == CLI_EXIT_OK && !context.Report.Failed && replay &&
        (command.Needs != CliDeviceNeed::None || replay->m_nNext > 0) && !replay->UsedUp(error))
        status = context.Fail(FailureKind::Refused, error);
    unitRecorder.reset();   // every record written (or spooled) before the result shows
    return status;
}

void LogResult(CCliLog& log, int status, const CliReport& report)
{
    // Logs, for example, "result: exit 4: <message>" and then the same JSON the console would
    // show, or the result JSON on success.
    log.Line("result: exit " + std::to_string(status) + (report.Failed ? ": " + report.Message : std::string()));
    if (report.Failed)
        log.Line("result: " + ErrorJson(report));
    else if (!report.Json.Empty())
        log.Line("result: " + report.Json.Text());
}

} // namespace

namespace {

// What one run of the tool owns: its console and log, the diagnostics and
// trace sinks, the backend stack and the first device session. On the heap:
// their mutexes then die with them, so the thread checker never takes a later
// run's mutex at the same address for one of these.
struct CliRunObjects
{
    // Session is built from Backends, so Backends must stay declared before Session: members are
    // built in declaration order and destroyed in reverse, so the session always goes first.
    CliRunObjects(FILE* out, FILE* err, bool errIsTerminal) : Console(out, err, errIsTerminal), Session(Backends) {}

    CCliConsole Console;
    CCliLog Log;
    std::unique_ptr<CCliDiagnostics> Diagnostics;
    std::unique_ptr<CCliTracer> Tracer;
    // Serves the sessions of the run; built once the arguments are checked.
    CHidBackendStack Backends;
    CDeviceSession Session;
    // The run's single report, filled by CliContext::Fail and by the command, and printed once by
    // Render.
    CliReport Report;
};

} // namespace

// Returns the exit status of the run. The sequence is: parse the global options, print the version
// or help, resolve the command, open the log, set up diagnostics and tracing, check the command
// line, run it, then render and log the result.
int RunPellaro(int argc, const char* const* argv, FILE* out, FILE* err, bool errIsTerminal,
               CHidBackend* hidraw)
{
    const auto run = std::make_unique<CliRunObjects>(out, err, errIsTerminal);
    CCliConsole& console = run->Console;
    CliCommandLine line;
    std::string error;
    // Decided before parsing, so even a parse failure is printed in the format asked for.
    const bool json = AsksForJson(argc, argv);
    if (!ParseGlobalOptions(argc, argv, line, error))
        return UsageFailure(console, json, error + " (see 'pellaro --help')");
    CliGlobalOptions& g = line.Global;
    // --version wins over any command words and prints nothing else.
    if (g.Version) {
        PrintVersion(console, g.Json);
        return CLI_EXIT_OK;
    }
    int status = CLI_EXIT_OK;
    const CliCommand* command = CommandOfWords(console, json, g, line.Rest, status);
    if (!command)
        return status;

    CCliLog& log = run->Log;
    // A log that cannot be opened is a usage error with the system's reason, reported before any
    // device work.
    if (!g.LogFile.empty() && !log.Open(g.LogFile))
        return UsageFailure(console, json, "cannot open the log " + g.LogFile + ": " + std::strerror(errno));
    CCliLog* logged = log.IsOpen() ? &log : nullptr;
    // A command that logs its own lines (one per unit) keeps the requests out.
    CCliLog* const requestLog = (command->Flags & kCliUnitLog) ? nullptr : logged;
    run->Diagnostics = std::make_unique<CCliDiagnostics>(console, g.Verbose, requestLog);
    run->Tracer = std::make_unique<CCliTracer>(console, g.Trace, requestLog);
    CDeviceSession& session = run->Session;
    // The tracer is attached only when requests are shown or logged, so otherwise the exchanges
    // are not traced.
    if (g.Trace || requestLog)
        session.SetExchangeTracer(run->Tracer.get());
    if (logged) {
        // The first log line of a run holds the version and every argument as given.
        std::string header = "pellaro " PELLARO_VERSION ":";
        for (int i = 1; i < argc; ++i)
            header += std::string(" ") + argv[i];
        log.Line(header);
        if (g.Sim.Enabled)
            log.Line("transport: simulated");
    }
    CliCommandArgs args;
    CliReport& report = run->Report;
    CliContext context(g, console, *command, args, run->Backends, session, report);
    context.Log = logged;
    // A failed check skips the backends and the device entirely.
    status = CheckCommandLine(context, line.Rest);
    if (status == CLI_EXIT_OK)
        status = RunCheckedCommand(context, hidraw);
    else
        context.State.reset();   // what the check made (a temporary file) goes first
    // A recorded failure's status wins over the status the steps returned, so the exit status
    // always matches what Render reports.
    if (report.Failed)
        status = report.Status;
    // The only place any result is printed, after every device and state object has been released.
    Render(console, g.Json, context.Name(), report);
    if (logged)
        LogResult(log, status, report);
    return status;
}
