// The real `pellaro` recording units into SQLite: the station's records
// against what it printed, history and report (text, JSON, HTML), a station
// killed mid-unit, burn and dump with --db, and --db values refused.
#include "CliProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kChipSize = 0x40000;   // chip row 34, 256 KB

class DbE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place and returns null on failure, so the name
        // must sit in a writable char array; afterwards pattern holds the created folder's path.
        char pattern[] = "/tmp/pellaro-dbe2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The station's default file goes into this test's folder.
        setenv("XDG_STATE_HOME", (m_dir + "/state").c_str(), 1);
        m_image = Path("image.bin");
        std::vector<uint8_t> image(kChipSize);
        // Byte i is (i * 13 + (i >> 10)) mod 256. For example, byte 1 is 13, and byte 1024 is
        // (13312 + 1) mod 256 = 1. Since 13312 is a multiple of 256, each byte of a 1 KB block is
        // one more than the same byte in the block before it, so a block written at the wrong
        // offset does not match.
        for (uint32_t i = 0; i < kChipSize; ++i)
            image[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
        std::ofstream(m_image, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // The simulator is pointed at this folder through --sim-flash-dir, so it must exist before
        // any run; ASSERT stops the test here if mkdir fails.
        ASSERT_EQ(mkdir(Path("flash").c_str(), 0755), 0);
    }
    // EXPECT rather than ASSERT, so a failed cleanup is reported without hiding the test's own
    // result.
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0); }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    // The simulator flags go in front of the caller's arguments, so global options such as --db
    // stay before the subcommand. For example, Sim(2, {"burn", img}) gives --sim --sim-chip 34
    // --sim-count 2 --sim-flash-dir <dir>/flash burn img.
    std::vector<std::string> Sim(int count, std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--sim", "--sim-chip", "34", "--sim-count", std::to_string(count),
                                   "--sim-flash-dir", Path("flash")});
        return args;
    }
    // Returns the child's pid without waiting, so a test can watch stderr or signal the process
    // while it runs; both streams go to files in the test folder.
    pid_t Start(const std::vector<std::string>& args)
    {
        return StartPellaro(args, Path("stdout"), Path("stderr"));
    }
    Finished Run(const std::vector<std::string>& args) { return WaitForPellaro(Start(args), Path("stdout"), Path("stderr")); }
    // Polls the stderr file every 10 ms for up to 60 s. It returns false on timeout, so the
    // caller's ASSERT fails instead of hanging.
    bool WaitForErr(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ReadText(Path("stderr")).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Both status 0 and status 1 are accepted from history. Parsing with exceptions off yields a
    // discarded value on malformed output, so the EXPECTs that follow fail instead of the test
    // aborting on a throw.
    nlohmann::json History(const std::string& db, const std::string& serial)
    {
        const Finished f = Run({"--db", db, "--json", "history", serial});
        EXPECT_TRUE(f.Status == 0 || f.Status == 1) << f.Err;
        return nlohmann::json::parse(f.Out, nullptr, false);
    }

    std::string m_dir;
    std::string m_image;
};

// Text shaped to close a quoted SQL string and drop the units table. It rides on a plug line as
// part of the unit's details, and the later history and report checks only pass if the table still
// holds every record.
const char kInjection[] = "x');DROP/**/TABLE/**/units;--";

// The station's default file: one record per unit with the result the
// station printed, steps and image; history answers per unit, report counts.
TEST_F(DbE2E, StationRecordsEveryUnitWithItsResult)
{
    // Two plugs, one unplug, then sim-1 plugged again give three units across two devices,
    // matching --units 3; only the replug carries the injected text.
    std::ofstream(Path("line.txt")) << "at 0.1 s: plug sim-1\n"
                                       "at 0.2 s: plug sim-2\n"
                                       "at 1.5 s: unplug sim-1\n"
                                       "at 1.8 s: plug sim-1 " << kInjection << "\n";
    // No --db is given, so records go to the default file under XDG_STATE_HOME. Device 2 is
    // faulted, so the run as a whole ends with status 1.
    const Finished f = Run(Sim(2, {"--sim-hotplug", Path("line.txt"), "--sim-fault-device", "2", "--sim-fail-at",
                                   "60", "--station-id", "bench-7", "station", m_image, "--units", "3"}));
    EXPECT_EQ(f.Status, 1) << f.Err;
    const std::string db = "sqlite:" + Path("state/pellaro/units.sqlite");

    // What the station printed is what the records say.
    std::map<std::string, std::string> printed;   // serial -> "passed" / "failed stalled"
    std::istringstream lines(f.Out);
    // A line counts as a unit result only when its fourth word is passed or failed; the fifth word
    // is the failure kind. For example, "<time> <port> PSIM-0002 failed stalled" gives
    // printed["PSIM-0002"] = "failed stalled".
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string time, port, serial, outcome, kind;
        words >> time >> port >> serial >> outcome >> kind;
        if (outcome == "passed" || outcome == "failed")
            printed[serial] = outcome == "passed" ? "passed" : "failed " + kind;
    }
    // One entry per serial, so three entries means all three plugs produced a distinct unit.
    ASSERT_EQ(printed.size(), 3u) << f.Out;
    EXPECT_EQ(printed["PSIM-0002"], "failed stalled");
    for (const auto& [serial, outcome] : printed) {
        SCOPED_TRACE(serial);
        const nlohmann::json h = History(db, serial);
        ASSERT_EQ(h["records"].size(), 1u) << h;
        const nlohmann::json& r = h["records"][0];
        EXPECT_EQ(r["serial"], serial);
        EXPECT_EQ(r["station_id"], "bench-7");
        EXPECT_EQ(r["command"], "station");
        EXPECT_EQ(r["chip"], "NUMON_M25P20");
        EXPECT_EQ(r["image_sha256"].get<std::string>().size(), 64u);
        // Rebuilds the record's result in the same "passed" / "failed <kind>" form used for
        // printed, so the two can be compared directly.
        const std::string got = r["state"] == "passed" ? "passed" : "failed " + r["failure_kind"].get<std::string>();
        EXPECT_EQ(got, outcome);
        // The burn's compare read the whole image back: no second pass.
        ASSERT_EQ(r["steps"].size(), 1u);
        EXPECT_EQ(r["steps"][0]["name"], "burn");
        // This is a string comparison, so it only checks time order if the stored timestamps sort
        // as text in time order.
        EXPECT_LE(r["started"].get<std::string>(), r["ended"].get<std::string>());
    }

    const Finished report = Run({"--db", db, "--json", "report", "--station", "bench-7"});
    ASSERT_EQ(report.Status, 0) << report.Err;
    const nlohmann::json j = nlohmann::json::parse(report.Out);
    EXPECT_EQ(j["units"], 3);
    EXPECT_EQ(j["passed"], 2);
    EXPECT_EQ(j["failed_by_kind"]["stalled"], 1);
    ASSERT_EQ(j["per_image"].size(), 1u);
    EXPECT_EQ(j["per_image"][0]["image"], "image.bin");
    ASSERT_EQ(j["per_station"].size(), 1u);
    EXPECT_EQ(j["per_hour"][0]["units"], 3);
    // The filter is by station id: bench-8 ran nothing, so its report counts zero units.
    const Finished other = Run({"--db", db, "--json", "report", "--station", "bench-8"});
    EXPECT_EQ(nlohmann::json::parse(other.Out)["units"], 0);

    // The page: charts inline, nothing fetched, the untrusted serial nowhere as markup.
    const Finished html = Run({"--db", db, "report", "--html", Path("report.html")});
    ASSERT_EQ(html.Status, 0) << html.Err;
    const std::string page = ReadText(Path("report.html"));
    EXPECT_EQ(std::count(page.begin(), page.end(), '\0'), 0);
    size_t svgs = 0;
    // Each search restarts one past the last hit, counting every "<svg" opening tag.
    for (size_t at = page.find("<svg"); at != std::string::npos; at = page.find("<svg", at + 1))
        ++svgs;
    EXPECT_EQ(svgs, 2u);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("http://"), page.find("http://www.w3.org/2000/svg"));
    EXPECT_NE(page.find("stalled"), std::string::npos);
    // The report file now exists, so writing it again without --force is refused with status 2.
    EXPECT_EQ(Run({"--db", db, "report", "--html", Path("report.html")}).Status, 2);   // no --force
}

// --verify-again keeps the separate verify pass, recorded as a step of its own.
TEST_F(DbE2E, StationVerifiesAgainOnlyWhenAsked)
{
    const std::string db = "sqlite:" + Path("units.sqlite");
    const Finished f = Run(Sim(1, {"--db", db, "station", m_image, "--units", "1", "--verify-again"}));
    ASSERT_EQ(f.Status, 0) << f.Err;
    const nlohmann::json h = History(db, "PSIM-0001");
    ASSERT_EQ(h["records"].size(), 1u) << h;
    const nlohmann::json& steps = h["records"][0]["steps"];
    ASSERT_EQ(steps.size(), 2u) << h;
    EXPECT_EQ(steps[0]["name"], "burn");
    EXPECT_EQ(steps[1]["name"], "verify");
    EXPECT_EQ(steps[1]["result"], "passed");
    // The verify step must not start before the burn step ended; this is compared as text, like
    // the unit times.
    EXPECT_LE(steps[0]["ended"].get<std::string>(), steps[1]["started"].get<std::string>());
}

// A station killed in the middle of a unit leaves it running, shown interrupted.
TEST_F(DbE2E, StationKilledMidUnitLeavesItInterrupted)
{
    const std::string db = "sqlite:" + Path("units.sqlite");
    // The added latency slows the simulated burn so it is still in progress when the kill lands
    // 300 ms after the burning message.
    const pid_t pid = Start(Sim(1, {"--sim-latency-us", "20000", "--db", db, "station", m_image}));
    ASSERT_TRUE(WaitForErr("plugged in, burning"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGKILL);
    const Finished f = WaitForPellaro(pid, Path("stdout"), Path("stderr"));
    // Expected status is 128 + 9 = 137 for SIGKILL.
    EXPECT_EQ(f.Status, 128 + SIGKILL);
    const nlohmann::json h = History(db, "PSIM-0001");
    ASSERT_EQ(h["records"].size(), 1u) << h;
    // The stored row still says running because the process died before finishing it; history
    // reports it as interrupted.
    EXPECT_EQ(h["records"][0]["recorded_state"], "running");
    EXPECT_EQ(h["records"][0]["state"], "interrupted");
    const Finished report = Run({"--db", db, "--json", "report"});
    const nlohmann::json j = nlohmann::json::parse(report.Out);
    EXPECT_EQ(j["passed"], 0);
    EXPECT_EQ(j["interrupted"], 1);
    // An interrupted unit is counted both on its own and among the failure kinds.
    EXPECT_EQ(j["failed_by_kind"]["interrupted"], 1);
}

// burn, dump and --all record only with --db; a backup is recorded with its SHA-256.
TEST_F(DbE2E, BurnVerifyAndDumpRecordWithDb)
{
    const std::string db = "sqlite:" + Path("units.sqlite");
    Finished f = Run(Sim(1, {"burn", m_image}));
    ASSERT_EQ(f.Status, 0) << f.Err;
    struct stat info {};
    // The burn above ran without --db, so it left no default file; only the three --db runs below
    // are recorded.
    EXPECT_NE(stat(Path("state/pellaro/units.sqlite").c_str(), &info), 0);   // no --db: nothing kept

    f = Run(Sim(1, {"--db", db, "burn", m_image, "--backup", Path("backup.bin")}));
    ASSERT_EQ(f.Status, 0) << f.Err;
    const size_t backupLine = f.Out.find("Backup: ");
    ASSERT_NE(backupLine, std::string::npos) << f.Out;
    const size_t shaAt = f.Out.find("SHA-256 ", backupLine);
    ASSERT_NE(shaAt, std::string::npos) << f.Out;
    // "SHA-256 " is 8 characters long, and the 64 characters after it are the hex digest that the
    // burn record must repeat.
    const std::string backupSha = f.Out.substr(shaAt + 8, 64);
    // Device 2 was never burnt, so its verify fails with status 4 while device 1 passes.
    f = Run(Sim(2, {"--db", db, "--all", "verify", m_image}));
    EXPECT_EQ(f.Status, 4) << f.Err;   // device 2 was never burnt
    f = Run(Sim(1, {"--db", db, "dump", Path("dump.bin")}));
    ASSERT_EQ(f.Status, 0) << f.Err;

    const nlohmann::json h = History(db, "PSIM-0001");
    // Records come newest first: dump, then verify, then the backed-up burn.
    ASSERT_EQ(h["records"].size(), 3u) << h;
    EXPECT_EQ(h["records"][0]["command"], "dump");
    EXPECT_EQ(h["records"][0]["backup"], Path("dump.bin"));
    EXPECT_EQ(h["records"][0]["backup_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(h["records"][1]["command"], "verify");
    EXPECT_EQ(h["records"][1]["state"], "passed");
    const nlohmann::json& burn = h["records"][2];
    EXPECT_EQ(burn["command"], "burn");
    EXPECT_EQ(burn["state"], "passed");
    EXPECT_EQ(burn["backup"], Path("backup.bin"));
    EXPECT_EQ(burn["backup_sha256"], backupSha);
    const nlohmann::json other = History(db, "PSIM-0002");
    ASSERT_EQ(other["records"].size(), 1u);
    EXPECT_EQ(other["records"][0]["state"], "failed");
    EXPECT_EQ(other["records"][0]["failure_kind"], "differs");
}

TEST_F(DbE2E, DbValuesAreCheckedAndPasswordsNeverShown)
{
    // A password written into the URL is refused with status 2. The error shows the user with ***
    // in place of the password and mentions .pgpass.
    const Finished password = Run(Sim(1, {"--db", "postgresql://line:s3cret@db/units", "burn", m_image}));
    EXPECT_EQ(password.Status, 2);
    EXPECT_EQ(password.Err.find("s3cret"), std::string::npos) << password.Err;
    EXPECT_NE(password.Err.find("line:***@db"), std::string::npos) << password.Err;
    EXPECT_NE(password.Err.find(".pgpass"), std::string::npos) << password.Err;
    // The key=value form is refused too, and the JSON output must not echo the password.
    const Finished json = Run({"--json", "--db", "host=db password=s3cret", "db", "status"});
    EXPECT_EQ(json.Status, 2);
    EXPECT_EQ(json.Out.find("s3cret"), std::string::npos) << json.Out;

    // With no --db and no default file yet, history exits 1 with a message instead of creating
    // records.
    const Finished none = Run({"history", "PSIM-0001"});   // no records yet
    EXPECT_EQ(none.Status, 1);
    EXPECT_NE(none.Err.find("no unit records yet"), std::string::npos) << none.Err;
    EXPECT_EQ(Run({"--db", "none", "report"}).Status, 2);
    // "yesterday" is not an accepted --since value, so the command is rejected.
    EXPECT_EQ(Run({"--db", "sqlite:" + Path("u.sqlite"), "report", "--since", "yesterday"}).Status, 2);
    // Not a PostgreSQL database: nothing to flush.
    EXPECT_EQ(Run({"--db", "sqlite:" + Path("u.sqlite"), "db", "flush"}).Status, 2);
    // A status check on a SQLite database that holds no units reports zero records and exits 0.
    const Finished status = Run({"--db", "sqlite:" + Path("u.sqlite"), "--json", "db", "status"});
    ASSERT_EQ(status.Status, 0) << status.Err;
    EXPECT_EQ(nlohmann::json::parse(status.Out)["records"], 0);
}

} // namespace
