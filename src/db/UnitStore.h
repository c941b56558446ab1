// Unit records: what a station (or a burn, verify or dump) did to one unit,
// kept in a database so a line can ask about any unit later. One interface,
// two engines: SQLite (a local file) and PostgreSQL (the line's server, with
// a local SQLite spool for the times it cannot be reached).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One step of a unit ("burn", "verify", "dump").
struct UnitStep
{
    std::string Name;
    std::string Started;   // UTC, "2026-12-13T02:40:01.123Z"
    std::string Ended;     // "" while it runs
    std::string Result;    // "passed", or the failure kind ("stalled", "differs", ...)
};

// The states a record is written with. A record left "running" by a station
// that died is shown as interrupted (UnitShownState).
constexpr const char* kUnitRunning = "running";
constexpr const char* kUnitPassed = "passed";
constexpr const char* kUnitFailed = "failed";
constexpr const char* kUnitInterrupted = "interrupted";

struct UnitRecord
{
    std::string UnitId;        // unique across stations
    int Revision = 0;          // 1: written at the start, 2: completed; a store keeps the highest
    std::string StationId;
    std::string Host;
    int64_t Pid = 0;
    std::string Command;       // station, burn, verify, dump
    std::string Port;
    std::string Serial;
    std::string Transport;
    std::string Chip;
    std::string ImageFile;
    std::string ImageSha;
    std::string BackupFile;
    std::string BackupSha;
    std::string Started;
    std::string Ended;
    std::string State = kUnitRunning;   // running, passed, failed
    std::string FailureKind;
    std::string FailureMessage;
    std::string ToolVersion;
    std::vector<UnitStep> Steps;
};

// What to look for; empty fields do not narrow.
struct UnitQuery
{
    std::string UnitId;
    std::string Serial;
    std::string Since;      // started at or after (UTC text, as the records hold it)
    std::string Until;      // started before
    std::string StationId;
    std::string ImageSha;   // a prefix of the SHA-256 is enough
    size_t Limit = 0;       // 0: every match
    bool OldestFirst = false;
};

class CUnitStore
{
public:
    virtual ~CUnitStore() = default;
    // Writes the record and its steps in one transaction. A record already
    // there with the same or a higher revision stays as it is, so delivering
    // a record twice changes nothing. Non-zero on success.
    virtual int Put(const UnitRecord& record) = 0;
    // The records that match, newest first (unless asked otherwise).
    virtual int Find(const UnitQuery& query, std::vector<UnitRecord>& records) = 0;
    // Removes the record if it still has this revision (the spool, after delivery).
    virtual int Remove(const std::string& unitId, int revision) = 0;
    // "sqlite" or "postgresql".
    virtual const char* Engine() const = 0;
    // Where the records go, any password masked.
    virtual std::string Where() const = 0;
    virtual std::string LastError() const = 0;
};

// The schema version this build writes.
int UnitSchemaVersion();

// --db: where records go.
enum class DbKind
{
    None,
    Sqlite,
    Postgres,
};

struct DbTarget
{
    DbKind Kind = DbKind::None;
    std::string Path;       // sqlite
    std::string ConnInfo;   // postgres: a URL, key=value settings, or "service=NAME"
};

// Reads a --db value: "none", "sqlite:PATH", "postgresql://..." or
// "postgres://...", a libpq "key=value ..." string, or "service:NAME". A
// password in it is refused: passwords come from libpq's password file,
// service file or environment. False with the reason (password masked).
bool ParseDbTarget(const std::string& text, DbTarget& target, std::string& error);

// The text with any password in a URL ("user:SECRET@") or a "password=..."
// setting replaced by "***".
std::string MaskDbPassword(const std::string& text);

// The engines. False (and a null store) with the reason in `error`.
std::unique_ptr<CUnitStore> OpenSqliteUnitStore(const std::string& path, std::string& error);
// Connects to the server; a server that cannot be reached is not an error
// here when `allowOffline`: the store then connects again when it is used.
std::unique_ptr<CUnitStore> OpenPostgresUnitStore(const std::string& connInfo, bool allowOffline,
                                                  std::string& error);

// PostgreSQL with a local spool: a record the server does not take goes into
// the spool and is delivered, once, when the server answers again (before the
// next record, and by Flush). After a connection attempt that took long, the
// server is left alone for a while and records go straight to the spool.
class CSpooledUnitStore : public CUnitStore
{
public:
    CSpooledUnitStore(std::unique_ptr<CUnitStore> server, std::unique_ptr<CUnitStore> spool);
    int Put(const UnitRecord& record) override;
    int Find(const UnitQuery& query, std::vector<UnitRecord>& records) override;
    int Remove(const std::string& unitId, int revision) override;
    const char* Engine() const override { return m_server->Engine(); }
    std::string Where() const override { return m_server->Where(); }
    std::string LastError() const override { return m_error; }

    // Delivers what the spool holds. Non-zero when the spool is empty after it.
    int Flush(size_t* delivered = nullptr);
    // Records waiting in the spool (and their oldest start time).
    size_t Spooled(std::string* oldest = nullptr);
    CUnitStore& Spool() { return *m_spool; }
    // Told once when records start going to the spool, and once when they
    // are delivered again.
    void SetNotice(std::function<void(const std::string&)> notice) { m_notice = std::move(notice); }

private:
    std::unique_ptr<CUnitStore> m_server;
    std::unique_ptr<CUnitStore> m_spool;
    std::function<void(const std::string&)> m_notice;
    bool m_spooling = false;
    std::chrono::steady_clock::time_point m_nextTry;   // after a slow failed attempt
    std::string m_lastWhy;
    std::string m_error;
};

// The state history and reports show: a record still "running" whose
// station is gone (its process on this host has ended, or it started more
// than `staleHours` ago) is "interrupted".
std::string UnitShownState(const UnitRecord& record, const std::string& thisHost, int staleHours = 12);
