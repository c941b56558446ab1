// The real `pellaro` executable against the simulated device with its flash
// kept in a file: what a production line runs, end to end.
#include "CliProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kChipSize = 0x400000;   // chip row 41, 4 MB
const char kChipRow[] = "41";

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A full-chip image with a firmware header: header length 0x100, boot size
// 0x20000 (0x30000 bytes once padded to 64 KB sectors).
std::vector<uint8_t> SampleImage()
{
    std::vector<uint8_t> image(kChipSize);
    for (uint32_t i = 0; i < kChipSize; ++i)
        image[i] = static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16));
    const uint8_t header[] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00};
    std::copy(std::begin(header), std::end(header), image.begin() + 0x18000C);
    return image;
}

class CliE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pellaro-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_flash = Path("flash.bin");
        m_image = Path("image.bin");
        WriteFile(m_image, SampleImage());
    }
    void TearDown() override
    {
        const std::string command = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // The simulated device with the chip and the flash file of the test.
    std::vector<std::string> Sim(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--sim", "--sim-chip", kChipRow, "--sim-flash", m_flash});
        return args;
    }

    pid_t Start(const std::vector<std::string>& args)
    {
        const pid_t pid = StartPellaro(args, Path("stdout"), Path("stderr"));
        EXPECT_GT(pid, 0);
        return pid;
    }

    Finished Wait(pid_t pid) { return WaitForPellaro(pid, Path("stdout"), Path("stderr")); }

    Finished Run(const std::vector<std::string>& args) { return Wait(Start(args)); }

    // Waits until the running command's standard error shows `text`.
    bool WaitForErr(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<uint8_t> err = ReadFile(Path("stderr"));
            if (std::string(err.begin(), err.end()).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string m_dir;
    std::string m_flash;
    std::string m_image;
};

TEST_F(CliE2E, BurnThenDumpGivesTheImageBack)
{
    const Finished burn = Run(Sim({"burn", m_image}));
    ASSERT_EQ(burn.Status, 0) << burn.Err;
    EXPECT_EQ(burn.Out.rfind("The entire flash has updated, please replug-in device!\n"
                             "Entire flash: written and verified\nImage SHA-256: ", 0),
              0u)
        << burn.Out;
    // Plain progress lines when standard error is not a terminal.
    EXPECT_NE(burn.Err.find("Write: 100% (4194304 of 4194304 bytes)"), std::string::npos) << burn.Err;
    EXPECT_NE(burn.Err.find("Compare: 100% (4194304 of 4194304 bytes)"), std::string::npos) << burn.Err;

    const std::string dumped = Path("dump.bin");
    const Finished dump = Run(Sim({"dump", dumped}));
    ASSERT_EQ(dump.Status, 0) << dump.Err;
    EXPECT_NE(dump.Out.find("Dumped 4194304 bytes of WIN_W25Q32BV into " + dumped), std::string::npos);
    EXPECT_TRUE(ReadFile(dumped) == SampleImage());
    // Known answer (sha256sum of the sample image), for the image burnt and the dump.
    const std::string sha = "1d4bb189249af61749e044548312e259b390be8d580f99e57d6529c39076a1d6";
    EXPECT_NE(burn.Out.find("\nImage SHA-256: " + sha + "\n"), std::string::npos) << burn.Out;
    EXPECT_NE(dump.Out.find("\nSHA-256: " + sha + "\n"), std::string::npos) << dump.Out;
}

TEST_F(CliE2E, FirmwareBurnSetsTheFlagByteAfterItsCompare)
{
    const Finished burn = Run(Sim({"burn", "--firmware", m_image}));
    ASSERT_EQ(burn.Status, 0) << burn.Err;
    EXPECT_EQ(burn.Out.rfind("- Firmware Area\nhas updated, please replug-in device!\n"
                             "Firmware area: written and verified\n"
                             "Firmware flag at 0x00070000: set\n",
                             0),
              0u)
        << burn.Out;
    const std::vector<uint8_t> flash = ReadFile(m_flash);
    const std::vector<uint8_t> image = SampleImage();
    ASSERT_EQ(flash.size(), kChipSize);
    EXPECT_EQ(flash[0x70000], 1);
    EXPECT_EQ(flash[0x70001], 0xFF);   // the rest of the block as it was
    EXPECT_TRUE(std::equal(image.begin() + 0x180000, image.begin() + 0x1B0000, flash.begin() + 0x180000));
    EXPECT_EQ(flash[0x1B0000], 0xFF);   // nothing beyond the padded firmware
    EXPECT_EQ(flash[0x0], 0xFF);
}

TEST_F(CliE2E, VerifyFindsOneChangedByteAndNamesItsRange)
{
    ASSERT_EQ(Run(Sim({"burn", m_image})).Status, 0);
    const Finished same = Run(Sim({"verify", m_image}));
    EXPECT_EQ(same.Status, 0) << same.Err;
    EXPECT_EQ(same.Out, "The flash matches " + m_image + " (the entire image).\n");

    std::vector<uint8_t> flash = ReadFile(m_flash);
    flash[0x234567] ^= 0x10;
    WriteFile(m_flash, flash);
    const Finished changed = Run(Sim({"verify", m_image}));
    EXPECT_EQ(changed.Status, 4);   // a bad unit, not a bad link
    EXPECT_NE(changed.Err.find("pellaro: verify: the flash differs from " + m_image +
                               " in 1 byte (the entire image): 0x00234567~0x00234568\n"),
              std::string::npos)
        << changed.Err;
    // Verify writes nothing.
    EXPECT_TRUE(ReadFile(m_flash) == flash);
}

TEST_F(CliE2E, ExitStatusesAndOneErrorLine)
{
    const struct
    {
        std::vector<std::string> Args;
        int Status;
    } cases[] = {
        {{"--sim", "--bogus", "info"}, 2},
        {{"--sim", "reg", "read", "nothex"}, 2},
        {{"--sim", "burn", "/nonexistent/image.bin"}, 2},
        {{"--sim", "--vid", "1", "info"}, 3},
        {{"--sim", "--sim-fail-at", "2", "reg", "read", "54"}, 1},
        {Sim({"--sim-fail-at", "100", "burn", m_image}), 1},
        {{"--sim", "dump", "/nonexistent/dir/dump.bin"}, 1},
        {{"--sim", "iic", "write", "40", "01", "02"}, 1},   // no peripheral acknowledges at 0x40
        {Sim({"dump", "--force", m_flash}), 2},             // the simulated flash itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args.back());
        const Finished f = Run(c.Args);
        EXPECT_EQ(f.Status, c.Status) << f.Err;
        // The last line of standard error names what failed.
        const size_t last = f.Err.rfind("\npellaro: ");
        EXPECT_TRUE(f.Err.rfind("pellaro: ", 0) == 0 || last != std::string::npos) << f.Err;
    }
}

TEST_F(CliE2E, RefusedDataReportFailsTheBurnEvenWhenTheCompareMatches)
{
    ASSERT_EQ(Run(Sim({"burn", m_image})).Status, 0);
    // The flash already holds the image: the compare passes after a refused write.
    const Finished f = Run(Sim({"--sim-fail-at", "100", "burn", m_image}));
    EXPECT_EQ(f.Status, 1) << f.Err;
    EXPECT_NE(f.Err.find("pellaro: burn: The device refused BURST_FLASH_WRITE. The entire flash "
                         "compared equal to the image after a data report was refused, so the link "
                         "or the device is not sound."),
              std::string::npos)
        << f.Err;
}

TEST_F(CliE2E, TraceShowsTheRegisterWriteReport)
{
    const Finished f = Run({"--sim", "--trace", "reg", "write", "0x03FF0000", "0xF6000000"});
    EXPECT_EQ(f.Status, 0);
    EXPECT_EQ(f.Err, "hid> 16 02 0a 00 00 00 ff 03 00 00 00 f6 00 00 00 00 00\n");
    EXPECT_EQ(f.Out, "");
}

TEST_F(CliE2E, InterruptedDumpKeepsTheChunksReadSoFar)
{
    ASSERT_EQ(Run(Sim({"burn", m_image})).Status, 0);
    const std::string dumped = Path("dump.bin");
    const pid_t pid = Start(Sim({"--sim-latency-us", "1000", "dump", dumped}));
    ASSERT_TRUE(WaitForErr("Read: 10%"));
    kill(pid, SIGINT);
    const Finished f = Wait(pid);
    EXPECT_EQ(f.Status, 1);
    EXPECT_NE(f.Err.find("stop requested: the dump stops after the chunk under way"), std::string::npos)
        << f.Err;
    // The file itself is never a half dump: the chunks read are in FILE.partial.
    EXPECT_NE(access(dumped.c_str(), F_OK), 0);
    const std::vector<uint8_t> kept = ReadFile(dumped + ".partial");
    ASSERT_GT(kept.size(), 0u);
    ASSERT_LT(kept.size(), kChipSize);
    EXPECT_EQ(kept.size() % 4096, 0u);
    EXPECT_NE(f.Err.find(dumped + ".partial holds the first " + std::to_string(kept.size()) +
                         " of 4194304 bytes; " + dumped + " was not changed"),
              std::string::npos)
        << f.Err;
    const std::vector<uint8_t> image = SampleImage();
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), image.begin()));
}

TEST_F(CliE2E, InterruptedBurnFinishesTheRangeUnderWay)
{
    const pid_t pid = Start(Sim({"--sim-latency-us", "1000", "burn", m_image}));
    ASSERT_TRUE(WaitForErr("Write: 10%"));
    kill(pid, SIGINT);
    const Finished f = Wait(pid);
    EXPECT_EQ(f.Status, 1);
    EXPECT_NE(f.Err.find("stop requested: the range under way is finished first"), std::string::npos)
        << f.Err;
    // The write ran to its end; the compare did not start.
    EXPECT_NE(f.Err.find("Write: 100%"), std::string::npos) << f.Err;
    EXPECT_EQ(f.Err.find("Compare:"), std::string::npos) << f.Err;
    // Only the compare was skipped, and the tool says so.
    EXPECT_NE(f.Err.find("Stopped on request during the compare of the entire flash. The entire flash "
                         "was written but not verified."),
              std::string::npos)
        << f.Err;
    EXPECT_TRUE(ReadFile(m_flash) == SampleImage());
    EXPECT_EQ(f.Out.find("has updated"), std::string::npos);   // no completion message
    EXPECT_NE(f.Out.find("Entire flash: written, not verified (stopped before the compare; run "
                         "'pellaro verify')"),
              std::string::npos)
        << f.Out;
}

TEST_F(CliE2E, BurnOutlivesAClosedOutputPipe)
{
    // A log reader that goes away in the middle of a burn must not end it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::vector<std::string> args = Sim({"--sim-latency-us", "500", "burn", m_image});
    std::vector<char*> argv{const_cast<char*>(PELLARO_EXE)};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, PELLARO_EXE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string seen;
    char buffer[256];
    while (seen.find("Write: 10%") == std::string::npos) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ReadFile(m_flash) == SampleImage());
}

// Every kind of failure through the real executable: the same sentence on
// standard error, the exit status that tells a bad unit from a bad link, and
// the kind in the JSON error object.
TEST_F(CliE2E, EachFailureKindHasItsSentenceStatusAndJsonKind)
{
    ASSERT_EQ(Run(Sim({"burn", m_image})).Status, 0);
    std::vector<uint8_t> flash = ReadFile(m_flash);
    flash[0x123456] ^= 0x01;
    WriteFile(m_flash, flash);

    const struct
    {
        std::vector<std::string> Args;
        int Status;
        const char* Kind;
        const char* Step;   // null: none
        std::string Sentence;
    } cases[] = {
        {Sim({"--sim-vanish-after", "1", "reg", "read", "54"}), 1, "gone", "REPORT_REG_READ",
         "The device was unplugged during REPORT_REG_READ."},
        {Sim({"--sim-fail-at", "1", "--sim-fail-with", "gone", "get-id"}), 1, "gone",
         "REPORT_FLASH_GET_ID", "The device was unplugged during REPORT_FLASH_GET_ID."},
        {Sim({"--sim-fail-at", "2", "--sim-fail-with", "timeout", "reg", "read", "54"}), 1, "timeout",
         "REPORT_REG_READ", "The device did not answer REPORT_REG_READ within 5 s."},
        {Sim({"--sim-fail-at", "1", "gpio", "dir", "1", "out"}), 1, "stalled", "REPORT_GPIO_SET",
         "The device refused REPORT_GPIO_SET."},
        {Sim({"--sim-fail-at", "2", "--sim-fail-with", "short", "reg", "read", "54"}), 1,
         "short-answer", "REPORT_REG_READ", "The device answered 2 of 4 bytes to REPORT_REG_READ."},
        {Sim({"--vid", "1", "info"}), 3, "no-device", nullptr, "no HID interface with VID 0001"},
        {Sim({"reg", "read", "zz"}), 2, "usage", nullptr, "ADDR 'zz' is not a hexadecimal number"},
        {Sim({"verify", m_image}), 4, "differs", "verify",
         "the flash differs from " + m_image + " in 1 byte (the entire image): 0x00123456~0x00123457"},
        {Sim({"dump", "--force", "/dev/full"}), 1, "disk-full", "writing",
         "The disk holding /dev/full is full: No space left on device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sentence);
        const Finished text = Run(c.Args);
        EXPECT_EQ(text.Status, c.Status) << text.Err;
        EXPECT_NE(text.Err.find(c.Sentence), std::string::npos) << text.Err;

        std::vector<std::string> args = c.Args;
        args.insert(args.begin(), "--json");
        const Finished json = Run(args);
        EXPECT_EQ(json.Status, c.Status);
        nlohmann::json value;
        ASSERT_NO_THROW(value = nlohmann::json::parse(json.Out)) << json.Out;
        ASSERT_TRUE(value.contains("error")) << json.Out;
        const nlohmann::json& error = value["error"];
        EXPECT_EQ(error["kind"], c.Kind);
        EXPECT_NE(error["message"].get<std::string>().find(c.Sentence), std::string::npos);
        if (c.Step)
            EXPECT_EQ(error["step"], c.Step);
        else
            EXPECT_TRUE(error["step"].is_null());
    }
}

// One program per device: while a dump holds the simulated device, a second
// pellaro on the same flash is told "busy" at once. The first one is stopped
// (SIGSTOP) while the second runs, so it holds the device throughout however
// loaded the machine is; a second one that waited for the device would never end.
TEST_F(CliE2E, ASecondProgramOnTheSameDeviceIsBusy)
{
    ASSERT_EQ(Run(Sim({"burn", m_image})).Status, 0);
    const pid_t pid = Start(Sim({"--sim-latency-us", "1000", "dump", Path("dump.bin")}));
    ASSERT_TRUE(WaitForErr("Read: 10%"));
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    // The second one writes its own output files.
    const pid_t second = StartPellaro({"--json", "--sim", "--sim-chip", kChipRow, "--sim-flash", m_flash, "info"},
                                      Path("second.out"), Path("second.err"));
    ASSERT_GT(second, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(second, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        kill(second, SIGKILL);
        waitpid(second, &status, 0);
    }
    kill(pid, SIGCONT);
    ASSERT_EQ(ended, second) << "the second program waited for the device instead of being told busy";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const nlohmann::json value = nlohmann::json::parse(ReadText(Path("second.out")));
    EXPECT_EQ(value["error"]["kind"], "busy");
    EXPECT_EQ(Wait(pid).Status, 0);   // the first one finishes its dump
}

// dump - : the data on standard output, every message on standard error.
TEST_F(CliE2E, DumpToStandardOutputKeepsMessagesApart)
{
    ASSERT_EQ(Run(Sim({"burn", m_image})).Status, 0);
    const Finished f = Run(Sim({"dump", "-"}));
    ASSERT_EQ(f.Status, 0) << f.Err;
    EXPECT_TRUE(std::vector<uint8_t>(f.Out.begin(), f.Out.end()) == SampleImage());
    EXPECT_NE(f.Err.find("Dumped 4194304 bytes of WIN_W25Q32BV into -, not verified"), std::string::npos)
        << f.Err;
}

// Recording a command, then replaying the recording, gives the same result
// through the real executable, errors included.
TEST_F(CliE2E, RecordThenReplayGivesTheSameResult)
{
    const struct
    {
        std::vector<std::string> Args;
        std::vector<std::string> Faults;
    } cases[] = {
        {{"info"}, {}},
        {{"get-id"}, {}},
        {{"--json", "reg", "read", "54"}, {}},
        {{"--json", "reg", "read", "54"}, {"--sim-fail-at", "2", "--sim-fail-with", "timeout"}},
        {{"--json", "gpio", "dir", "1", "out"}, {"--sim-fail-at", "1", "--sim-fail-with", "gone"}},
    };
    const auto withoutNode = [](const std::string& text) {
        std::string kept;
        size_t begin = 0;
        while (begin < text.size()) {
            size_t end = text.find('\n', begin);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(begin, end - begin);
            if (line.rfind("Path:", 0) != 0 && line.rfind("Transport:", 0) != 0)
                kept += line + "\n";
            begin = end + 1;
        }
        return kept;
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args.back());
        const std::string recording = Path("rec" + std::to_string(n++) + ".jsonl");
        // The device alone, as the replay presents it (enumeration index 0).
        std::vector<std::string> record = Sim(c.Faults);
        record.insert(record.end(), {"--sim-others", "0", "--record", recording});
        record.insert(record.end(), c.Args.begin(), c.Args.end());
        const Finished original = Run(record);
        std::vector<std::string> replay = {"--replay", recording};
        replay.insert(replay.end(), c.Args.begin(), c.Args.end());
        const Finished again = Run(replay);
        EXPECT_EQ(again.Status, original.Status) << again.Err;
        EXPECT_EQ(withoutNode(again.Out), withoutNode(original.Out));
    }
}

// A recording that cannot be read is refused with its line, and nothing runs;
// a call that differs from the recording fails as refused, naming the call.
TEST_F(CliE2E, BrokenRecordingsAreRefusedWithTheirLine)
{
    const std::string good = Path("good.jsonl");
    ASSERT_EQ(Run(Sim({"--record", good, "reg", "read", "54"})).Status, 0);
    const std::vector<uint8_t> bytes = ReadFile(good);
    const std::string text(bytes.begin(), bytes.end());
    const size_t second = text.find('\n') + 1;
    const auto variant = [&](const std::string& name, const std::string& content) {
        const std::string path = Path(name);
        WriteFile(path, std::vector<uint8_t>(content.begin(), content.end()));
        return path;
    };
    std::string version = text;
    version.replace(version.find("\"format\":1"), 10, "\"format\":9");
    std::string descriptor = text;
    descriptor.replace(descriptor.find("\"descriptor\":\"") + 14, 2, "ff");
    std::string renumbered = text;
    renumbered.replace(renumbered.find("\"seq\":1"), 7, "\"seq\":5");
    const struct
    {
        std::string File;
        std::string Error;
    } cases[] = {
        {variant("cut.jsonl", text.substr(0, second + 40)), "line 2: "},
        {variant("version.jsonl", version), "line 1: format version 9 is not the version 1"},
        {variant("descriptor.jsonl", descriptor), "line 1: the report descriptor does not parse"},
        {variant("renumbered.jsonl", renumbered), "line 2: the calls are not numbered"},
        {Path("missing.jsonl"), "cannot read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        const Finished f = Run({"--replay", c.File, "reg", "read", "54"});
        EXPECT_EQ(f.Status, 2);
        EXPECT_NE(f.Err.find(c.Error), std::string::npos) << f.Err;
    }
    const Finished other = Run({"--json", "--replay", good, "reg", "read", "58"});
    EXPECT_EQ(other.Status, 1);
    const nlohmann::json error = nlohmann::json::parse(other.Out)["error"];
    EXPECT_EQ(error["kind"], "refused");
    EXPECT_NE(error["message"].get<std::string>().find("call 1 (line 2 of the recording) differs at byte 3"),
              std::string::npos)
        << other.Out;

    // A run that ends with recorded calls left over did not do what was
    // recorded: it fails as refused, naming the first unused call.
    const size_t last = text.rfind('\n', text.size() - 2) + 1;
    std::string extra = text.substr(last);
    extra.replace(extra.find("\"seq\":2"), 7, "\"seq\":3");
    const Finished longer = Run({"--json", "--replay", variant("longer.jsonl", text + extra), "reg", "read", "54"});
    EXPECT_EQ(longer.Status, 1);
    const nlohmann::json leftover = nlohmann::json::parse(longer.Out)["error"];
    EXPECT_EQ(leftover["kind"], "refused");
    EXPECT_NE(leftover["message"].get<std::string>().find(
                  "1 of its 3 calls unused, the first call 3 (line 4), an input request of length 0x210"),
              std::string::npos)
        << longer.Out;
    // Commands that exchange no reports may look at any recording.
    EXPECT_EQ(Run({"--replay", good, "list"}).Status, 0);
    EXPECT_EQ(Run({"--replay", good, "caps"}).Status, 0);
}

// Inputs without end are read no further than their limit: refused with
// status 2 and one line, and the memory stays near that limit (/dev/zero
// would otherwise fill it).
TEST_F(CliE2E, EndlessInputsAreRefusedWithinTheirLimits)
{
    constexpr long kMiB = 1024;   // ru_maxrss counts KB
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow memory takes several times what the tool
    // touches (a refused 64 MB image peaks near 340 MB); an input read without
    // a limit still grows far beyond that.
    constexpr long kShadowFactor = 4;
#else
    constexpr long kShadowFactor = 1;
#endif
    const struct
    {
        std::vector<std::string> Args;
        std::string Error;
        long MaxRssKb;
    } cases[] = {
        {Sim({"burn", "/dev/zero"}), "burn: /dev/zero is larger than the largest supported flash, 67108864 bytes",
         (64 + 64) * kMiB},
        {Sim({"verify", "/dev/zero"}), "verify: /dev/zero is larger than the largest supported flash", (64 + 64) * kMiB},
        {{"image-info", "/dev/zero"}, "image-info: /dev/zero is larger than the largest supported flash",
         (64 + 64) * kMiB},
        {Sim({"station", "/dev/zero"}), "station: /dev/zero is larger than the largest supported flash",
         (64 + 64) * kMiB},
        {{"--replay", "/dev/zero", "info"}, "info: /dev/zero, line 1: longer than 1048576 bytes", 48 * kMiB},
        {{"--sim", "--sim-hotplug", "/dev/zero", "list"}, "/dev/zero line 1: longer than 1024 bytes", 48 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        const pid_t pid = Start(c.Args);
        ASSERT_GT(pid, 0);
        int status = 0;
        struct rusage usage {};
        pid_t ended = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((ended = wait4(pid, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended == 0) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            ADD_FAILURE() << "still reading after 60 s, " << usage.ru_maxrss / kMiB << " MB";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        const std::string err = ReadText(Path("stderr"));
        EXPECT_NE(err.find(c.Error), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_LT(usage.ru_maxrss, c.MaxRssKb * kShadowFactor) << "peak " << usage.ru_maxrss / kMiB << " MB";
    }
}

// Two dumps into the same file at once (two devices): each has its own
// temporary, both are verified, and the file is one of the two, whole.
TEST_F(CliE2E, TwoDumpsIntoOneFileDoNotShareTheirTemporary)
{
    ASSERT_EQ(Run(Sim({"burn", m_image})).Status, 0);
    const std::string other = Path("flash-b.bin");   // a second device, erased
    const std::string dumped = Path("dump.bin");
    const auto start = [&](const std::string& flash, const std::string& name) {
        return StartPellaro({"--sim", "--sim-chip", kChipRow, "--sim-flash", flash, "--sim-latency-us", "200",
                             "dump", dumped, "--force"},
                            Path(name + ".out"), Path(name + ".err"));
    };
    const pid_t first = start(m_flash, "a");
    const pid_t second = start(other, "b");
    const Finished a = WaitForPellaro(first, Path("a.out"), Path("a.err"));
    const Finished b = WaitForPellaro(second, Path("b.out"), Path("b.err"));
    EXPECT_EQ(a.Status, 0) << a.Err;
    EXPECT_EQ(b.Status, 0) << b.Err;
    const std::vector<uint8_t> result = ReadFile(dumped);
    EXPECT_TRUE(result == ReadFile(m_flash) || result == ReadFile(other));
    ASSERT_EQ(result.size(), kChipSize);
    // Nothing left behind: each temporary became the file.
    DIR* dir = opendir(m_dir.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir))
        EXPECT_EQ(std::string(entry->d_name).find(".partial"), std::string::npos) << entry->d_name;
    closedir(dir);
}

} // namespace

namespace {

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

} // namespace

// A refused data report whose range then compares equal is named as such in
// the text and the JSON: never "written and verified", never an empty range.
TEST_F(CliE2E, ARefusedDataReportIsNeverCalledWrittenAndVerified)
{
    ASSERT_EQ(Run(Sim({"burn", m_image})).Status, 0);
    const Finished text = Run(Sim({"--sim-fail-at", "100", "burn", m_image}));
    EXPECT_EQ(text.Status, 1);
    EXPECT_NE(text.Out.find("Entire flash: compared equal to the image, but a data report was refused"),
              std::string::npos)
        << text.Out;
    EXPECT_EQ(text.Out.find("written and verified"), std::string::npos) << text.Out;
    EXPECT_EQ(text.Out.find("--verify-areas"), std::string::npos) << text.Out;
    const Finished json = Run(Sim({"--json", "--sim-fail-at", "100", "burn", m_image}));
    const nlohmann::json result = nlohmann::json::parse(json.Out);
    const nlohmann::json& area = result["result"]["areas"][0];
    EXPECT_EQ(area["state"], "compared-equal") << json.Out;
    EXPECT_EQ(area["written_end"], SampleImage().size()) << json.Out;
}

// One damaged read neither rejects a unit nor fails a run: the chunk is read
// again, and the run says so.
TEST_F(CliE2E, ADamagedReadIsReadAgainAndNoted)
{
    const std::string note = "Note: a read was damaged in transit and read again.\n";
    const Finished burn = Run(Sim({"--sim-corrupt-read", "7", "burn", m_image}));
    EXPECT_EQ(burn.Status, 0) << burn.Err;
    EXPECT_NE(burn.Out.find(note), std::string::npos) << burn.Out;

    const Finished verify = Run(Sim({"--json", "--sim-corrupt-read", "3", "verify", m_image}));
    EXPECT_EQ(verify.Status, 0) << verify.Out;
    EXPECT_EQ(nlohmann::json::parse(verify.Out)["damaged_reads"], 1) << verify.Out;

    // In the dump's first read the damaged chunk is in the file: three later
    // reads agree, and the file is put right.
    const std::string dumped = Path("dump.bin");
    const Finished dump = Run(Sim({"--sim-corrupt-read", "3", "dump", dumped}));
    EXPECT_EQ(dump.Status, 0) << dump.Err;
    EXPECT_NE(dump.Out.find(note), std::string::npos) << dump.Out;
    EXPECT_TRUE(ReadFile(dumped) == ReadFile(m_flash));
}

TEST_F(CliE2E, AFailedDumpDoesNotSayItFinished)
{
    ASSERT_EQ(Run(Sim({"burn", m_image})).Status, 0);
    const Finished clean = Run(Sim({"--trace", "dump", Path("clean.bin")}));
    ASSERT_EQ(clean.Status, 0);
    EXPECT_EQ(CountOf(clean.Out, "Dump firmware has finished!\n"), 1u);
    // A request near the end of the second, verifying read fails.
    const size_t requests = CountOf(clean.Err, "hid");
    const Finished failed =
        Run(Sim({"--sim-fail-at", std::to_string(requests - 3), "dump", Path("failed.bin")}));
    EXPECT_EQ(failed.Status, 1) << failed.Err;
    EXPECT_EQ(failed.Out.find("Dump firmware has finished!"), std::string::npos) << failed.Out;
    EXPECT_EQ(failed.Err.find("Dump firmware has finished!"), std::string::npos) << failed.Err;
}

// A flag write that goes wrong saves the block it may have lost; write-block
// puts it back, and a later burn that finds the block erased says so.
TEST_F(CliE2E, ALostFlagBlockIsSavedAndWrittenBack)
{
    std::vector<uint8_t> flash(kChipSize, 0xFF);
    for (uint32_t i = 0; i < 4096; ++i)
        flash[0x70000 + i] = static_cast<uint8_t>(i * 11 + 5);
    const std::vector<uint8_t> block(flash.begin() + 0x70000, flash.begin() + 0x71000);
    const std::string folder = Path("saved");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string saved;
    Finished failed;
    // The flag write's requests come after the flag block's reads.
    for (int k = 1; k < 30 && saved.empty(); ++k) {
        WriteFile(m_flash, flash);
        failed = Run(Sim({"--sim-fail-at", std::to_string(k), "burn", "--firmware", "--backup-dir", folder,
                          m_image}));
        const size_t at = failed.Out.find("saved in ");
        if (at != std::string::npos)
            saved = failed.Out.substr(at + 9, failed.Out.find(';', at) - at - 9);
    }
    ASSERT_FALSE(saved.empty()) << failed.Out;
    EXPECT_EQ(failed.Status, 1);
    EXPECT_EQ(saved.rfind(folder + "/pellaro-flag-block-PSIM-0001-", 0), 0u) << saved;
    EXPECT_TRUE(ReadFile(saved) == block);
    EXPECT_NE(failed.Out.find("write it back with 'pellaro write-block 0x70000 " + saved + "'"),
              std::string::npos)
        << failed.Out;

    // The block erased: a Firmware burn says so before it writes.
    std::vector<uint8_t> erased = flash;
    std::fill(erased.begin() + 0x70000, erased.begin() + 0x71000, 0xFF);
    WriteFile(m_flash, erased);
    const Finished burn = Run(Sim({"burn", "--firmware", "--backup-dir", folder, m_image}));
    EXPECT_EQ(burn.Status, 0) << burn.Err;
    EXPECT_NE(burn.Err.find("the flag block at 0x70000 is erased, and " + saved), std::string::npos)
        << burn.Err;

    // write-block: whole blocks inside the chip only, then written and read back.
    WriteFile(Path("short.bin"), std::vector<uint8_t>(100, 0));
    EXPECT_EQ(Run(Sim({"write-block", "0x70000", Path("short.bin")})).Status, 2);
    EXPECT_EQ(Run(Sim({"write-block", "0x70800", saved})).Status, 2);
    EXPECT_EQ(Run(Sim({"write-block", "0x400000", saved})).Status, 2);
    const Finished restore = Run(Sim({"--sim-drop-write", "1", "write-block", "0x70000", saved}));
    EXPECT_EQ(restore.Status, 0) << restore.Err;
    const std::vector<uint8_t> after = ReadFile(m_flash);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), after.begin() + 0x70000));
}
