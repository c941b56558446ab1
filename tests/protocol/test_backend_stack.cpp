// The backend stack: what it builds from the options, and that each session
// uses the stack it was handed, never another one.
#include "DeviceSession.h"
#include "Diagnostics.h"
#include "HidBackendStack.h"
#include "SimDevice.h"
#include "SimOptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, named with the process id and the test name so parallel
// runs do not collide. TearDown removes the folder with everything in it.
class BackendStackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() /
                ("pellaro-stack-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The chip row given here is what RequestFlashId reads back through a session, which lets a
    // test tell two stacks apart.
    static HidBackendOptions Simulated(uint32_t chipRow)
    {
        SimOptions sim;
        sim.Enabled = true;
        sim.ChipRow = chipRow;
        HidBackendOptions options;
        options.MakeBackend = SimulatedMachineMaker(sim);
        return options;
    }

    CDiagnosticsCapture m_diagnostics;
    fs::path m_dir;
};

// Two stacks in one process: each session finds the device of its own stack.
TEST_F(BackendStackTest, EachSessionUsesTheStackItWasHanded)
{
    // The stacks are built with different rows, 42 and 34. Each session reading its own row shows
    // that it talks only to the stack it was constructed with.
    CHidBackendStack first, second;
    std::string error;
    ASSERT_TRUE(first.Build(Simulated(42), error)) << error;
    ASSERT_TRUE(second.Build(Simulated(34), error)) << error;
    EXPECT_FALSE(first.ServesHardware());
    EXPECT_EQ(first.TransportName(), "simulated");

    CDeviceSession a(first), b(second);
    uint32_t index = 0;
    ASSERT_EQ(a.OpenDevice(0x32ED, 0x3200, &index), OpenDeviceResult::Opened);
    ASSERT_EQ(b.OpenDevice(0x32ED, 0x3200, &index), OpenDeviceResult::Opened);
    uint32_t rowA = 0, rowB = 0;
    ASSERT_TRUE(a.RequestFlashId(&rowA));
    ASSERT_TRUE(b.RequestFlashId(&rowB));
    EXPECT_EQ(rowA, 42u);
    EXPECT_EQ(rowB, 34u);

    // Off the hardware there is no transport to choose: what serves stays.
    const HidTransportChoice choice = first.ChooseTransport(0x32ED, 0x3200);
    // On a simulated stack, choosing a transport still yields a backend, keeps the name
    // "simulated" and leaves the open session working.
    EXPECT_NE(choice.Backend, nullptr);
    EXPECT_EQ(first.TransportName(), "simulated");
    EXPECT_TRUE(a.RequestFlashId(&rowA));
}

// --record wraps whatever serves; the file then serves as a replay.
TEST_F(BackendStackTest, ARecordingOfTheHardwareReplaysTheSameAnswers)
{
    std::string error;
    // The device is shared so that the test can seed its registers and later inspect its log after
    // the replay.
    std::shared_ptr<CSimDevice> device(CSimDevice::Create(SimDeviceOptions(), error).release());
    ASSERT_TRUE(device) << error;
    // The recording must capture 0x01020304 here, and the replay must answer with the same value.
    device->SetRegister(0x54, 0x01020304);
    CHidSimBackend hidraw;
    hidraw.AddNode(device);
    const std::string file = (m_dir / "traffic.jsonl").string();

    // The inner block destroys the recording stack and its session before the file is read back
    // below.
    uint32_t recorded = 0;
    {
        HidBackendOptions options;
        options.Hidraw = &hidraw;
        options.Transport = HidTransport::Hidraw;
        options.RecordFile = file;
        options.ToolVersion = "1.2.3.4";
        CHidBackendStack stack;
        ASSERT_TRUE(stack.Build(options, error)) << error;
        EXPECT_TRUE(stack.ServesHardware());
        // The transport chosen after the recording was made (as the dialog's
        // Open Device does) is what the recording wraps and names.
        const HidTransportChoice choice = stack.ChooseTransport(0x32ED, 0x3200);
        // Transport was set to Hidraw, so the choice is the hidraw backend passed in the options,
        // and the recording takes its name.
        EXPECT_EQ(choice.Backend, &hidraw);
        EXPECT_EQ(stack.TransportName(), "hidraw");
        CDeviceSession session(stack);
        uint32_t index = 0;
        ASSERT_EQ(session.OpenDevice(0x32ED, 0x3200, &index), OpenDeviceResult::Opened);
        ASSERT_TRUE(session.RegisterAccess(OP_REG_READ, 0x54, &recorded));
    }
    EXPECT_EQ(recorded, 0x01020304u);
    std::ifstream in(file);
    std::string header;
    std::getline(in, header);
    // The first line of the recording is a header that names the wrapped transport.
    EXPECT_NE(header.find("\"transport\":\"hidraw\""), std::string::npos) << header;

    HidBackendOptions options;
    options.ReplayFile = file;
    options.Hidraw = &hidraw;   // not asked: the recording serves
    CHidBackendStack replay;
    ASSERT_TRUE(replay.Build(options, error)) << error;
    EXPECT_FALSE(replay.ServesHardware());
    EXPECT_EQ(replay.TransportName(), "replay");
    // Clearing the log makes any request that reaches the hardware backend during the replay
    // visible in the final check.
    device->ClearLog();
    CDeviceSession session(replay);
    uint32_t index = 0;
    ASSERT_EQ(session.OpenDevice(0x32ED, 0x3200, &index), OpenDeviceResult::Opened);
    uint32_t replayed = 0;
    ASSERT_TRUE(session.RegisterAccess(OP_REG_READ, 0x54, &replayed));
    EXPECT_EQ(replayed, recorded);
    // An empty log proves that the replay answered the read without touching hardware, although
    // Hidraw was also set.
    EXPECT_TRUE(device->Log().empty());
}

// Each case breaks a different build step. Build must fail, FailedStep must name that step, and
// the error text must contain the expected reason.
TEST_F(BackendStackTest, AFailedBuildNamesItsStep)
{
    const std::string missingDir = (m_dir / "none" / "traffic.jsonl").string();
    struct Case
    {
        const char* Name;
        HidBackendOptions Options;
        HidStackStep Step;
        // Matched as a substring, so the error may carry more text than this.
        std::string Error;   // part of the reason
    };
    std::vector<Case> cases;
    {
        HidBackendOptions o;
        // A replay file that does not exist fails at the Replay step, and the error names the
        // file.
        o.ReplayFile = (m_dir / "absent.jsonl").string();
        cases.push_back({"replay", o, HidStackStep::Replay, "absent.jsonl"});
    }
    {
        HidBackendOptions o;
        // A maker that returns null fails at the Make step, and its own error text is passed on.
        o.MakeBackend = [](std::string& error) -> std::unique_ptr<CHidBackend> {
            error = "no machine today";
            return nullptr;
        };
        cases.push_back({"make", o, HidStackStep::Make, "no machine today"});
    }
    {
        HidBackendOptions o = Simulated(42);
        // The maker succeeds, but the recording file lies in a folder that does not exist, so the
        // failure comes at the Record step with the ENOENT message.
        o.RecordFile = missingDir;
        cases.push_back({"record", o, HidStackStep::Record, std::strerror(ENOENT)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CHidBackendStack stack;
        std::string error;
        EXPECT_FALSE(stack.Build(c.Options, error));
        EXPECT_EQ(stack.FailedStep(), c.Step);
        EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    }

    // A stack is built once.
    CHidBackendStack stack;
    std::string error;
    ASSERT_TRUE(stack.Build(Simulated(42), error)) << error;
    // A second Build on a built stack fails, and the stack keeps serving what the first Build
    // made.
    EXPECT_FALSE(stack.Build(Simulated(34), error));
    EXPECT_EQ(stack.TransportName(), "simulated");
}

} // namespace
