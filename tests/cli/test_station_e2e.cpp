// The real `pellaro` executable serving several simulated devices: stable
// selection, --all, waiting for devices to come and go, the station loop.
#include "CliProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kChipSize = 0x40000;   // chip row 34, 256 KB
const char kChipRow[] = "34";
// Known answers (sha256sum): the test image, and the erased chip (256 KB of 0xFF).
const char kImageSha[] = "a552f223274f9cf6a86096cfa5730c1116dfb75ddd5c23045e69dcdb914fb62c";
const char kErasedSha[] = "3b874d3ba46c638fc3094f8e92fb744ca974893873f8885f54e23760f9b6311b";

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class StationE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pellaro-station-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The station records its units in the state folder: this test's.
        setenv("XDG_STATE_HOME", (m_dir + "/state").c_str(), 1);
        m_image = Path("image.bin");
        std::vector<uint8_t> image(kChipSize);
        for (uint32_t i = 0; i < kChipSize; ++i)
            image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
        std::ofstream(m_image, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        m_imageBytes = image;
        ASSERT_EQ(mkdir(Path("flash").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        const std::string command = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    std::string Flash(int k) const { return Path("flash/flash-" + std::to_string(k) + ".bin"); }

    // `count` simulated devices, each with its flash in flash/flash-k.bin.
    std::vector<std::string> Sim(int count, std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--sim", "--sim-chip", kChipRow, "--sim-count", std::to_string(count),
                                   "--sim-flash-dir", Path("flash")});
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

    // Waits until the running command's standard output holds `count` of `text`.
    bool WaitForOut(const std::string& text, size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (CountOf(ReadText(Path("stdout")), text) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string m_dir;
    std::string m_image;
    std::vector<uint8_t> m_imageBytes;
};

// --all: every device burnt at once; the one that fails is named, the others
// are not held back, and the exit status is the worst of them.
TEST_F(StationE2E, AllBurnsEveryDeviceAndNamesTheOneThatFailed)
{
    const std::vector<std::string> faulty = {"--sim-fault-device", "2", "--sim-fail-at", "40"};
    std::vector<std::string> args = Sim(3, faulty);
    args.insert(args.end(), {"--all", "burn", m_image});
    const Finished burn = Run(args);
    EXPECT_EQ(burn.Status, 1) << burn.Err;
    EXPECT_NE(burn.Out.find("sim-1 PSIM-0001: succeeded"), std::string::npos) << burn.Out;
    EXPECT_NE(burn.Out.find("sim-2 PSIM-0002: failed (stalled)"), std::string::npos) << burn.Out;
    EXPECT_NE(burn.Out.find("sim-3 PSIM-0003: succeeded"), std::string::npos) << burn.Out;
    EXPECT_NE(burn.Out.find("3 devices: 2 succeeded, 1 failed\n"), std::string::npos) << burn.Out;
    EXPECT_NE(burn.Err.find("1 of 3 devices failed: sim-2"), std::string::npos) << burn.Err;
    EXPECT_TRUE(ReadFile(Flash(1)) == m_imageBytes);
    EXPECT_FALSE(ReadFile(Flash(2)) == m_imageBytes);
    EXPECT_TRUE(ReadFile(Flash(3)) == m_imageBytes);

    // verify: device 2 differs, so the run exits 4.
    args = Sim(3, {"--all", "--json", "verify", m_image});
    const Finished verify = Run(args);
    EXPECT_EQ(verify.Status, 4) << verify.Err;
    const nlohmann::json results = nlohmann::json::parse(verify.Out);
    ASSERT_EQ(results.size(), 3u) << verify.Out;
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(results[k]["port"], "sim-" + std::to_string(k + 1));
        EXPECT_EQ(results[k]["serial"], "PSIM-000" + std::to_string(k + 1));
        EXPECT_EQ(results[k]["succeeded"], k != 1);
    }
    EXPECT_EQ(results[1]["exit_status"], 4);
    EXPECT_EQ(results[1]["error"]["kind"], "differs");
    EXPECT_EQ(results[0]["result"]["equal"], true);

    // dump: one file per device, named by its port; a name without one is refused.
    const Finished dump = Run(Sim(2, {"--all", "dump", Path("dump-{port}.bin")}));
    EXPECT_EQ(dump.Status, 0) << dump.Err;
    EXPECT_TRUE(ReadFile(Path("dump-sim-1.bin")) == m_imageBytes);
    EXPECT_TRUE(ReadFile(Path("dump-sim-2.bin")) == ReadFile(Flash(2)));
    const Finished same = Run(Sim(2, {"--all", "dump", Path("dump.bin")}));
    EXPECT_EQ(same.Status, 2);
    EXPECT_NE(same.Err.find("{port} or {serial}"), std::string::npos) << same.Err;

    // The digests: the image's, hashed once and shared by every device's burn,
    // and each dump's own.
    const Finished json = Run(Sim(2, {"--all", "--json", "burn", m_image}));
    ASSERT_EQ(json.Status, 0) << json.Err;
    const nlohmann::json burnt = nlohmann::json::parse(json.Out);
    ASSERT_EQ(burnt.size(), 2u) << json.Out;
    for (const nlohmann::json& device : burnt)
        EXPECT_EQ(device["result"]["image_sha256"], kImageSha) << json.Out;
    ASSERT_EQ(std::remove(Flash(2).c_str()), 0);   // sim-2 starts erased
    const Finished dumps = Run(Sim(2, {"--all", "--json", "dump", Path("sha-{port}.bin")}));
    ASSERT_EQ(dumps.Status, 0) << dumps.Err;
    const nlohmann::json dumped = nlohmann::json::parse(dumps.Out);
    ASSERT_EQ(dumped.size(), 2u) << dumps.Out;
    EXPECT_EQ(dumped[0]["result"]["sha256"], kImageSha) << dumps.Out;
    EXPECT_EQ(dumped[1]["result"]["sha256"], kErasedSha) << dumps.Out;
}

TEST_F(StationE2E, PortAndSerialSelectTheDevice)
{
    const struct
    {
        std::vector<std::string> Selection;
        int Status;
        const char* Path;   // of the interface opened
    } cases[] = {
        {{}, 0, "sim:3"},   // the first match
        {{"--port", "sim-2"}, 0, "sim:4"},
        {{"--serial", "PSIM-0003"}, 0, "sim:5"},
        {{"--port", "sim-3", "--serial", "PSIM-0003"}, 0, "sim:5"},
        {{"--port", "sim-1", "--serial", "PSIM-0002"}, 3, nullptr},
        {{"--port", "sim-9"}, 3, nullptr},
        {{"--serial", "NOPE"}, 3, nullptr},
        {{"--path", "sim:3", "--port", "sim-1"}, 2, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = Sim(3, c.Selection);
        args.insert(args.end(), {"--json", "info"});
        SCOPED_TRACE(::testing::PrintToString(args));
        const Finished f = Run(args);
        EXPECT_EQ(f.Status, c.Status) << f.Err;
        const nlohmann::json value = nlohmann::json::parse(f.Out);
        if (c.Path)
            EXPECT_EQ(value["path"], c.Path);
        else
            EXPECT_TRUE(value.contains("error"));
    }
    // list shows where each device sits.
    const nlohmann::json list = nlohmann::json::parse(Run(Sim(2, {"--json", "list"})).Out);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4]["port"], "sim-2");
    EXPECT_EQ(list[4]["serial"], "PSIM-0002");
    EXPECT_EQ(list[0]["port"], "");
}

TEST_F(StationE2E, WaitFollowsPlugAndUnplug)
{
    // The timetable starts after the program does, so an event "at 2 s" comes
    // at least 2 s after the test started the program, however slow the start.
    const double eventSeconds = 2.0;
    WriteText(Path("plug.txt"), "# a unit arrives, then leaves\nat 2 s: plug sim-1\nat 30 s: unplug sim-1\n");
    WriteText(Path("unplug.txt"), "at 2 s: unplug sim-1\n");
    const struct
    {
        const char* Script;
        std::vector<std::string> Args;
        int Status;
        bool Waits;   // returns only after the timetable's event
    } cases[] = {
        {"plug.txt", {"wait", "--timeout", "20"}, 0, true},
        {"plug.txt", {"wait", "--gone", "--timeout", "20"}, 0, false},
        {"plug.txt", {"wait", "--timeout", "0.2"}, 3, false},
        {"unplug.txt", {"wait", "--gone", "--timeout", "20"}, 0, true},
        {"unplug.txt", {"wait", "--timeout", "20"}, 0, false},
        {"unplug.txt", {"wait", "--gone", "--timeout", "0.2"}, 3, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = Sim(1, {"--sim-hotplug", Path(c.Script), "--json"});
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto start = std::chrono::steady_clock::now();
        const Finished f = Run(args);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(f.Status, c.Status) << f.Err;
        const nlohmann::json value = nlohmann::json::parse(f.Out);
        if (c.Status == 3) {
            EXPECT_EQ(value["error"]["kind"], "no-device");
            EXPECT_GE(seconds, 0.2);
            continue;
        }
        // What it saw: the unit at sim-1, or no unit at all.
        const bool present = value["present"].get<bool>();
        ASSERT_EQ(value["devices"].size(), present ? 1u : 0u) << f.Out;
        if (present) {
            EXPECT_EQ(value["devices"][0]["port"], "sim-1") << f.Out;
        }
        if (c.Waits) {
            // Not before the event, and soon after it (status 0: not at the 20 s timeout).
            EXPECT_GE(seconds, eventSeconds) << f.Out;
            EXPECT_LT(seconds, eventSeconds + 10.0) << f.Out;
        } else {
            // Before the event: what was there at the start answered at once.
            EXPECT_LT(value["waited_ms"].get<uint64_t>(), eventSeconds * 1000) << f.Out;
        }
    }
    // A timetable naming a port that does not exist is refused before anything runs.
    WriteText(Path("bad.txt"), "at 1 s: plug sim-7\n");
    const Finished bad = Run(Sim(1, {"--sim-hotplug", Path("bad.txt"), "wait"}));
    EXPECT_EQ(bad.Status, 2);
    EXPECT_NE(bad.Err.find("line 1: no simulated device at port 'sim-7'"), std::string::npos) << bad.Err;
}

// Three sockets, a unit in each (the second one failing), then the first unit
// replaced by another: each unit served once, the counts by kind at Ctrl+C.
TEST_F(StationE2E, StationServesEachUnitOnceAndCountsAtCtrlC)
{
    WriteText(Path("line.txt"), "at 0.1 s: plug sim-1\n"
                                "at 0.2 s: plug sim-2\n"
                                "at 0.3 s: plug sim-3\n"
                                "at 3 s: unplug sim-1\n"
                                "at 3.5 s: plug sim-1 UNIT-4\n");
    ASSERT_EQ(mkdir(Path("backups").c_str(), 0755), 0);
    const pid_t pid = Start(Sim(3, {"--sim-hotplug", Path("line.txt"), "--sim-fault-device", "2",
                                    "--sim-fail-at", "60", "station", m_image, "--backup-dir",
                                    Path("backups"), "--log", Path("station.log")}));
    ASSERT_TRUE(WaitForOut(" passed ", 3));
    kill(pid, SIGINT);
    const Finished f = Wait(pid);
    EXPECT_EQ(f.Status, 1) << f.Err;

    EXPECT_EQ(CountOf(f.Out, "sim-1 PSIM-0001 passed "), 1u) << f.Out;
    EXPECT_EQ(CountOf(f.Out, "sim-2 PSIM-0002 failed stalled "), 1u) << f.Out;
    EXPECT_EQ(CountOf(f.Out, "sim-3 PSIM-0003 passed "), 1u) << f.Out;
    EXPECT_EQ(CountOf(f.Out, "sim-1 UNIT-4 passed "), 1u) << f.Out;
    EXPECT_NE(f.Out.find("Station: 4 units, 3 passed, 1 failed (stalled 1)\n"), std::string::npos) << f.Out;
    const std::string log = ReadText(Path("station.log"));
    EXPECT_EQ(CountOf(log, " unit: "), 4u);
    EXPECT_NE(log.find(" image: " + m_image + ", sha256 " + kImageSha + "\n"), std::string::npos) << log;

    for (int k : {1, 3})
        EXPECT_TRUE(ReadFile(Flash(k)) == m_imageBytes) << k;
    // One verified backup per unit that got that far, named by serial and port.
    const std::string list = Path("backups.txt");
    ASSERT_EQ(std::system(("ls '" + Path("backups") + "' > '" + list + "'").c_str()), 0);
    const std::string names = ReadText(list);
    EXPECT_EQ(CountOf(names, ".bin\n"), 3u) << names;        // the failing unit's backup stays partial
    EXPECT_EQ(CountOf(names, "UNIT-4-sim-1-"), 1u) << names;
}

} // namespace
