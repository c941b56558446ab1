/*
 * Records each flashed or read unit in a store: OpenUnitRecorder picks the store from --db (a
 * SQLite file, or a PostgreSQL server backed by a SQLite spool) and sets c.Units. StartUnit writes
 * a unit's first revision in the running state, RecordUnitStep adds each finished step to it under
 * the unit's lock, and FinishUnit writes revision 2 with the result. Writes go through
 * CCliUnitRecorder, which only queues copies of the records; its own thread hands them to the
 * store one at a time. Drain blocks until that queue is empty, and the destructor lets the thread
 * finish the queue before it returns.
 */
#include "CliUnitRecord.h"
#include "CliCommandList.h"
#include "CliDevices.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifndef PELLARO_VERSION
#define PELLARO_VERSION "0.0.0.0"
#endif

namespace {

// 128 random bits as 32 hex digits: unique across stations without asking anyone.
std::string NewUnitId()
{
    // Partial reads add up in `got`; EINTR retries, while any other error or a zero return ends
    // the loop early and leads to the fallback below.
    uint8_t bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0 && errno != EINTR)
            break;
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes) {   // no entropy source: time, process and a counter
        // The atomic counter keeps two ids made by one process within the same clock tick apart.
        static std::atomic<uint32_t> counter{0};
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // Shift binds tighter than XOR: seconds fill the high 32 bits, and nanoseconds (below
        // 10^9, so under 30 bits) are mixed into the low ones.
        const uint64_t a = static_cast<uint64_t>(now.tv_sec) << 32 ^ static_cast<uint64_t>(now.tv_nsec);
        const uint64_t b = static_cast<uint64_t>(getpid()) << 32 ^ counter++;
        std::memcpy(bytes, &a, 8);
        std::memcpy(bytes + 8, &b, 8);
    }
    static const char digits[] = "0123456789abcdef";
    std::string id;
    // High nibble first: the byte 0x3c gives "3c", so 16 bytes always make 32 lowercase
    // characters.
    for (const uint8_t b : bytes) {
        id += digits[b >> 4];
        id += digits[b & 15];
    }
    return id;
}

std::string HostName()
{
    char name[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if
    // gethostname truncates it; an empty name also gives "localhost".
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

// The state folder of the user: $XDG_STATE_HOME/pellaro, else ~/.local/state/pellaro.
std::string StateFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    // Only an absolute XDG_STATE_HOME counts; a relative one falls through to HOME. The empty
    // result means no folder, and callers then record nothing or fail.
    if (state && state[0] == '/')
        return std::string(state) + "/pellaro";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/pellaro";
    return std::string();
}

// mkdir -p, the folders only the user may enter.
bool MakeFolders(const std::string& path)
{
    // Stops at every '/' and at the end, starting past index 0 so the root itself is never made:
    // "/a/b" creates "/a" then "/a/b". An existing entry (EEXIST) is accepted; an empty path makes
    // nothing and returns true.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The value of a top-level string field of a command's JSON result ("chip").
std::string JsonStringField(const std::string& json, const char* key)
{
    // Matches only the compact `"key":"` that CJsonWriter writes, and takes the first occurrence
    // anywhere in the text, nested objects included.
    const std::string needle = std::string("\"") + key + "\":\"";
    const size_t at = json.find(needle);
    if (at == std::string::npos)
        return std::string();
    std::string value;
    for (size_t i = at + needle.size(); i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\' && i + 1 < json.size())
            ++i;
        value += json[i];
    }
    return value;
}

std::string StepResult(int status, const CliReport& report)
{
    // A nonzero status without a recorded failure kind is reported as Refused.
    if (status == CLI_EXIT_OK && !report.Failed)
        return kUnitPassed;
    return FailureKindName(report.Failure.Failed() ? report.Failure.Kind : FailureKind::Refused);
}

bool RecordsUnits(const CliCommand& command)
{
    // Commands are told apart by their Run function, so only burn, verify and dump keep unit
    // records outside a station.
    return command.Run == RunBurn || command.Run == RunVerify || command.Run == RunDump;
}

} // namespace

std::string DefaultUnitDbPath()
{
    const std::string folder = StateFolder();
    // Empty when there is no state folder.
    return folder.empty() ? folder : folder + "/units.sqlite";
}

std::string UnitTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    // strftime returns the length without the terminator, so the milliseconds are appended right
    // after the seconds; they are truncated, 123456789 ns giving ".123Z".
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

// ---------------------------------------------------------------------------

CCliUnitRecorder::CCliUnitRecorder(std::unique_ptr<CUnitStore> store, CCliConsole& console, bool quiet)
    : m_store(std::move(store)), m_console(console), m_quiet(quiet)
{
    // Notices of the spooled store go through Say, so -q silences them.
    if (auto* spooled = dynamic_cast<CSpooledUnitStore*>(m_store.get()))
        spooled->SetNotice([this](const std::string& text) { Say(text); });
    // The writer thread is started last, once the store and console are in place.
    m_thread = std::thread([this] { Writer(); });
}

CCliUnitRecorder::~CCliUnitRecorder()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Set under the lock so the writer's wait predicate cannot miss it.
        m_stop = true;
    }
    m_wake.notify_all();
    // The writer returns only once the queue is empty, so records queued before destruction still
    // reach the store.
    m_thread.join();
    // At exit the spool gets one more chance.
    if (auto* spooled = dynamic_cast<CSpooledUnitStore*>(m_store.get()))
        if (spooled->Spooled() > 0 && spooled->Flush())
            Say("the spooled records reached " + spooled->Where());
}

void CCliUnitRecorder::Write(const UnitRecord& record)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The record is copied, so the caller may keep changing its own.
        m_queue.push_back(record);
    }
    m_wake.notify_all();
}

void CCliUnitRecorder::Drain()
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Waits on m_busy too: a record already popped but still in Put leaves the queue empty before
    // it is stored.
    m_idle.wait(lock, [this] { return m_queue.empty() && !m_busy; });
}

void CCliUnitRecorder::Say(const std::string& text)
{
    if (!m_quiet)
        m_console.ErrLine("pellaro: db: " + text);
}

void CCliUnitRecorder::Writer()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) {
            if (m_stop)
                return;
            continue;
        }
        UnitRecord record = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        // Put runs without the lock, so Write and Drain are not held up by a slow store.
        lock.unlock();
        const int written = m_store->Put(record);
        // Only the first failed Put is reported; later failures are silent.
        if (!written && !m_failedOnce) {
            m_failedOnce = true;
            // An error is shown whatever -q says: records are being lost.
            m_console.ErrLine("pellaro: db: cannot record unit " + record.UnitId + ": " + m_store->LastError());
        }
        lock.lock();
        m_busy = false;
        if (m_queue.empty())
            m_idle.notify_all();
    }
}

// ---------------------------------------------------------------------------

int OpenUnitStoreFor(CliContext& c, bool defaultForStation, std::unique_ptr<CUnitStore>& store)
{
    // A null store with CLI_EXIT_OK means units are not recorded.
    store.reset();
    std::string text = c.Global.Db;
    if (text.empty()) {
        // Without --db, only the station records, into its default file.
        if (!defaultForStation)
            return CLI_EXIT_OK;
        const std::string folder = StateFolder();
        if (folder.empty()) {
            if (!c.Global.Quiet)
                c.Console.Error(c.Name(), "no state folder (neither XDG_STATE_HOME nor HOME is set): units are "
                                          "not recorded; give --db");
            return CLI_EXIT_OK;
        }
        text = "sqlite:" + folder + "/units.sqlite";
    }
    DbTarget target;
    std::string error;
    if (!ParseDbTarget(text, target, error))
        return c.Usage(error);
    if (target.Kind == DbKind::None)
        return CLI_EXIT_OK;
    if (target.Kind == DbKind::Sqlite) {
        const bool byDefault = c.Global.Db.empty();
        // Only the default location gets its folders made (0700); a --db path must already have
        // its folder.
        if (byDefault && !MakeFolders(target.Path.substr(0, target.Path.rfind('/'))))
            error = "cannot create the folder of " + target.Path + ": " + std::strerror(errno);
        else
            store = OpenSqliteUnitStore(target.Path, error);
        if (store)
            return CLI_EXIT_OK;
        // The default file is a convenience: without it the station still serves its units.
        if (!byDefault)
            return c.Fail(FailureKind::File, "unit records: " + error);
        if (!c.Global.Quiet)
            c.Console.Error(c.Name(), error + ": units are not recorded (give --db)");
        return CLI_EXIT_OK;
    }
    // The server, with the spool in the user's state folder for when it is away.
    const std::string folder = StateFolder();
    if (folder.empty() || !MakeFolders(folder))
        return c.Fail(FailureKind::File, "no state folder for the spool of unit records (set XDG_STATE_HOME)");
    std::unique_ptr<CUnitStore> server = OpenPostgresUnitStore(target.ConnInfo, true, error);
    if (!server)
        return c.Fail(FailureKind::Usage, "--db: " + error, CLI_EXIT_USAGE);
    std::unique_ptr<CUnitStore> spool = OpenSqliteUnitStore(folder + "/spool.sqlite", error);
    if (!spool)
        return c.Fail(FailureKind::File, "the spool of unit records: " + error);
    store = std::make_unique<CSpooledUnitStore>(std::move(server), std::move(spool));
    return CLI_EXIT_OK;
}

int OpenUnitRecorder(CliContext& c, std::unique_ptr<CCliUnitRecorder>& recorder)
{
    const bool station = c.Command.Run == RunStation;
    // The station opens a store by default; burn, verify and dump only when --db names one.
    if (!station && !RecordsUnits(c.Command))
        return CLI_EXIT_OK;
    std::unique_ptr<CUnitStore> store;
    const int status = OpenUnitStoreFor(c, station, store);
    if (status != CLI_EXIT_OK || !store)
        return status;
    recorder = std::make_unique<CCliUnitRecorder>(std::move(store), c.Console, c.Global.Quiet);
    recorder->Host = HostName();
    // The station id defaults to the host name.
    recorder->StationId = c.Global.StationId.empty() ? recorder->Host : c.Global.StationId;
    c.Units = recorder.get();
    return CLI_EXIT_OK;
}

CliUnitHandle StartUnit(CliContext& c, const CliDeviceChoice& device, const char* command,
                        const std::string& imageFile, const std::string& imageSha)
{
    if (!c.Units)
        return nullptr;
    auto unit = std::make_shared<CliUnit>();
    UnitRecord& r = unit->Record;
    // Each call makes a fresh id; revisions 1 and 2 of one unit share it.
    r.UnitId = NewUnitId();
    r.Revision = 1;
    r.StationId = c.Units->StationId;
    r.Host = c.Units->Host;
    r.Pid = getpid();
    r.Command = command;
    // The port when known, else the path, as DeviceKey picks it.
    r.Port = device.Port.empty() ? device.Path : device.Port;
    r.Serial = device.Serial;
    r.Transport = c.Transport;
    r.ImageFile = imageFile;
    r.ImageSha = imageSha;
    r.Started = UnitTimeNow();
    r.State = kUnitRunning;
    r.ToolVersion = PELLARO_VERSION;
    // Written at once, before any step ends, so the store holds the unit while it runs.
    c.Units->Write(r);
    return unit;
}

void RecordUnitStep(const CliUnitHandle& unit, const char* name, const std::string& started, int status,
                    CliContext& c)
{
    if (!unit)
        return;
    const std::string ended = UnitTimeNow();
    // The unit thread and FinishUnit both change the record, hence its lock.
    std::lock_guard<std::mutex> lock(unit->Lock);
    UnitRecord& r = unit->Record;
    r.Steps.push_back({name, started, ended, StepResult(status, c.Report)});
    const std::string chip = JsonStringField(c.Report.Json.Text(), "chip");
    // A step without a chip, or with "-", keeps the chip an earlier step set.
    if (!chip.empty() && chip != "-")
        r.Chip = chip;
    // A unit started without an image hash takes it from the image this step loaded.
    if (r.ImageSha.empty() && c.State)
        r.ImageSha = c.State->LoadedImage().Sha;
    const std::string backup = c.Args.Value("--backup");
    if (!backup.empty()) {
        r.BackupFile = backup;
        // The burn's result names the backup's SHA-256 once it was verified
        // (the only "sha256" key in it; the image's is "image_sha256").
        const std::string sha = JsonStringField(c.Report.Json.Text(), "sha256");
        if (!sha.empty())
            r.BackupSha = sha;
    }
}

void FinishUnit(CliContext& c, const CliUnitHandle& unit, int status, const CliReport& report)
{
    if (!unit || !c.Units)
        return;
    std::lock_guard<std::mutex> lock(unit->Lock);
    UnitRecord& r = unit->Record;
    r.Revision = 2;
    r.Ended = UnitTimeNow();
    const bool passed = status == CLI_EXIT_OK && !report.Failed;
    r.State = passed ? kUnitPassed : kUnitFailed;
    if (!passed) {
        r.FailureKind = FailureKindName(report.Failure.Failed() ? report.Failure.Kind : FailureKind::Refused);
        r.FailureMessage = report.Message;
    }
    c.Units->Write(r);
}

CliUnitHandle StartCommandUnit(CliContext& c)
{
    if (!c.Units || !RecordsUnits(c.Command))
        return nullptr;
    // A null device path becomes an empty one; InterfaceOfPath adds the port and serial when it
    // finds the interface, else only the path is kept.
    const std::string path = c.Session.Device().DevicePath ? c.Session.Device().DevicePath.get() : "";
    CliDeviceChoice device;
    if (!InterfaceOfPath(c.Backends, path, device))
        device.Path = path;
    // A dump has no image: its file argument is the output file, recorded as the backup below.
    const bool image = c.Command.Run != RunDump;
    CliUnitHandle unit = StartUnit(c, device, c.Command.Name, image ? c.Args.Args[0] : std::string(),
                                   image && c.State ? c.State->LoadedImage().Sha : std::string());
    // Added after StartUnit wrote revision 1, so that copy lacks it; FinishCommandUnit clears it
    // and records the finished step instead.
    if (unit)
        unit->Record.Steps.push_back({c.Command.Name, unit->Record.Started, "", ""});
    return unit;
}

void FinishCommandUnit(CliContext& c, const CliUnitHandle& unit, int status)
{
    if (!unit)
        return;
    {
        std::lock_guard<std::mutex> lock(unit->Lock);
        unit->Record.Steps.clear();
    }
    RecordUnitStep(unit, c.Command.Name, unit->Record.Started, status, c);
    if (c.Command.Run == RunDump) {
        std::lock_guard<std::mutex> lock(unit->Lock);
        unit->Record.BackupFile = c.Args.Args[0];   // a dump is a backup of the unit's flash
        const std::string sha = JsonStringField(c.Report.Json.Text(), "sha256");
        // Unlike RecordUnitStep, the hash is set even when the result has none, leaving it empty.
        unit->Record.BackupSha = sha;
    }
    FinishUnit(c, unit, status, c.Report);
}
