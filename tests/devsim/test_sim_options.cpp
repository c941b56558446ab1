// The --sim options of the front ends and the installed simulated machine.
#include "HidSimBackend.h"
#include "SimDevice.h"
#include "SimOptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace {

// Collects ParseSimOption's outputs. Index is the argv position read, and after Consumed it is the
// position just past the option and its value.
struct Parsed
{
    SimOptionParse Result;
    int Index;
    SimOptions Options;
    std::string Error;
};

// args is taken by value, so the pointer array stays alive during the call. Index starts at 0
// because the list has no program name in front.
Parsed Parse(std::vector<const char*> args)
{
    Parsed p{};
    p.Index = 0;
    p.Result = ParseSimOption(static_cast<int>(args.size()), args.data(), p.Index, p.Options, p.Error);
    return p;
}

// The separate form advances the index by 2 and the "=" form by 1. In the fail-at case, the
// trailing "info" is left for the caller at index 2. Every sim option also turns Enabled on.
TEST(SimOptions, ParsesEachOptionInBothForms)
{
    struct Case
    {
        std::vector<const char*> Args;
        int NextIndex;
        // A pointer to member lets one table check a different field per row, read back through
        // `p.Options.*c.Field`.
        uint32_t SimOptions::*Field;
        uint32_t Value;
    };
    const Case cases[] = {
        {{"--sim-chip", "12"}, 2, &SimOptions::ChipRow, 12},
        {{"--sim-chip=0"}, 1, &SimOptions::ChipRow, 0},
        {{"--sim-chip", "43"}, 2, &SimOptions::ChipRow, 43},
        {{"--sim-fail-at", "7", "info"}, 2, &SimOptions::FailAt, 7},
        {{"--sim-drop-write", "3"}, 2, &SimOptions::DropWrite, 3},
        {{"--sim-corrupt-read=9"}, 1, &SimOptions::CorruptRead, 9},
        {{"--sim-vanish-after=100"}, 1, &SimOptions::VanishAfter, 100},
        {{"--sim-others", "0"}, 2, &SimOptions::Others, 0},
        {{"--sim-latency-us=250"}, 1, &SimOptions::LatencyUs, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args[0]);
        const Parsed p = Parse(c.Args);
        ASSERT_EQ(p.Result, SimOptionParse::Consumed) << p.Error;
        EXPECT_EQ(p.Index, c.NextIndex);
        EXPECT_EQ(p.Options.*c.Field, c.Value);
        EXPECT_TRUE(p.Options.Enabled);
    }

    // A bare --sim enables the simulation with its defaults: chip row 42 and 3 other interfaces.
    Parsed p = Parse({"--sim"});
    EXPECT_EQ(p.Result, SimOptionParse::Consumed);
    EXPECT_TRUE(p.Options.Enabled);
    EXPECT_EQ(p.Options.ChipRow, 42u);
    EXPECT_EQ(p.Options.Others, 3u);

    p = Parse({"--sim-flash", "/tmp/flash.bin"});
    EXPECT_EQ(p.Result, SimOptionParse::Consumed);
    EXPECT_EQ(p.Options.FlashFile, "/tmp/flash.bin");
    // Only the first '=' separates the option from its value, so a file name may itself contain
    // '='.
    p = Parse({"--sim-flash=a=b.bin"});
    EXPECT_EQ(p.Options.FlashFile, "a=b.bin");

    // Words that merely look similar, such as --simulate or a bare "sim", are not sim options;
    // Index stays 0 so the caller can handle them.
    for (const char* other : {"info", "--verbose", "-s", "--simulate", "sim"}) {
        p = Parse({other});
        EXPECT_EQ(p.Result, SimOptionParse::NotSimOption) << other;
        EXPECT_EQ(p.Index, 0);
    }
}

// Every bad value returns Error, leaves Index at 0 and names the problem. Values must be plain
// unsigned decimal, so "-1" and "0x2A" fail. 99999999999 exceeds 4294967295 and fails as not a
// number. A following option is not taken as a value, and unknown options and fail modes are named
// in the error.
TEST(SimOptions, BadValuesSayWhatIsWrong)
{
    struct Case
    {
        std::vector<const char*> Args;
        const char* ErrorPart;
    };
    const Case cases[] = {
        {{"--sim-chip", "44"}, "from 0 to 43"},
        {{"--sim-chip", "-1"}, "'-1' is not a number"},
        {{"--sim-chip", "0x2A"}, "'0x2A'"},
        {{"--sim-chip="}, "'' is not a number"},
        {{"--sim-chip"}, "--sim-chip needs a value"},
        {{"--sim-chip", "--verbose"}, "needs a value"},
        {{"--sim-fail-at", "0"}, "from 1"},
        {{"--sim-fail-at", "99999999999"}, "not a number"},
        {{"--sim-others", "33"}, "from 0 to 32"},
        {{"--sim-flash="}, "needs a file name"},
        {{"--sim-flash"}, "needs a value"},
        {{"--sim=1"}, "takes no value"},
        {{"--sim-chips", "3"}, "unknown option --sim-chips"},
        {{"--sim-fail-with", "crash"}, "none of stall, timeout, gone, short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args[0]);
        const Parsed p = Parse(c.Args);
        EXPECT_EQ(p.Result, SimOptionParse::Error);
        EXPECT_EQ(p.Index, 0);
        EXPECT_NE(p.Error.find(c.ErrorPart), std::string::npos) << p.Error;
    }
}

// With FailAt 2, the machine has one simulated device, enumerated after three other interfaces. Of
// the four nodes, only the last has VID 0x32ED and PID 0x3200, and Node(3) returns that same
// device.
TEST(SimOptions, BuildPutsTheDeviceAfterTheOtherInterfaces)
{
    SimOptions options;
    options.Enabled = true;
    options.FailAt = 2;
    std::string error;
    std::unique_ptr<CSimMachine> machine;
    ASSERT_TRUE(BuildSimulatedMachine(options, error, machine)) << error;
    ASSERT_EQ(machine->Devices().size(), 1u);
    CSimDevice* device = machine->Devices()[0];

    CSimMachine* backend = machine.get();
    std::vector<HidNodeInfo> nodes;
    ASSERT_TRUE(backend->Enumerate(nodes));
    ASSERT_EQ(nodes.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NE(nodes[i].Attributes.VendorID, 0x32ED);
    EXPECT_EQ(nodes[3].Attributes.VendorID, 0x32ED);
    EXPECT_EQ(nodes[3].Attributes.ProductID, 0x3200);
    EXPECT_EQ(backend->Node(3).get(), device);

    // The second request the device receives is refused.
    HidOpenError openError = HidOpenError::Other;
    auto connection = backend->Open(nodes[3].Path, openError);
    ASSERT_TRUE(connection);
    // The remaining twelve bytes of the 16-byte report are zero.
    uint8_t report[16] = {2, 6, 1, 0x54};
    int requestError = 0;
    EXPECT_TRUE(connection->SetOutputReport(report, 16, requestError));
    // With FailAt 2, only the second request fails; the third succeeds again.
    EXPECT_FALSE(connection->SetOutputReport(report, 16, requestError));
    EXPECT_EQ(requestError, EPIPE);   // refused as a stall unless told otherwise
    EXPECT_TRUE(connection->SetOutputReport(report, 16, requestError));

    // A flash file that cannot be used builds no machine.
    options.FlashFile = "/nonexistent-dir/flash.bin";
    std::unique_ptr<CSimMachine> refused;
    EXPECT_FALSE(BuildSimulatedMachine(options, error, refused));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(refused, nullptr);
}

} // namespace

namespace {

// Each way of failing the K-th request gives the error a real transport gives.
TEST(SimOptions, FailWithPicksHowTheRequestFails)
{
    // "gone" fails every request after the failed one with ENODEV. "short" does not fail but
    // answers 2 bytes; the other modes fail once and then recover.
    struct Case
    {
        const char* Mode;
        int Error;            // of the failed request, 0: it does not fail
        uint32_t Received;    // bytes the Input request answered
        int Later;            // error of the request after it
    };
    const Case cases[] = {
        {"stall", EPIPE, 0, 0},
        {"timeout", ETIMEDOUT, 0, 0},
        {"gone", ENODEV, 0, ENODEV},
        {"short", 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Mode);
        SimOptions options;
        options.Enabled = true;
        options.FailAt = 2;
        options.FailWith = c.Mode;
        std::string error;
        std::unique_ptr<CSimMachine> machine;
        ASSERT_TRUE(BuildSimulatedMachine(options, error, machine)) << error;
        std::vector<HidNodeInfo> nodes;
        ASSERT_TRUE(machine->Enumerate(nodes));
        HidOpenError openError = HidOpenError::Other;
        // The simulated device is the last node enumerated, after the other interfaces.
        auto connection = machine->Open(nodes.back().Path, openError);
        ASSERT_TRUE(connection);
        // Register address, then the register read: the second request.
        uint8_t report[16] = {2, 6, 1, 0x54};
        int requestError = 0;
        ASSERT_TRUE(connection->SetOutputReport(report, 16, requestError));
        uint8_t answer[0x0F10] = {2};
        uint32_t received = 0;
        // Succeeds only for the mode whose Error is 0.
        EXPECT_EQ(connection->GetInputReport(answer, 0x210, sizeof answer, received, requestError),
                  c.Error == 0);
        EXPECT_EQ(requestError, c.Error);
        EXPECT_EQ(received, c.Received);
        // Reset so the next check sees only the error of the following request.
        requestError = 0;
        EXPECT_EQ(connection->SetOutputReport(report, 16, requestError), c.Later == 0);
        EXPECT_EQ(requestError, c.Later);
    }
}

} // namespace

#include "SimHotplug.h"

#include <cstdio>
#include <fstream>

namespace {

// Timetable lines that cannot work are refused with their line and reason.
TEST(SimHotplugScript, ReadsEventsInTimeOrderAndRefusesBadLines)
{
    // A port is named by its position in this list: sim-2 is Device 1.
    const std::vector<std::string> ports = {"sim-1", "sim-2"};
    // The process id in the name keeps concurrent test runs from sharing one file.
    const std::string path = "/tmp/pellaro-hotplug-" + std::to_string(::getpid()) + ".txt";
    // The temporary ofstream is flushed and closed at the end of its statement, before the file is
    // read. Each call rewrites the file.
    const auto read = [&](const std::string& text, std::vector<SimHotplugEvent>& events, std::string& error) {
        std::ofstream(path) << text;
        return ReadSimHotplugScript(path, ports, events, error);
    };
    std::vector<SimHotplugEvent> events;
    std::string error;
    // Comments after '#' and blank lines are skipped. The 2 s event comes before the 0.5 s event
    // in the text, yet the events come back sorted by time.
    ASSERT_TRUE(read("# bench\n\nat 2 s: unplug sim-1\nat 0.5 s: plug sim-2 UNIT-9  # new unit\n", events, error))
        << error;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].AtSeconds, 0.5);
    EXPECT_TRUE(events[0].Plug);
    EXPECT_EQ(events[0].Device, 1u);
    EXPECT_EQ(events[0].Serial, "UNIT-9");
    EXPECT_FALSE(events[1].Plug);

    const struct
    {
        const char* Text;
        const char* ErrorPart;
    } bad[] = {
        {"at 1 s plug sim-1\n", "line 1: expected"},
        {"\nat -1 s: plug sim-1\n", "line 2: '-1' is not a time"},
        {"at 1x s: plug sim-1\n", "'1x' is not a time"},
        {"at 1 s: replug sim-1\n", "'replug' is neither plug nor unplug"},
        {"at 1 s: plug sim-3\n", "no simulated device at port 'sim-3' (ports are sim-1 to sim-2)"},
        {"at 1 s: unplug sim-1 X\n", "unplug takes no serial"},
        {"at 1 s: plug sim-1 A B\n", "expected"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.Text);
        EXPECT_FALSE(read(b.Text, events, error));
        EXPECT_NE(error.find(b.ErrorPart), std::string::npos) << error;
    }
    // Any failure to remove the file is ignored.
    std::remove(path.c_str());
}

} // namespace
