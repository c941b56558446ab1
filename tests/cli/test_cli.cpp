// The command-line tool run in the test process against the simulated device:
// argument handling, the output of each subcommand, the trace, the progress
// display and the JSON output.
#include "CliRun.h"
#include "HidSimBackend.h"
#include "SimDevice.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <memory>
#include <unistd.h>

namespace {

// The simulated device with a small chip (row 34, 256 KB) keeps the runs light.
std::vector<std::string> Sim(std::vector<std::string> args)
{
    // Prepends the simulator options, so the global options come before the command; args is taken
    // by value, so the caller's vector is left alone.
    args.insert(args.begin(), {"--sim", "--sim-chip", "34"});
    return args;
}

// Overwrites the whole file; the dump fault test uses it to put the old content back after a run
// that succeeded.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory under /tmp whose files are deleted with it. Only names passed through File or
// Write are unlinked, and rmdir fails while anything else is left in it, so tests register names
// the tool itself creates, such as FILE.partial, just so they are removed.
class CTempDir
{
public:
    CTempDir()
    {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/pellaro-cli-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~CTempDir()
    {
        for (const std::string& file : m_files)
            unlink(file.c_str());
        rmdir(m_path.c_str());
    }
    // Registers the name, writes the bytes over any earlier content and returns the full path.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = File(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Only registers the path for cleanup and returns it; nothing is created, so it also serves
    // for files a test expects to be missing. Registering a name twice just makes the second
    // unlink fail.
    std::string File(const std::string& name)
    {
        m_files.push_back(m_path + "/" + name);
        return m_files.back();
    }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

// Each command line must be refused with status 2 and nothing on standard output. The empty
// command line is only checked for some standard error; every other case must give exactly one
// line beginning with 'pellaro: '.
TEST(CliUsage, RefusesBadCommandLinesWithOneLineAndStatus2)
{
    const std::vector<std::vector<std::string>> cases = {
        {"info", "--bogus"},
        {"frobnicate"},
        {},
        {"reg"},
        {"reg", "peek", "54"},
        {"reg", "read"},
        {"reg", "read", "54", "58"},
        {"reg", "read", "0x1G"},
        {"reg", "write", "54", "100000000"},
        {"--vid", "10000", "info"},
        {"--pid"},
        {"--sim-chip", "44", "info"},
        {"iic", "read", "90", "05", "0"},
        {"iic", "write", "90", "100"},
        {"gpio", "read", "4"},
        {"gpio", "write", "1", "2"},
        {"gpio", "dir", "1", "sideways"},
        {"burn", "image.bin", "--entire", "--firmware"},
        {"verify", "image.bin", "--entire", "--firmware"},
        {"caps", "--descriptor"},
        {"--json=yes", "info"},
    };
    for (const auto& args : cases) {
        // The case's arguments, joined with spaces, label any failure in the loop.
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const CliResult r = RunCli(args);
        EXPECT_EQ(r.Status, CLI_EXIT_USAGE);
        EXPECT_TRUE(r.Out.empty());
        ASSERT_FALSE(r.Err.empty());
        if (!args.empty()) {
            EXPECT_EQ(r.ErrLines().size(), 1u) << r.Err;
            // rfind starting at position 0 can only match there, so this is a starts-with test.
            EXPECT_EQ(r.Err.rfind("pellaro: ", 0), 0u) << r.Err;
        }
    }
}

// What the simulator cannot build, a hotplug timetable it cannot read and
// options that contradict each other are usage errors, refused before
// anything runs; a timetable's error names its line.
TEST(CliUsage, SimulatorOptionsTimetablesAndConflictsExitWithStatus2)
{
    CTempDir dir;
    // Writes a timetable under the temporary directory, registered for removal, and returns its
    // path for the case's arguments.
    const auto table = [&](const std::string& name, const std::string& text) {
        const std::string path = dir.File(name);
        std::ofstream(path) << text;
        return path;
    };
    const std::string good = "at 0 s: plug sim-1\n";
    const struct
    {
        std::vector<std::string> Args;
        std::string Error;
    } cases[] = {
        {{"--sim-hotplug", dir.File("missing.txt"), "list"}, "No such file or directory"},
        {{"--sim-hotplug", "/tmp", "list"}, "Is a directory"},
        {{"--sim-hotplug", table("garbage.txt", "\x01\x02 garbage\n"), "list"}, "line 1: expected"},
        {{"--sim-hotplug", table("negative.txt", good + "at -1 s: plug sim-1\n"), "list"}, "line 2: '-1' is not a time"},
        {{"--sim-hotplug", table("nan.txt", "# times\n\nat nan s: plug sim-1\n"), "list"}, "line 3: 'nan' is not a time"},
        {{"--sim-hotplug", table("hex.txt", "at 0x10 s: plug sim-1\n"), "list"}, "line 1: '0x10' is not a time"},
        {{"--sim-hotplug", table("port.txt", "at 1 s: plug sim-9\n"), "list"}, "line 1: no simulated device at port 'sim-9'"},
        {{"--sim-hotplug", table("verb.txt", "at 1 s: yank sim-1\n"), "list"}, "line 1: 'yank' is neither plug nor unplug"},
        {{"--sim-hotplug", table("extra.txt", "at 1 s: plug sim-1 SERIAL more\n"), "list"}, "line 1: expected"},
        {{"--sim-hotplug", table("long.txt", good + "at 1 s: plug sim-1 " + std::string(2000, 'x') + "\n"), "list"},
         "line 2: longer than 1024 bytes"},
        {{"--sim-flash", dir.File("flash.bin"), "--sim-count", "2", "list"}, "--sim-flash keeps the flash of one device"},
        {{"--sim-fault-device", "5", "--sim-count", "2", "list"}, "there are only 2 simulated devices"},
        {{"--replay", dir.File("recording.jsonl"), "--sim", "info"}, "--replay lets a recording answer"},
        {{"--sim-chip", "40", "--replay", dir.File("recording.jsonl"), "info"}, "excludes --sim"},
        // Decimal fields take decimal digits only.
        {{"--sim", "gpio", "read", "0x1"}, "PIN '0x1'"},
        {{"--sim", "gpio", "write", "1", "0x1"}, "LEVEL '0x1'"},
        {{"--sim", "iic", "read", "90", "05", "0x2"}, "COUNT '0x2'"},
        {{"--sim", "station", "image.bin", "--units", "0x5"}, "--units: '0x5'"},
        {{"--sim-count", "0x2", "list"}, "--sim-count: '0x2'"},
    };
    // Each case runs twice: as written, expecting one error line containing the text, then with
    // --json in front, where standard output must parse as JSON with error kind 'usage'.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        const CliResult r = RunCli(c.Args);
        EXPECT_EQ(r.Status, CLI_EXIT_USAGE);
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.Err;
        EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
        std::vector<std::string> json = c.Args;
        json.insert(json.begin(), "--json");
        const CliResult j = RunCli(json);
        EXPECT_EQ(j.Status, CLI_EXIT_USAGE);
        EXPECT_EQ(nlohmann::json::parse(j.Out)["error"]["kind"], "usage") << j.Out;
    }
}

TEST(CliUsage, GlobalOptionsGoBeforeOrAfterTheCommand)
{
    // The same register read with the global options first, and with them scattered around the
    // command, one in the --opt=value form. The address is read as hex with or without 0x, so both
    // ask for 0x54, answered as address 84 with value 257 (0x101).
    const CliResult before = RunCli(Sim({"--json", "reg", "read", "0x54"}));
    const CliResult after = RunCli({"reg", "--sim-chip=34", "read", "--json", "54", "--sim"});
    EXPECT_EQ(before.Status, CLI_EXIT_OK) << before.Err;
    EXPECT_EQ(after.Status, CLI_EXIT_OK) << after.Err;
    EXPECT_EQ(before.Out, "{\"address\":84,\"value\":257}\n");
    EXPECT_EQ(after.Out, before.Out);
}

// Every help form prints to standard output with status 0 and an empty standard error; a help
// topic that is no command is a usage error.
TEST(CliUsage, HelpOnEveryLevelAndVersion)
{
    const struct
    {
        std::vector<std::string> Args;
        std::string Expected;
    } cases[] = {
        {{"--help"}, "Usage: pellaro [OPTIONS] COMMAND"},
        {{"help"}, "iic read DEV REG [COUNT]"},
        {{"-h"}, "--sim-fail-at K"},
        {{"help", "burn"}, "Usage: pellaro [OPTIONS] burn IMAGE [--entire | --firmware --private --customized]"},
        {{"burn", "--help"}, "Ctrl+C does not cut\na range short"},
        {{"reg", "--help"}, "reg write ADDR VALUE"},
        {{"gpio", "read", "-h"}, "Usage: pellaro [OPTIONS] gpio read PIN"},
        {{"caps", "--help"}, "--descriptor FILE"},
        {{"--version"}, "pellaro (Pellaro Update Tool) 1.0.5.0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[0]);
        const CliResult r = RunCli(c.Args);
        EXPECT_EQ(r.Status, CLI_EXIT_OK);
        EXPECT_NE(r.Out.find(c.Expected), std::string::npos) << r.Out;
        EXPECT_TRUE(r.Err.empty());
    }
    EXPECT_EQ(RunCli({"help", "nothing"}).Status, CLI_EXIT_USAGE);
}

// Each command against the simulated device must print exactly the expected text, exit 0 and write
// nothing to standard error; a register write and a GPIO direction change print nothing.
TEST(CliDevice, CommandsPrintWhatTheDeviceAnswers)
{
    const struct
    {
        std::vector<std::string> Args;
        std::string Out;
    } cases[] = {
        {{"reg", "read", "0x58"}, "00000002\n"},
        {{"reg", "read", "60"}, "00001234\n"},
        {{"reg", "write", "1000", "0xdeadbeef"}, ""},
        {{"fw-version"}, "01.02.ff.34\n"},
        {{"hdmi-info"}, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"},
        {{"iic", "write", "90", "05", "7f"}, "result: 00\n"},
        {{"iic", "read", "90", "05", "3"}, "result: 00\ndata: 00 00 00\n"},
        {{"gpio", "dir", "3", "out"}, ""},
        {{"gpio", "read", "2"}, "0\n"},
        {{"--json", "gpio", "read", "2"}, "{\"pin\":2,\"level\":0}\n"},
        {{"--json", "fw-version"}, "{\"firmware_version\":\"01.02.ff.34\"}\n"},
        {{"--json", "iic", "read", "90", "05", "2"},
         "{\"device\":144,\"register\":5,\"result\":0,\"data\":[0,0]}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + (c.Args.size() > 1 ? c.Args[1] : ""));
        const CliResult r = RunCli(Sim(c.Args));
        EXPECT_EQ(r.Status, CLI_EXIT_OK) << r.Err;
        EXPECT_EQ(r.Out, c.Out);
        EXPECT_TRUE(r.Err.empty()) << r.Err;
    }

    const CliResult drm = RunCli(Sim({"drm-info"}));
    EXPECT_EQ(drm.Out.size(), 64u * 3u);   // 64 bytes, single spaces, a line feed

    // With the chip row 34 that Sim selects, the identification gives 4 blocks of one 65536-byte
    // sector each: 4 x 64 KB = 256 KB.
    const CliResult id = RunCli(Sim({"get-id"}));
    EXPECT_EQ(id.Out, "Device Name:       NUMON_M25P20\n"
                      "Page Size:         256 bytes\n"
                      "Sector Size:       65536 bytes\n"
                      "Total Block:       4\n"
                      "Device ID:         34\n"
                      "Pages per Sector:  256\n"
                      "Sectors per block: 1\n"
                      "Total Size:        256 KB\n");

    // The commands use the fourth interface, index 3, the same one the list test marks as matching
    // the default VID and PID.
    const CliResult info = RunCli(Sim({"info"}));
    EXPECT_EQ(info.Out, "Device #3: VID: 0x32ED  PID: 0x3200  UsagePage: 0xFF00  Usage: 0x1\n"
                        "Path:     sim:3\n"
                        "Transport: simulated\n"
                        "Port:     sim-1\n"
                        "Serial:   PSIM-0001\n"
                        "Firmware: 01.02.ff.34\n"
                        "Flash:    NUMON_M25P20 (row 34, 256 KB)\n");
}

// Sent reports appear as 'hid>' lines and received ones as 'hid<', on standard error, in request
// order. In the write, the address 0x03FF0000 shows up as 00 00 ff 03 and the value 0xF6000000 as
// 00 00 00 f6, low byte first.
TEST(CliDevice, TraceShowsEachRequestInOrder)
{
    const CliResult write = RunCli(Sim({"--trace", "reg", "write", "0x03FF0000", "0xF6000000"}));
    EXPECT_EQ(write.Status, CLI_EXIT_OK);
    EXPECT_EQ(write.Err, "hid> 16 02 0a 00 00 00 ff 03 00 00 00 f6 00 00 00 00 00\n");

    const CliResult read = RunCli(Sim({"--trace", "reg", "read", "54"}));
    ASSERT_EQ(read.ErrLines().size(), 2u) << read.Err;
    EXPECT_EQ(read.ErrLines()[0], "hid> 16 02 06 01 54 00 00 00 00 00 00 00 00 00 00 00 00");
    // The answer as received, up to the slot length (ReportCount 15 + 1).
    EXPECT_EQ(read.ErrLines()[1], "hid< 0x0210 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

    // The arguments of iic read land in their bytes: device, count 1, register, read count.
    const CliResult iic = RunCli(Sim({"--trace", "iic", "read", "90", "a5", "2"}));
    ASSERT_EQ(iic.ErrLines().size(), 2u) << iic.Err;
    // Only the first 29 characters are compared, 'hid> ' plus eight bytes at three characters each
    // (5 + 24); the rest of the report is not checked.
    EXPECT_EQ(iic.ErrLines()[0].substr(0, 29), "hid> 64 03 06 07 90 01 a5 02 ");
    EXPECT_EQ(iic.ErrLines()[1].substr(0, 11), "hid< 0x0740");

    // --sim-fail-at 1 makes the first request fail: the sent line is marked FAILED, nothing is
    // received, and the error line follows with the failed exit status.
    const CliResult failedOut = RunCli(Sim({"--trace", "--sim-fail-at", "1", "gpio", "dir", "2", "in"}));
    EXPECT_EQ(failedOut.Status, CLI_EXIT_FAILED);
    ASSERT_EQ(failedOut.ErrLines().size(), 2u) << failedOut.Err;
    EXPECT_EQ(failedOut.ErrLines()[0],
              "hid> 16 02 04 08 02 00 00 00 00 00 00 00 00 00 00 00 00 FAILED");
    EXPECT_EQ(failedOut.ErrLines()[1], "pellaro: gpio dir: pin 2: The device refused REPORT_GPIO_SET.");

    // Failing the second request hits the answer instead: the sent line, the failed 'hid<' line
    // and the error line make three.
    const CliResult failedIn = RunCli(Sim({"--trace", "--sim-fail-at", "2", "gpio", "read", "1"}));
    ASSERT_EQ(failedIn.ErrLines().size(), 3u) << failedIn.Err;
    EXPECT_EQ(failedIn.ErrLines()[1], "hid< 0x0a10 FAILED");
}

// Each failure must give exactly its one error line, the exit status of its kind and an empty
// standard output, so no answer left from an earlier request is printed.
TEST(CliDevice, FailuresNameTheStepAndShowNoStaleAnswer)
{
    const struct
    {
        std::vector<std::string> Args;
        int Status;
        std::string Error;
    } cases[] = {
        {{"--sim-fail-at", "2", "reg", "read", "54"}, CLI_EXIT_FAILED,
         "pellaro: reg read: register 0x00000054: The device refused REPORT_REG_READ."},
        // A refused information request leaves old bytes in the receive buffer.
        {{"--sim-fail-at", "1", "hdmi-info"}, CLI_EXIT_FAILED,
         "pellaro: hdmi-info: The device refused REPORT_HDMI_INFO."},
        {{"--sim-fail-at", "1", "drm-info"}, CLI_EXIT_FAILED,
         "pellaro: drm-info: The device refused REPORT_DRM_INFO."},
        {{"--sim-fail-at", "7", "fw-version"}, CLI_EXIT_FAILED,
         "pellaro: fw-version: The device refused REPORT_REG_WRITE_ADDR."},
        {{"--sim-fail-at", "1", "get-id"}, CLI_EXIT_FAILED,
         "pellaro: get-id: The device refused REPORT_FLASH_GET_ID."},
        {{"--vid", "1234", "fw-version"}, CLI_EXIT_NO_DEVICE,
         "pellaro: fw-version: no HID interface with VID 1234 PID 3200 found (see 'pellaro list')"},
        {{"--path", "sim:1", "info"}, CLI_EXIT_NO_DEVICE,
         "pellaro: info: sim:1 is not a HID interface with VID 32ED PID 3200 (see 'pellaro list')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        const CliResult r = RunCli(Sim(c.Args));
        EXPECT_EQ(r.Status, c.Status);
        EXPECT_TRUE(r.Out.empty()) << r.Out;
        EXPECT_EQ(r.Err, c.Error + "\n");
    }

    // The step's own lines appear with --verbose.
    const CliResult verbose = RunCli(Sim({"-v", "--sim-fail-at", "2", "reg", "read", "54"}));
    EXPECT_NE(verbose.Err.find("Unknown error: Couldn't execute REPORT_REG_READ function\n"),
              std::string::npos);
}

// The list shows every simulated interface; the one matching the default VID 32ED and PID 3200 is
// marked with '*', and only it carries a port and a serial.
TEST(CliDevice, ListMarksTheInterfaceTheCommandsUse)
{
    const CliResult r = RunCli(Sim({"list"}));
    EXPECT_EQ(r.Status, CLI_EXIT_OK);
    EXPECT_EQ(r.Out, "INDEX  VID:PID    USAGE PAGE  USAGE   MATCH  PORT   SERIAL     PATH\n"
                     "    0  1A2B:0101  0x0001      0x0006         -      -          sim:0\n"
                     "    1  1A2B:0202  0x0001      0x0002         -      -          sim:1\n"
                     "    2  2C3D:0303  0x000C      0x0001         -      -          sim:2\n"
                     "    3  32ED:3200  0xFF00      0x0001  *      sim-1  PSIM-0001  sim:3\n");

    // --vid 1a2b and --pid 202 are read as hex, 0x1A2B = 6699 and 0x202 = 514, so the match moves
    // to index 1; with --sim-others 2 only two unrelated interfaces precede the device, which
    // becomes index 2.
    const CliResult json = RunCli(Sim({"--json", "--vid", "1a2b", "--pid", "202", "list", "--sim-others", "2"}));
    EXPECT_EQ(json.Out, "[{\"index\":0,\"vendor_id\":6699,\"product_id\":257,\"usage_page\":1,\"usage\":6,"
                        "\"path\":\"sim:0\",\"port\":\"\",\"serial\":\"\",\"matches\":false,\"transport\":\"simulated\",\"interrupt_out\":false},"
                        "{\"index\":1,\"vendor_id\":6699,\"product_id\":514,\"usage_page\":1,\"usage\":2,"
                        "\"path\":\"sim:1\",\"port\":\"\",\"serial\":\"\",\"matches\":true,\"transport\":\"simulated\",\"interrupt_out\":false},"
                        "{\"index\":2,\"vendor_id\":13037,\"product_id\":12800,\"usage_page\":65280,"
                        "\"usage\":1,\"path\":\"sim:2\",\"port\":\"sim-1\",\"serial\":\"PSIM-0001\",\"matches\":false,\"transport\":\"simulated\","
              "\"interrupt_out\":false}]\n");

    // An empty match is not an error for list: it exits 0 with a message naming the VID and PID it
    // looked for, each padded to four hex digits.
    const CliResult none = RunCli(Sim({"--vid", "1", "list"}));
    EXPECT_EQ(none.Status, CLI_EXIT_OK);
    EXPECT_NE(none.Out.find("No interface matches VID 0001 PID 3200.\n"), std::string::npos);
}

// Two top-level collections: a vendor one with 15-byte value reports both
// ways, and a mouse with a range of three buttons and padding.
const std::vector<uint8_t> kTwoCollections = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,   // Usage Page (vendor), Usage 1, Collection
    0x85, 0x02, 0x09, 0x02, 0x75, 0x08, 0x95, 0x0F, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x91, 0x02,                                 //   Output (Data,Var,Abs)
    0x09, 0x02, 0x81, 0x02,                     //   Input (Data,Var,Abs)
    0xC0,                                       // End Collection
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,         // Usage Page (desktop), Usage (Mouse), Collection
    0x85, 0x05, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x03, 0x81, 0x02,         //   three buttons
    0x75, 0x05, 0x95, 0x01, 0x81, 0x03,         //   padding
    0xC0,
};

// The descriptor file is parsed without any device. The byte lengths count the report ID byte: the
// vendor reports carry 15 values of 8 bits, 15 + 1 = 16, and the mouse's three 1-bit buttons with
// padding fill one byte, 1 + 1 = 2; absent report kinds give 0.
TEST(CliCaps, JsonHasOneObjectPerCollectionWithTheAgreedKeys)
{
    CTempDir dir;
    const std::string file = dir.Write("two.bin", kTwoCollections);
    const CliResult r = RunCli({"--json", "caps", "--descriptor", file});
    ASSERT_EQ(r.Status, CLI_EXIT_OK) << r.Err;
    EXPECT_EQ(r.Out,
              "[{\"usage_page\":65280,\"usage\":1,\"input_report_byte_length\":16,"
              "\"output_report_byte_length\":16,\"feature_report_byte_length\":0,"
              "\"input_value_caps\":[{\"report_id\":2,\"usage_page\":65280,\"usage_min\":2,"
              "\"usage_max\":2,\"is_range\":false,\"bit_size\":8,\"report_count\":15,"
              "\"link_collection\":0}],"
              "\"input_button_caps\":[],"
              "\"output_value_caps\":[{\"report_id\":2,\"usage_page\":65280,\"usage_min\":2,"
              "\"usage_max\":2,\"is_range\":false,\"bit_size\":8,\"report_count\":15,"
              "\"link_collection\":0}],"
              "\"output_button_caps\":[],\"feature_value_caps\":[],\"feature_button_caps\":[]},"
              "{\"usage_page\":1,\"usage\":2,\"input_report_byte_length\":2,"
              "\"output_report_byte_length\":0,\"feature_report_byte_length\":0,"
              "\"input_value_caps\":[],"
              "\"input_button_caps\":[{\"report_id\":5,\"usage_page\":9,\"usage_min\":1,"
              "\"usage_max\":3,\"is_range\":true,\"bit_size\":1,\"report_count\":3,"
              "\"link_collection\":0}],"
              "\"output_value_caps\":[],\"output_button_caps\":[],\"feature_value_caps\":[],"
              "\"feature_button_caps\":[]}]\n");

    // Without --json the same collection is printed as indented text, with hex usages and the
    // button usage range written as 0x0001-0x0003.
    const CliResult text = RunCli({"caps", "--descriptor", file});
    EXPECT_NE(text.Out.find("Collection 2: usage page 0x0001, usage 0x0002\n"
                            "  report byte lengths: input 2, output 0, feature 0\n"
                            "  input value caps: none\n"
                            "  input button caps:\n"
                            "    # 0: report ID 5, usage page 0x0009, usages 0x0001-0x0003, bit size 1, "
                            "report count 3, link collection 0\n"),
              std::string::npos)
        << text.Out;
}

TEST(CliCaps, ReadsTheSelectedDeviceAndRefusesBrokenFiles)
{
    // Without --descriptor, caps reads the report slots of the simulated device itself.
    const CliResult device = RunCli(Sim({"--json", "caps"}));
    ASSERT_EQ(device.Status, CLI_EXIT_OK) << device.Err;
    // The three report slots of the device, in slot order.
    EXPECT_NE(device.Out.find("\"output_value_caps\":[{\"report_id\":1,\"usage_page\":65280,"
                              "\"usage_min\":1,\"usage_max\":1,\"is_range\":false,\"bit_size\":8,"
                              "\"report_count\":4099,\"link_collection\":0},{\"report_id\":2,"),
              std::string::npos)
        << device.Out;

    CTempDir dir;
    // The first 12 bytes stop before the first collection is closed; that must be refused as a
    // usage error, and so must an empty file.
    std::vector<uint8_t> truncated(kTwoCollections.begin(), kTwoCollections.begin() + 12);
    const CliResult broken = RunCli({"caps", "--descriptor", dir.Write("broken.bin", truncated)});
    EXPECT_EQ(broken.Status, CLI_EXIT_USAGE);
    EXPECT_NE(broken.Err.find("cannot be parsed"), std::string::npos) << broken.Err;
    EXPECT_EQ(RunCli({"caps", "--descriptor", dir.Write("empty.bin", {})}).Status, CLI_EXIT_USAGE);
}

// An image of `size` bytes with a firmware header (when it fits).
std::vector<uint8_t> Image(uint32_t size, uint32_t headerLength, uint32_t bootSize)
{
    // The pattern changes from byte to byte and shifts by one every 4096 bytes (i >> 12), so
    // neighbouring 4 KB blocks differ.
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    // Writes a 32-bit value high byte first and drops any byte beyond the end of the image, so an
    // image shorter than the header offsets simply has no header.
    auto putBe = [&](uint32_t at, uint32_t value) {
        for (int b = 0; b < 4; ++b)
            if (at + b < size)
                image[at + b] = static_cast<uint8_t>(value >> (24 - 8 * b));
    };
    // The header length, boot size and version go at fixed offsets above 0x180000; with a
    // 0x1000-byte image none of the three writes lands.
    putBe(0x18000C, headerLength);
    putBe(0x180010, bootSize);
    putBe(0x18001C, 0x02010005);   // shown last byte first: 05.00.01.02
    return image;
}

TEST(CliImageInfo, ShowsHeaderPaddingAndCoveredAreas)
{
    CTempDir dir;
    const std::string full = dir.Write("full.bin", Image(0x800000, 0x100, 0x20000));
    // Worked from the full image: header 0x100 + boot 0x20000 gives firmware_length 131328
    // (0x20100), padded to 4 KB sectors 0x21000 = 135168 and to 64 KB sectors 0x30000 = 196608.
    const CliResult r = RunCli({"--json", "image-info", full});
    ASSERT_EQ(r.Status, CLI_EXIT_OK) << r.Err;
    EXPECT_EQ(r.Out, "{\"image\":\"" + full +
                         "\",\"size\":8388608,\"version\":\"05.00.01.02\",\"header_length\":256,"
                         "\"boot_size\":131072,\"firmware_length\":131328,"
                         "\"firmware_length_4k\":135168,\"firmware_length_64k\":196608,"
                         "\"covers\":{\"entire\":true,\"firmware_4k\":true,\"firmware_64k\":true,"
                         "\"private\":true,\"customized\":true}}\n");

    // Ends between the 4 KB and the 64 KB padding of the firmware.
    const std::string part = dir.Write("part.bin", Image(0x180000 + 0x21000, 0x100, 0x20000));
    // This image stops 0x21000 bytes past 0x180000, exactly at the end of the 4 KB padding and
    // short of the 0x30000 one, so the firmware counts as covered only for 4 KB-sector chips, and
    // the Private area is not covered.
    const CliResult text = RunCli({"image-info", part});
    EXPECT_NE(text.Out.find("Padded:           0x21000 (4 KB sectors), 0x30000 (64 KB sectors)\n"),
              std::string::npos)
        << text.Out;
    EXPECT_NE(text.Out.find("Firmware area:    covered for chips with 4 KB sectors only"),
              std::string::npos);
    EXPECT_NE(text.Out.find("Private area:     not covered"), std::string::npos);

    // A 0x1000-byte image has no header, so its header fields come out as JSON null.
    const CliResult tiny = RunCli({"--json", "image-info", dir.Write("tiny.bin", Image(0x1000, 0, 0))});
    EXPECT_NE(tiny.Out.find("\"version\":null,\"header_length\":null"), std::string::npos) << tiny.Out;

    // A missing image is a usage error, reported with the system's error text.
    const CliResult missing = RunCli({"image-info", dir.File("missing.bin")});
    EXPECT_EQ(missing.Status, CLI_EXIT_USAGE);
    EXPECT_NE(missing.Err.find("No such file or directory"), std::string::npos);
}

// Each refusal must come before any transfer, so standard error never contains 'Write'. The 8 MB
// image is refused against the 256 KB chip (262144 bytes) that Sim selects, and failing the first
// request, the flash ID query, stops the burn before anything is done.
TEST(CliFlash, RefusesBeforeWritingWhenTheImageCannotServe)
{
    CTempDir dir;
    const std::string noHeader = dir.Write("short.bin", Image(0x1000, 0, 0));
    const std::string big = dir.Write("big.bin", Image(0x800000, 0x100, 0x20000));
    const struct
    {
        std::vector<std::string> Args;
        int Status;
        std::string Error;
    } cases[] = {
        {{"burn", noHeader, "--firmware"}, CLI_EXIT_USAGE, "too short for the firmware header"},
        {{"burn", noHeader, "--private"}, CLI_EXIT_USAGE, "the Private area needs 0x500000 bytes"},
        {{"verify", noHeader, "--firmware"}, CLI_EXIT_USAGE, "too short for the firmware header"},
        // The 256 KB chip cannot take an 8 MB image.
        {{"burn", big}, CLI_EXIT_USAGE, "the flash chip holds 262144 bytes"},
        {{"burn", dir.File("none.bin")}, CLI_EXIT_USAGE, "cannot read"},
        {{"--sim-fail-at", "1", "burn", big}, CLI_EXIT_FAILED, "The device refused REPORT_FLASH_GET_ID. Nothing was done."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        const CliResult r = RunCli(Sim(c.Args));
        EXPECT_EQ(r.Status, c.Status);
        EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.find("Write"), std::string::npos) << r.Err;   // no transfer started
    }
}

// One simulated device built from `options`, standing in for the machine's
// HID nodes (the tool then runs without --sim, as on hardware).
class CInstalledDevice
{
public:
    // The backend gets the device as a node; RunCli is then given this backend, so the tool finds
    // the device as it would a machine's HID node, without --sim.
    explicit CInstalledDevice(const SimDeviceOptions& options)
        : m_device(CSimDevice::Create(options))
    {
        m_backend.AddNode(m_device);
    }
    // Gives tests the device itself, to arm faults, poke its flash or read its request log.
    CSimDevice& Device() { return *m_device; }
    // The tool run on this device.
    CliResult Run(const std::vector<std::string>& args) { return RunCli(args, false, &m_backend); }
    CHidSimBackend& Backend() { return m_backend; }

private:
    std::shared_ptr<CSimDevice> m_device;
    CHidSimBackend m_backend;
};

// Each case gives the device per-slot report counts that cannot carry the transfer or the
// commands. The messages show the sizes worked out from them: an output count of 4099 carries 4096
// data bytes and 1027 carries 1024, while an input count of 63 makes a 64-byte report.
TEST(CliFlash, RefusesADeviceWhoseReportsCannotCarryTheTransfer)
{
    CTempDir dir;
    const std::string image = dir.Write("image.bin", Image(0x800000, 0x100, 0x20000));
    const struct
    {
        std::vector<uint16_t> Outputs, Inputs;
        std::vector<std::string> Args;
        std::string Error;
    } cases[] = {
        {{4099, 15, 63}, {63, 15, 63}, {"burn", image},
         "pellaro: burn: the device's flash input report (64 bytes) is shorter than its output data "
         "(4096 bytes); nothing was done"},
        {{1027, 15, 63}, {1027, 15, 63}, {"burn", image, "--firmware"},
         "pellaro: burn: the device's flash data reports carry 1024 bytes; the flag block needs 4096; "
         "nothing was done"},
        {{4099, 15, 63}, {63, 15, 63}, {"dump", dir.File("dump.bin")},
         "pellaro: dump: the device's flash input report (64 bytes) is shorter than its output data "
         "(4096 bytes); nothing was done"},
        {{4099, 15}, {4099, 15, 63}, {"reg", "read", "54"},
         "pellaro: reg read: the device's reports cannot carry its commands: it has 2 output and 3 "
         "input report slots, 3 of each are needed (see 'pellaro caps')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        SimDeviceOptions options;
        options.OutputReportCounts = c.Outputs;
        options.InputReportCounts = c.Inputs;
        CInstalledDevice installed(options);
        const CliResult r = installed.Run(c.Args);
        EXPECT_EQ(r.Status, CLI_EXIT_FAILED);
        EXPECT_EQ(r.Err, c.Error + "\n");
        // The device log must hold no output report, so the refusal comes before anything is sent.
        for (const SimLogEntry& entry : installed.Device().Log())
            EXPECT_FALSE(entry.IsOutput) << "report " << int(entry.ReportId) << " was sent";
    }
}

// Opening node 0 is denied; the tool must exit as if no device were found, naming the node and
// pointing to the rules file that grants access.
TEST(CliDevice, NamesTheRuleWhenTheDeviceCannotBeOpened)
{
    CInstalledDevice installed{SimDeviceOptions()};
    installed.Backend().DenyOpen(0);
    const CliResult r = installed.Run({"info"});
    EXPECT_EQ(r.Status, CLI_EXIT_NO_DEVICE);
    EXPECT_NE(r.Err.find("Permission denied opening sim:0"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("packaging/70-pellaro.rules"), std::string::npos) << r.Err;
}

TEST(CliFlash, DumpKeepsAnExistingFileUnlessForcedAndCleansUpWhenRefused)
{
    CTempDir dir;
    const std::string existing = dir.Write("backup.bin", {1, 2, 3});
    // Without --force an existing file is refused and keeps its 3 bytes.
    const CliResult refused = RunCli(Sim({"dump", existing}));
    EXPECT_EQ(refused.Status, CLI_EXIT_USAGE);
    std::ifstream kept(existing, std::ios::binary | std::ios::ate);
    EXPECT_EQ(kept.tellg(), 3);

    // No device: nothing is left behind (no FILE, no FILE.partial).
    const std::string fresh = dir.File("fresh.bin");
    EXPECT_EQ(RunCli(Sim({"--vid", "1", "dump", fresh})).Status, CLI_EXIT_NO_DEVICE);
    EXPECT_NE(access(fresh.c_str(), F_OK), 0);
    EXPECT_NE(access((fresh + ".partial").c_str(), F_OK), 0);

    // A dump that fails at its first request leaves the existing file as it was.
    const CliResult failed = RunCli(Sim({"--sim-fail-at", "2", "dump", existing, "--force"}));
    // The error names both the unchanged file and the .partial left with the bytes read so far,
    // here 0.
    EXPECT_EQ(failed.Status, CLI_EXIT_FAILED);
    EXPECT_EQ(std::ifstream(existing, std::ios::binary | std::ios::ate).tellg(), 3);
    EXPECT_NE(failed.Err.find(existing + " was not changed"), std::string::npos) << failed.Err;
    EXPECT_NE(failed.Err.find(existing + ".partial holds the first 0 of"), std::string::npos) << failed.Err;
    dir.File("backup.bin.partial");   // removed with the folder
    // The next temporary name, registered in case a run leaves it behind.
    dir.File("backup.bin.partial-2");

    // With --force the dump runs to the end: 262144 bytes of the erased chip, read back and
    // verified, replacing the 3-byte file.
    const CliResult forced = RunCli(Sim({"--json", "dump", existing, "--force"}));
    EXPECT_EQ(forced.Status, CLI_EXIT_OK) << forced.Err;
    const nlohmann::json result = nlohmann::json::parse(forced.Out);
    EXPECT_EQ(result["file"], existing);
    EXPECT_EQ(result["chip"], "NUMON_M25P20");
    EXPECT_EQ(result["succeeded"], true);
    EXPECT_EQ(result["verified"], true);
    EXPECT_EQ(result["bytes_written"], 262144);
    // Known answer: sha256sum of 256 KB of 0xFF (the erased chip).
    EXPECT_EQ(result["sha256"], "3b874d3ba46c638fc3094f8e92fb744ca974893873f8885f54e23760f9b6311b");
    EXPECT_EQ(std::ifstream(existing, std::ios::binary | std::ios::ate).tellg(), 262144);
    // The temporary is each run's own: the failed run's stays as it said, the
    // next run took the next name and renamed it to the file.
    EXPECT_EQ(access((existing + ".partial").c_str(), F_OK), 0);
    EXPECT_NE(access((existing + ".partial-2").c_str(), F_OK), 0);
    EXPECT_TRUE(forced.Err.empty()) << forced.Err;   // no progress with --json
}

TEST(CliOutput, ProgressLinesBarAndSilence)
{
    // Drives a progress display by hand into a memory stream; the console and display live in an
    // inner scope, so they are destroyed before the stream is closed and its text read.
    const auto feed = [](ProgressMode mode, bool terminal) {
        char* text = nullptr;
        size_t size = 0;
        FILE* err = open_memstream(&text, &size);
        {
            CCliConsole console(stdout, err, terminal);
            CProgressDisplay progress(console, mode);
            progress.OnTransferBegin(TransferPhase::Read, 1000);
            // 1000 bytes in 25 steps of 40 bytes.
            for (uint32_t pos = 40; pos <= 1000; pos += 40)
                progress.OnTransferProgress(pos);
            progress.OnTransferComplete();
            // A second range that stops half way.
            progress.OnTransferBegin(TransferPhase::Compare, 100);
            progress.OnTransferProgress(50);
            progress.Finish();
        }
        std::fclose(err);
        std::string out(text, size);
        std::free(text);
        return out;
    };

    const std::string lines = feed(ProgressMode::Lines, false);
    size_t count = 0;
    for (char ch : lines)
        count += ch == '\n';
    EXPECT_EQ(count, 10u + 1u + 1u) << lines;   // nine tenths, the end, the half range, its stop
    // Progress comes at 40, 80, 120 and so on, so the first line past 10% shows 120 bytes, 12%,
    // with the actual position rather than the tenth.
    EXPECT_NE(lines.find("Read: 12% (120 of 1000 bytes, "), std::string::npos) << lines;
    EXPECT_NE(lines.find("Read: 100% (1000 of 1000 bytes) in "), std::string::npos) << lines;
    EXPECT_NE(lines.find("Compare: 50% (50 of 100 bytes"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Compare: ended at 50 of 100 bytes\n"), std::string::npos) << lines;
    // Line mode never writes a carriage return; the bar mode, given a terminal, redraws its line
    // with them.
    EXPECT_EQ(lines.find('\r'), std::string::npos);

    // The bar has 20 cells, all filled at 100%, and the finished range adds its elapsed time.
    const std::string bar = feed(ProgressMode::Bar, true);
    EXPECT_NE(bar.find("\rRead    [####################] 100% 1000 B / 1000 B "),
              std::string::npos)
        << bar;
    EXPECT_NE(bar.find("done in 0:00\n"), std::string::npos) << bar;

    // Off writes nothing at all.
    EXPECT_TRUE(feed(ProgressMode::Off, false).empty());
}

// A file name is shown as text: a line feed or a terminal sequence in it
// neither splits the message nor reaches the terminal; JSON keeps the name.
TEST(CliOutput, UntrustedTextStaysOnOneLine)
{
    CTempDir dir;
    // The name holds a line feed, an escape sequence and U+009B encoded as UTF-8; shown is how
    // each must appear in a message, as visible escapes.
    const std::string name = "a\nb\x1b[31m\xc2\x9b.bin";
    const std::string shown = "a\\nb\\x1b[31m\\u009b.bin";
    const std::string existing = dir.Write(name, {1, 2, 3});
    const struct
    {
        std::vector<std::string> Args;
        std::string Error;
    } cases[] = {
        {{"image-info", dir.File("missing" + name)}, "cannot read "},
        {Sim({"dump", existing}), " exists; give --force to replace it"},
        {Sim({"burn", existing, "--firmware"}), " (3 bytes) is too short for the firmware header"},
    };
    // Each case must fail as a usage error on one line that shows the escaped name and holds no
    // raw escape byte; with --json, the message carries the name unchanged, with JSON escaping
    // doing the work.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        const CliResult r = RunCli(c.Args);
        EXPECT_EQ(r.Status, CLI_EXIT_USAGE);
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.Err;
        EXPECT_NE(r.Err.find(shown), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.find('\x1b'), std::string::npos);

        std::vector<std::string> json = c.Args;
        json.insert(json.begin(), "--json");
        const CliResult j = RunCli(json);
        const std::string message = nlohmann::json::parse(j.Out)["error"]["message"];
        EXPECT_NE(message.find(name), std::string::npos) << message;
    }
}

TEST(CliOutput, JsonWriterEscapesAndSeparates)
{
    CJsonWriter json;
    json.BeginObject()
        .Field("text", std::string("a\"b\\c\n\x01"))
        .Key("list")
        .BeginArray()
        .Number(1)
        .BeginObject()
        .EndObject()
        .Null()
        .EndArray()
        .Field("ok", false)
        .EndObject();
    EXPECT_EQ(json.Text(), "{\"text\":\"a\\\"b\\\\c\\n\\u0001\",\"list\":[1,{},null],\"ok\":false}");
}

// With --json every run prints exactly one JSON value, valid UTF-8, whatever
// happens: results on success, an error object (with the partial result where
// there is one) on failure.
TEST(CliJson, EveryCommandPrintsOneJsonValue)
{
    CTempDir dir;
    const std::string image = dir.Write("image.bin", Image(0x800000, 0x100, 0x20000));
    const std::string flash = dir.File("flash.bin");
    // Bytes 0xFF and 0xFE are not valid UTF-8, so the error message holding this name must still
    // come out as valid JSON.
    const std::string badName = dir.File("no\xff\xfe-such.bin");
    const struct
    {
        std::vector<std::string> Args;
        bool Fails;
        bool Partial;   // a failure that carries the command's partial result
    } cases[] = {
        {{"list"}, false, false},
        {{"caps"}, false, false},
        {{"info"}, false, false},
        {{"reg", "write", "54", "1"}, false, false},
        {{"reg", "read", "54"}, false, false},
        {{"iic", "write", "90", "0f", "00"}, false, false},
        {{"iic", "read", "90", "05", "2"}, false, false},
        {{"gpio", "dir", "1", "out"}, false, false},
        {{"gpio", "write", "1", "1"}, false, false},
        {{"gpio", "read", "1"}, false, false},
        {{"fw-version"}, false, false},
        {{"hdmi-info"}, false, false},
        {{"drm-info"}, false, false},
        {{"get-id"}, false, false},
        {{"image-info", image}, false, false},
        {{"--sim-flash", flash, "burn", image}, false, false},
        {{"--sim-flash", flash, "verify", image}, false, false},
        {{"--sim-flash", flash, "dump", dir.File("dump.bin")}, false, false},
        {{"--sim-fail-at", "1", "info"}, true, true},
        {{"--sim-fail-at", "1", "reg", "read", "54"}, true, false},
        {{"--sim-fail-at", "2", "iic", "read", "90", "05"}, true, false},
        {{"iic", "write", "40", "01"}, true, true},   // no peripheral acknowledges at 0x40
        {{"--sim-fail-at", "1", "hdmi-info"}, true, false},
        {{"--sim-fail-at", "1", "get-id"}, true, false},
        {{"--sim-fail-at", "40", "burn", image}, true, true},
        {{"--sim-fail-at", "40", "dump", dir.File("dump2.bin")}, true, true},
        {{"--vid", "1", "fw-version"}, true, false},
        {{"image-info", badName}, true, false},
        {{"reg", "read"}, true, false},
        {{"nonsense"}, true, false},
        {{"--sim-chip", "99", "info"}, true, false},
    };
    // Every case runs with --json --sim in front. The exit status and the presence of an 'error'
    // object must both agree with Fails, and a failure must carry kind, message, step and errno,
    // plus 'result' exactly when Partial is set.
    for (const auto& c : cases) {
        std::vector<std::string> args = c.Args;
        args.insert(args.begin(), {"--json", "--sim"});
        // args[2] is the first argument after the two prepended options.
        SCOPED_TRACE(args[2] + " " + (args.size() > 3 ? args[3] : std::string()));
        const CliResult r = RunCli(args);
        nlohmann::json value;
        // parse throws on invalid UTF-8 and on anything after the first value, so this one call
        // checks both.
        ASSERT_NO_THROW(value = nlohmann::json::parse(r.Out)) << r.Out;   // one value, valid UTF-8
        EXPECT_EQ(r.Status != CLI_EXIT_OK, c.Fails) << r.Out << r.Err;
        EXPECT_EQ(value.is_object() && value.contains("error"), c.Fails) << r.Out;
        if (c.Fails) {
            const nlohmann::json& error = value["error"];
            EXPECT_FALSE(error["kind"].get<std::string>().empty());
            EXPECT_FALSE(error["message"].get<std::string>().empty());
            EXPECT_TRUE(error.contains("step") && error.contains("errno"));
            EXPECT_EQ(value.contains("result"), c.Partial) << r.Out;
        }
    }
}

// A burn reports an area as updated only when every request of it succeeded.
TEST(CliJson, BurnListsOnlyWhatWasWrittenAndVerified)
{
    CTempDir dir;
    const std::string image = dir.Write("image.bin", Image(0x40000, 0, 0));
    const std::string flash = dir.File("flash.bin");
    // A first burn makes the flash equal to the image.
    ASSERT_EQ(RunCli(Sim({"--sim-flash", flash, "burn", image})).Status, CLI_EXIT_OK);
    // The flash holds the image: the compare passes after a refused data report.
    const CliResult r =
        RunCli(Sim({"--json", "--sim-flash", flash, "--sim-fail-at", "20", "burn", image}));
    // The refused report stalls the burn. Even though the flash already held the image, 'updated'
    // must stay empty, 'entire' must be listed as not updated, and no message may claim an update.
    EXPECT_EQ(r.Status, CLI_EXIT_FAILED);
    const nlohmann::json value = nlohmann::json::parse(r.Out);
    EXPECT_EQ(value["error"]["kind"], "stalled");
    EXPECT_EQ(value["error"]["step"], "BURST_FLASH_WRITE");
    const nlohmann::json& result = value["result"];
    EXPECT_EQ(result["succeeded"], false);
    EXPECT_TRUE(result["updated"].empty()) << r.Out;
    EXPECT_EQ(result["not_updated"], nlohmann::json::array({"entire"}));
    for (const auto& message : result["messages"])
        EXPECT_EQ(message.get<std::string>().find("has updated"), std::string::npos) << r.Out;
}

// A fault at every request of a dump (refused, short, corrupted): no run
// reports success with a wrong file, and a failed run leaves the existing
// file as it was.
TEST(CliFlash, NoFaultInADumpGivesAWrongFile)
{
    CTempDir dir;
    SimDeviceOptions options;
    options.ChipRow = 34;   // 256 KB: 64 data reports a read
    CInstalledDevice installed(options);
    // A distinct pattern, poked straight into the simulated flash, so a file that is not a true
    // copy of it differs.
    std::vector<uint8_t> flash(0x40000);
    for (size_t i = 0; i < flash.size(); ++i)
        flash[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    ASSERT_TRUE(installed.Device().PokeFlash(0, flash.data(), static_cast<uint32_t>(flash.size())));
    const std::vector<uint8_t> old = {7, 7, 7};
    const std::string path = dir.Write("backup.bin", old);
    // Registered so a .partial left by a failed run is removed with the directory.
    dir.File("backup.bin.partial");
    const auto read = [&]() {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };

    // Get ID, two reports of announcement and 64 data reports per read, twice.
    constexpr uint32_t kRequests = 1 + 2 * 66;
    uint32_t runs = 0, succeeded = 0;
    for (int kind = 0; kind < 3; ++kind) {
        // k goes one past the last request, so each kind also gets one run whose fault never
        // fires: 3 kinds x 134 positions = 402 runs.
        for (uint32_t k = 1; k <= kRequests + 1; ++k) {
            SimFaults faults;
            if (kind == 0)
                faults.FailAtRequest = k;
            else if (kind == 1)
                faults.CorruptReadAt = k;   // the k-th data answer
            else
                faults.ShortAnswerAt = k;
            installed.Device().ArmFaults(faults);
            const CliResult r = installed.Run({"dump", path, "--force"});
            ++runs;
            SCOPED_TRACE("fault " + std::to_string(kind) + " at " + std::to_string(k));
            // A success must have written exactly the flash; the old content is then put back, so
            // the next run's failure check compares against it. A failure must leave the old 3
            // bytes.
            if (r.Status == CLI_EXIT_OK) {
                ++succeeded;
                ASSERT_EQ(read(), flash) << r.Err;
                WriteBytes(path, old);
            } else {
                ASSERT_EQ(read(), old) << r.Err;
            }
        }
    }
    // Faults past the last request (and the corruptions the second read
    // finds) are the only successes.
    EXPECT_GE(succeeded, 3u);
    // With 402 runs, fewer than 201 may succeed.
    EXPECT_LT(succeeded, runs / 2);
}

// burn --backup: the whole flash first, verified; a backup that fails writes
// nothing.
TEST(CliFlash, BackupBeforeBurnOrNothing)
{
    CTempDir dir;
    const std::string image = dir.Write("image.bin", Image(0x40000, 0, 0));
    const std::string flash = dir.File("flash.bin");
    const std::string backup = dir.File("backup.bin");
    dir.File("backup.bin.partial");
    // The flash starts as 256 KB of 0x3C, so both the backup and any write show in the bytes.
    std::vector<uint8_t> before(0x40000, 0x3C);
    WriteBytes(flash, before);

    // The backup's first data report is refused: nothing is written.
    const CliResult failed =
        RunCli(Sim({"--sim-flash", flash, "--sim-fail-at", "5", "burn", image, "--backup", backup}));
    // The failed backup must leave no backup file and the flash unchanged.
    EXPECT_EQ(failed.Status, CLI_EXIT_FAILED);
    EXPECT_NE(failed.Err.find("Nothing was written to the flash."), std::string::npos) << failed.Err;
    EXPECT_NE(access(backup.c_str(), F_OK), 0);
    EXPECT_EQ(ReadBytes(flash), before);

    // A full run: the backup must hold the old flash and the flash the image.
    const CliResult done = RunCli(Sim({"--json", "--sim-flash", flash, "burn", image, "--backup", backup}));
    ASSERT_EQ(done.Status, CLI_EXIT_OK) << done.Out << done.Err;
    EXPECT_EQ(ReadBytes(backup), before);
    EXPECT_EQ(ReadBytes(flash), Image(0x40000, 0, 0));
    const nlohmann::json result = nlohmann::json::parse(done.Out);
    EXPECT_EQ(result["backup"]["file"], backup);
    // Known answer: sha256sum of 256 KB of 0x3C.
    EXPECT_EQ(result["backup"]["sha256"], "b6161e2c1cb1f994f473c48077c85348606e36c7adb276f7d27c4af346c3fdb5");

    // An existing backup file is only replaced with --force.
    EXPECT_EQ(RunCli(Sim({"--sim-flash", flash, "burn", image, "--backup", backup})).Status, CLI_EXIT_USAGE);
}

// What a burn says of each range, and of an image smaller than the chip.
TEST(CliFlash, BurnResultsNameEachAreaAndTheRangeWritten)
{
    CTempDir dir;
    const std::string full = dir.Write("full.bin", Image(0x800000, 0x100, 0x20000));
    const std::string half = dir.Write("half.bin", Image(0x400000, 0x100, 0x20000));
    const std::string flash = dir.File("flash.bin");
    // Plain --sim without --sim-chip; the messages show an 0x800000-byte chip.
    const std::vector<std::string> sim = {"--sim", "--sim-flash", flash};
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), sim.begin(), sim.end());
        return RunCli(args);
    };

    // A 4 MB image on the 8 MB chip writes 0x00000000~0x00400000 and says the rest keeps its old
    // content.
    const CliResult entire = run({"burn", half});
    ASSERT_EQ(entire.Status, CLI_EXIT_OK) << entire.Err;
    EXPECT_NE(entire.Out.find("Entire flash: written and verified; 0x00000000~0x00400000 of the "
                              "0x800000-byte chip, the rest keeps its old content\n"),
              std::string::npos)
        << entire.Out;

    // Puts the full image in place before the area burns.
    ASSERT_EQ(run({"burn", full}).Status, CLI_EXIT_OK);
    // Only the Firmware area is reported as verified; Private and Customized are reported as
    // written, and the flag is set.
    const CliResult areas = run({"--json", "burn", full, "--firmware", "--private", "--customized"});
    ASSERT_EQ(areas.Status, CLI_EXIT_OK) << areas.Err;
    const nlohmann::json result = nlohmann::json::parse(areas.Out);
    const nlohmann::json expected = nlohmann::json::parse(
        R"([{"area":"firmware","state":"verified"},{"area":"private","state":"written"},)"
        R"({"area":"customized","state":"written"}])");
    EXPECT_EQ(result["areas"], expected);
    EXPECT_EQ(result["flag_set"], true);
    // Known answer: sha256sum of full.bin.
    EXPECT_EQ(result["image_sha256"], "0b14ef2a74f2a8bf0e221b39f20380290d6fe85ee92f09234a6182d50b742b72");

    // --verify-areas makes the Private area reported as verified too.
    const CliResult verified = run({"--json", "burn", full, "--private", "--verify-areas"});
    ASSERT_EQ(verified.Status, CLI_EXIT_OK) << verified.Err;
    EXPECT_EQ(nlohmann::json::parse(verified.Out)["areas"][0]["state"], "verified");

    // After a Firmware burn, verify --entire forgives the flag byte alone.
    const CliResult verify = run({"verify", full});
    EXPECT_EQ(verify.Status, CLI_EXIT_OK) << verify.Err;
    EXPECT_NE(verify.Out.find("Only the flag byte at 0x00070000 differs"), std::string::npos) << verify.Out;
}

// Images from a pipe are read to their end; an empty stream or a directory is
// a usage error.
TEST(CliFlash, ImagesFromPipesAreReadToTheirEnd)
{
    CTempDir dir;
    const std::string fifo = dir.File("image.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<uint8_t> image = Image(0x200000, 0x100, 0x20000);
    // The writer thread's open of the FIFO blocks until the tool opens it for reading, so the
    // thread starts before RunCli and is joined after it. It takes the bytes by copy, since
    // feed({}) passes a temporary.
    const auto feed = [&](const std::vector<uint8_t>& bytes) {
        return std::thread([&fifo, bytes]() {
            std::ofstream(fifo, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        });
    };
    std::thread writer = feed(image);
    const CliResult info = RunCli({"--json", "image-info", fifo});
    writer.join();
    ASSERT_EQ(info.Status, CLI_EXIT_OK) << info.Err;
    EXPECT_EQ(nlohmann::json::parse(info.Out)["size"], 0x200000);

    // A writer that closes without writing gives the tool an immediate end of stream, reported as
    // 'is empty'.
    writer = feed({});
    const CliResult empty = RunCli({"image-info", fifo});
    writer.join();
    EXPECT_EQ(empty.Status, CLI_EXIT_USAGE);
    EXPECT_NE(empty.Err.find("is empty"), std::string::npos) << empty.Err;

    // A directory is refused as well.
    const CliResult folder = RunCli({"image-info", "/tmp"});
    EXPECT_EQ(folder.Status, CLI_EXIT_USAGE);
}

// The log keeps every diagnostics line and HID exchange, whatever -v says.
TEST(CliFlash, TheLogHeadsItsTrafficWithTheDevice)
{
    CTempDir dir;
    const std::string logFile = dir.File("pellaro.log");
    // --log records everything even without -v: the command line, transport, device, the HID
    // exchanges and the exit result.
    ASSERT_EQ(RunCli(Sim({"--log", logFile, "reg", "read", "54"})).Status, CLI_EXIT_OK);
    const std::vector<uint8_t> bytes = ReadBytes(logFile);
    const std::string log(bytes.begin(), bytes.end());
    // Each expected part is searched for anywhere in the log; their order is not checked.
    for (const char* part : {"pellaro 1.0.5.0: --sim --sim-chip 34 --log", "transport: simulated\n",
                             "device: Device #3: VID: 0x32ED", "Open Device Info--VID/PID (0x32ed~0x3200) \n",
                             "hid> 16 02 06 01 54", "hid< 0x0210 01 01", "result: exit 0\n"})
        EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
}

} // namespace
