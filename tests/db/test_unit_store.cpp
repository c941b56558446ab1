// The unit store on SQLite: records and their steps, revisions (delivered
// twice is still once), untrusted text stored as text, the schema version;
// --db values and password masking; the spool in front of a server that
// goes away.
#include "UnitStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Each test gets a fresh directory made by mkdtemp, and TearDown deletes it afterwards. Open
// creates stores by file name inside that directory, so the same name reaches the same database
// and different names give separate ones.
class UnitStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing X characters in place, so the pattern must be a writable
        // array rather than a string literal; afterwards it holds the created path.
        char pattern[] = "/tmp/pellaro-db-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    // The path is quoted for the shell, and a nonzero exit status from rm fails the test after its
    // body has run.
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0); }

    // Returns whatever OpenSqliteUnitStore gives, null on failure, with the error text attached to
    // the failed expectation. Opening the same name again reaches the same file, which the schema
    // and writer tests depend on.
    std::unique_ptr<CUnitStore> Open(const std::string& name = "units.sqlite")
    {
        std::string error;
        auto store = OpenSqliteUnitStore(m_dir + "/" + name, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // Only id, serial, start and revision vary. Revision 1 is a running unit with an open burn
    // step. Any higher revision is the same unit failed as stalled, with its burn step ended,
    // which is exactly what the finds below check for.
    static UnitRecord Record(const std::string& id, const std::string& serial, const std::string& started,
                             int revision = 1)
    {
        UnitRecord r;
        r.UnitId = id;
        r.Revision = revision;
        r.StationId = "line-1";
        r.Host = "host";
        r.Pid = 4242;
        r.Command = "station";
        r.Port = "sim-1";
        r.Serial = serial;
        r.Started = started;
        r.ImageFile = "image.bin";
        // The hash is 64 characters: "c47c" and 60 zeros, so the prefix "c47c" matches every
        // record built here and "c47d" matches none.
        r.ImageSha = "c47c" + std::string(60, '0');
        // The fourth member is the step result, as the check on Steps[0].Result shows; revision 1
        // leaves the step's end and result empty.
        r.Steps = {{"burn", started, "", ""}};
        if (revision > 1) {
            r.State = kUnitFailed;
            r.Ended = started;
            r.FailureKind = "stalled";
            r.FailureMessage = "burn: the device stalled";
            r.Steps = {{"burn", started, started, "stalled"}};
        }
        return r;
    }

    std::string m_dir;
};

// u1 is put at revision 1, then 2, then 1 again. A find by serial S-1 returns u2 (09:00) before u1
// (08:00), and u1 is still at revision 2, so a lower revision arriving later does not overwrite a
// higher one.
TEST_F(UnitStoreTest, KeepsTheHighestRevisionOfEachUnitWithItsSteps)
{
    auto store = Open();
    ASSERT_TRUE(store->Put(Record("u1", "S-1", "2026-12-13T08:00:00.000Z", 1)));
    ASSERT_TRUE(store->Put(Record("u1", "S-1", "2026-12-13T08:00:00.000Z", 2)));
    // The start record delivered late (from a spool) changes nothing.
    ASSERT_TRUE(store->Put(Record("u1", "S-1", "2026-12-13T08:00:00.000Z", 1)));
    ASSERT_TRUE(store->Put(Record("u2", "S-1", "2026-12-13T09:00:00.000Z", 1)));
    ASSERT_TRUE(store->Put(Record("u3", "S-2", "2026-12-13T10:00:00.000Z", 1)));

    // Only Serial is set; an empty UnitQuery matches every unit, as the writer test shows.
    UnitQuery bySerial;
    bySerial.Serial = "S-1";
    std::vector<UnitRecord> found;
    ASSERT_TRUE(store->Find(bySerial, found)) << store->LastError();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].UnitId, "u2");   // newest first
    EXPECT_EQ(found[0].State, kUnitRunning);
    EXPECT_EQ(found[1].UnitId, "u1");
    EXPECT_EQ(found[1].Revision, 2);
    EXPECT_EQ(found[1].State, kUnitFailed);
    EXPECT_EQ(found[1].FailureKind, "stalled");
    ASSERT_EQ(found[1].Steps.size(), 1u);
    EXPECT_EQ(found[1].Steps[0].Result, "stalled");
    EXPECT_EQ(found[1].Pid, 4242);

    // The filters of a report: time window, station, image prefix.
    UnitQuery window;
    // Starts are 08:00, 09:00 and 10:00. As text, u3's "2026-12-13T10:00:00.000Z" sorts after the
    // Until value "2026-12-13T10", so only u2 at 09:00 falls inside the window.
    window.Since = "2026-12-13T08:30";
    window.Until = "2026-12-13T10";
    ASSERT_TRUE(store->Find(window, found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].UnitId, "u2");
    UnitQuery image;
    // ImageSha filters by prefix: all three units share the built hash.
    image.ImageSha = "c47c";
    ASSERT_TRUE(store->Find(image, found));
    EXPECT_EQ(found.size(), 3u);
    image.ImageSha = "c47d";
    ASSERT_TRUE(store->Find(image, found));
    EXPECT_TRUE(found.empty());

    // Removal only of the revision delivered.
    ASSERT_TRUE(store->Remove("u1", 1));
    // Removing revision 1 while revision 2 is stored deletes nothing, so u1 is still found. Only
    // Remove with the stored revision takes the unit out.
    UnitQuery one;
    one.UnitId = "u1";
    ASSERT_TRUE(store->Find(one, found));
    EXPECT_EQ(found.size(), 1u);
    ASSERT_TRUE(store->Remove("u1", 2));
    ASSERT_TRUE(store->Find(one, found));
    EXPECT_TRUE(found.empty());
}

// Quotes, a statement terminator, a SQL comment, "$1", "?2" and "%s" in the id, serial and image
// file must all come back byte for byte. A find by the same serial must match exactly that one
// row.
TEST_F(UnitStoreTest, UntrustedTextIsStoredAsText)
{
    auto store = Open();
    const std::string serial = "x'); DROP TABLE units; --";
    UnitRecord r = Record("u'1", serial, "2026-12-13T08:00:00.000Z");
    r.ImageFile = "image \"$1\" ?2 %s.bin";
    ASSERT_TRUE(store->Put(r)) << store->LastError();
    UnitQuery q;
    q.Serial = serial;
    std::vector<UnitRecord> found;
    ASSERT_TRUE(store->Find(q, found)) << store->LastError();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Serial, serial);
    EXPECT_EQ(found[0].UnitId, "u'1");
    EXPECT_EQ(found[0].ImageFile, r.ImageFile);
}

TEST_F(UnitStoreTest, SchemaVersionIsKeptAndANewerOneRefused)
{
    { auto store = Open(); }
    // The check reads the file directly through the SQLite C API, so it sees what the store wrote
    // and not what the store reports.
    sqlite3* db = nullptr;
    const std::string path = m_dir + "/units.sqlite";
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*), MAX(version) FROM schema_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);   // reopening migrates nothing twice
    EXPECT_EQ(sqlite3_column_int(st, 1), UnitSchemaVersion());
    // The statement is finalized before the second Open and the insert, because sqlite3_close
    // reports SQLITE_BUSY while prepared statements remain.
    sqlite3_finalize(st);
    { auto again = Open(); }
    // Writes a version the store does not know. The next open must refuse it and name the version
    // in its error.
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version VALUES (99)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string error;
    EXPECT_FALSE(OpenSqliteUnitStore(path, error));
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

// Several writers on one file (WAL and the busy timeout): nothing lost.
TEST_F(UnitStoreTest, WritersOnOneFileLoseNothing)
{
    { auto first = Open(); }   // the schema, once
    // Four threads, each with its own store on the same file, each put 25 units at revision 1 and
    // then at revision 2. That gives 4 × 25 = 100 distinct units, each of which must end at
    // revision 2.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // Only EXPECT is used inside the threads; googletest assertions are thread-safe where
        // pthreads is available.
        writers.emplace_back([this, w] {
            auto store = Open();
            for (int i = 0; i < 25; ++i) {
                // Ids such as "3-24" include the thread number, so no two threads ever write the
                // same unit.
                const std::string id = std::to_string(w) + "-" + std::to_string(i);
                EXPECT_TRUE(store->Put(Record(id, "S", "2026-12-13T08:00:00.000Z", 1))) << store->LastError();
                EXPECT_TRUE(store->Put(Record(id, "S", "2026-12-13T08:00:00.000Z", 2))) << store->LastError();
            }
        });
    }
    for (auto& t : writers)
        t.join();
    // Opened only after every writer has joined, so the count reflects all 200 puts.
    auto store = Open();
    std::vector<UnitRecord> found;
    ASSERT_TRUE(store->Find(UnitQuery(), found));
    EXPECT_EQ(found.size(), 100u);
    for (const UnitRecord& r : found)
        EXPECT_EQ(r.Revision, 2) << r.UnitId;
}

// Each case gives the --db text, whether it is accepted, and for accepted texts the kind and the
// connection string passed on. A password given in a URL, a query parameter or a key/value pair is
// refused. "sqlite:" without a path and a bare file name are refused. "service:line" is rewritten
// to "service=line", and sqlite targets carry no connection string.
TEST(DbTarget, ValuesPasswordsAndMasking)
{
    struct Case
    {
        const char* Text;
        bool Ok;
        DbKind Kind;
        const char* Conn;
    } cases[] = {
        {"none", true, DbKind::None, ""},
        {"sqlite:/tmp/u.sqlite", true, DbKind::Sqlite, ""},
        {"sqlite:", false, DbKind::None, ""},
        {"postgresql://line@db.factory/units", true, DbKind::Postgres, "postgresql://line@db.factory/units"},
        {"postgres:///units?host=/tmp", true, DbKind::Postgres, "postgres:///units?host=/tmp"},
        {"service:line", true, DbKind::Postgres, "service=line"},
        {"host=/tmp dbname=units", true, DbKind::Postgres, "host=/tmp dbname=units"},
        {"postgresql://line:s3cret@db/units", false, DbKind::None, ""},
        {"postgresql://db/units?password=s3cret", false, DbKind::None, ""},
        {"host=db password=s3cret", false, DbKind::None, ""},
        {"units.sqlite", false, DbKind::None, ""},
    };
    for (const Case& c : cases) {
        DbTarget target;
        std::string error;
        EXPECT_EQ(ParseDbTarget(c.Text, target, error), c.Ok) << c.Text;
        // Checked for every case, accepted or not: the error text must never echo the password.
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        if (c.Ok) {
            EXPECT_EQ(target.Kind, c.Kind) << c.Text;
            EXPECT_EQ(target.ConnInfo, c.Conn) << c.Text;
        }
    }
    // Only the password becomes ***, whether it is in the URL user info, a password= query
    // parameter or a key/value pair. A quoted value with a space ('a b') is masked as a whole, the
    // surrounding text is kept, and a URL with no password comes back unchanged.
    EXPECT_EQ(MaskDbPassword("postgresql://line:s3cret@db:5432/units"), "postgresql://line:***@db:5432/units");
    EXPECT_EQ(MaskDbPassword("host=db password='a b' user=x"), "host=db password=*** user=x");
    EXPECT_EQ(MaskDbPassword("postgresql://db/u?sslmode=require&password=s3cret&x=1"),
              "postgresql://db/u?sslmode=require&password=***&x=1");
    EXPECT_EQ(MaskDbPassword("connection to postgresql://u:pw@h/d failed"), "connection to postgresql://u:***@h/d failed");
    EXPECT_EQ(MaskDbPassword("postgresql://line@db/units"), "postgresql://line@db/units");
}

// A server that can be taken away: a SQLite store behind a switch.
class CFlakyServer : public CUnitStore
{
public:
    // Holds a reference to a bool owned by the test, so flipping it takes effect at once. While it
    // is false, every call fails and LastError reads "server away". It names itself postgresql at
    // "server", whatever store is inside.
    CFlakyServer(std::unique_ptr<CUnitStore> store, bool& up) : m_store(std::move(store)), m_up(up) {}
    // The && short-circuits: while the switch is off, the inner store is never called, so nothing
    // reaches server.sqlite.
    int Put(const UnitRecord& r) override { return m_up && m_store->Put(r); }
    int Find(const UnitQuery& q, std::vector<UnitRecord>& out) override { return m_up && m_store->Find(q, out); }
    int Remove(const std::string& id, int revision) override { return m_up && m_store->Remove(id, revision); }
    const char* Engine() const override { return "postgresql"; }
    std::string Where() const override { return "server"; }
    std::string LastError() const override { return m_up ? m_store->LastError() : "server away"; }

private:
    std::unique_ptr<CUnitStore> m_store;
    // A reference member: the bool must outlive this object, which holds because `up` is declared
    // before the store that owns it.
    bool& m_up;
};

TEST_F(UnitStoreTest, SpoolDeliversOnceWhenTheServerAnswersAgain)
{
    bool up = true;
    // Server and spool are two separate SQLite files in the same scratch directory; the spool is
    // itself an ordinary CUnitStore.
    CSpooledUnitStore store(std::make_unique<CFlakyServer>(Open("server.sqlite"), up), Open("spool.sqlite"));
    std::vector<std::string> notices;
    store.SetNotice([&](const std::string& text) { notices.push_back(text); });

    ASSERT_TRUE(store.Put(Record("a", "S-A", "2026-12-13T08:00:00.000Z", 1)));
    // From here, puts still succeed but land in the spool: a@2, b@1 and b@2 leave one row each for
    // a and b at their latest revision. A single notice is given, and Flush fails while the server
    // is down.
    up = false;
    ASSERT_TRUE(store.Put(Record("a", "S-A", "2026-12-13T08:00:00.000Z", 2)));
    ASSERT_TRUE(store.Put(Record("b", "S-B", "2026-12-13T08:01:00.000Z", 1)));
    ASSERT_TRUE(store.Put(Record("b", "S-B", "2026-12-13T08:01:00.000Z", 2)));
    EXPECT_EQ(store.Spooled(), 2u);   // one row per unit, its latest revision
    ASSERT_EQ(notices.size(), 1u);    // said once
    EXPECT_NE(notices[0].find("spool"), std::string::npos);
    EXPECT_FALSE(store.Flush());

    // With the server back, putting c also delivers the spooled rows, empties the spool and gives
    // a second notice.
    up = true;
    // The next record takes the spool along, in order.
    ASSERT_TRUE(store.Put(Record("c", "S-C", "2026-12-13T08:02:00.000Z", 1)));
    EXPECT_EQ(store.Spooled(), 0u);
    EXPECT_EQ(notices.size(), 2u);

    // A delivery repeated (its answer lost) doubles nothing.
    ASSERT_TRUE(store.Spool().Put(Record("b", "S-B", "2026-12-13T08:01:00.000Z", 2)));
    size_t delivered = 0;
    ASSERT_TRUE(store.Flush(&delivered));
    EXPECT_EQ(delivered, 1u);

    std::vector<UnitRecord> found;
    // Three units remain: a and b at revision 2, c at revision 1.
    ASSERT_TRUE(store.Find(UnitQuery(), found));
    ASSERT_EQ(found.size(), 3u);
    for (const UnitRecord& r : found)
        EXPECT_EQ(r.Revision, r.UnitId == "c" ? 1 : 2) << r.UnitId;
}

// Only a running record is reinterpreted. On this host, the pid is checked for a live process with
// the expected name. On another host, the pid cannot be checked, so only the start time decides.
TEST(UnitShownState, RunningRecordOfAStationThatDiedIsInterrupted)
{
    UnitRecord r;
    r.State = kUnitRunning;
    r.Host = "here";
    // A start far in the future keeps the age rule from deciding the other-host case before the
    // start is moved back.
    r.Started = "2099-01-01T00:00:00.000Z";
    // The test's own pid is alive but runs under the test binary's name, so the record is shown as
    // interrupted.
    r.Pid = getpid();
    EXPECT_EQ(UnitShownState(r, "here"), kUnitInterrupted);  // the number belongs to another program
    // The current name is saved before the thread takes the station's name, and restored
    // afterwards so later tests see the original name. PR_GET_NAME writes at most 16 bytes, so 32
    // bytes is enough.
    char name[32] = {};
    prctl(PR_GET_NAME, name);
    prctl(PR_SET_NAME, "pellaro");
    EXPECT_EQ(UnitShownState(r, "here"), kUnitRunning);      // its station lives
    prctl(PR_SET_NAME, name);
    r.Pid = 0x7FFFFFF0;                                       // no such process
    EXPECT_EQ(UnitShownState(r, "here"), kUnitInterrupted);
    EXPECT_EQ(UnitShownState(r, "elsewhere"), kUnitRunning);   // cannot tell yet
    // The same record from another host with an old start is now shown as interrupted.
    r.Started = "2020-01-01T00:00:00.000Z";
    EXPECT_EQ(UnitShownState(r, "elsewhere"), kUnitInterrupted);
    // A finished state is shown as stored, whatever the pid or host.
    r.State = kUnitPassed;
    EXPECT_EQ(UnitShownState(r, "here"), kUnitPassed);
}

} // namespace
