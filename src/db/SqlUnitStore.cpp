// The unit store over any SQL engine: the schema and its migrations, the
// record written with its steps in one transaction, and the queries.
#include "SqlEngines.h"

#include <cstdlib>
#include <map>

namespace {

// Forward migrations, in order. A database is brought from the version its
// schema_version table names to the last one here, in one transaction.
struct Migration
{
    // Migrate skips every migration whose Version is at or below the stored version. So the
    // versions must rise along kMigrations.
    int Version;
    // Migrate runs statements until it reaches the nullptr entry. Eight slots therefore allow at
    // most seven statements per migration.
    const char* Statements[8];
};

// Each unit_steps row belongs to a units row and is deleted with it through ON DELETE CASCADE. The
// indexes pair each lookup field with started_at, the order Find sorts by.
const Migration kMigrations[] = {
    {1,
     {"CREATE TABLE units ("
      " unit_id TEXT PRIMARY KEY,"
      " revision INTEGER NOT NULL,"
      " station_id TEXT NOT NULL,"
      " host TEXT,"
      " pid BIGINT,"
      " command TEXT NOT NULL,"
      " port TEXT,"
      " serial TEXT,"
      " transport TEXT,"
      " chip TEXT,"
      " image_file TEXT,"
      " image_sha256 TEXT,"
      " backup_file TEXT,"
      " backup_sha256 TEXT,"
      " started_at TEXT NOT NULL,"
      " ended_at TEXT,"
      " state TEXT NOT NULL,"
      " failure_kind TEXT,"
      " failure_message TEXT,"
      " tool_version TEXT)",
      "CREATE TABLE unit_steps ("
      " unit_id TEXT NOT NULL REFERENCES units (unit_id) ON DELETE CASCADE,"
      " seq INTEGER NOT NULL,"
      " name TEXT NOT NULL,"
      " started_at TEXT NOT NULL,"
      " ended_at TEXT,"
      " result TEXT,"
      " PRIMARY KEY (unit_id, seq))",
      "CREATE INDEX units_by_serial ON units (serial, started_at)",
      "CREATE INDEX units_by_start ON units (started_at)",
      "CREATE INDEX units_by_image ON units (image_sha256, started_at)",
      nullptr}},
};

// This must equal the last Version in kMigrations. Migrate refuses any database above it, and
// UnitSchemaVersion reports it.
constexpr int kLatestVersion = 1;

// Find reads the columns back by position with col++. A column added here must be added there in
// the same place.
const char kUnitColumns[] =
    "u.unit_id, u.revision, u.station_id, u.host, u.pid, u.command, u.port, u.serial, u.transport, u.chip,"
    " u.image_file, u.image_sha256, u.backup_file, u.backup_sha256, u.started_at, u.ended_at, u.state,"
    " u.failure_kind, u.failure_message, u.tool_version";

// The upsert only overwrites when the stored revision is lower, and RETURNING yields a row only
// when it inserted or updated. For example, stored revision 2 with incoming 1 returns no row,
// while stored 1 with incoming 2 returns one.
const char kPutUnit[] =
    "INSERT INTO units (unit_id, revision, station_id, host, pid, command, port, serial, transport, chip,"
    " image_file, image_sha256, backup_file, backup_sha256, started_at, ended_at, state, failure_kind,"
    " failure_message, tool_version)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20)"
    " ON CONFLICT (unit_id) DO UPDATE SET revision = excluded.revision, station_id = excluded.station_id,"
    " host = excluded.host, pid = excluded.pid, command = excluded.command, port = excluded.port,"
    " serial = excluded.serial, transport = excluded.transport, chip = excluded.chip,"
    " image_file = excluded.image_file, image_sha256 = excluded.image_sha256,"
    " backup_file = excluded.backup_file, backup_sha256 = excluded.backup_sha256,"
    " started_at = excluded.started_at, ended_at = excluded.ended_at, state = excluded.state,"
    " failure_kind = excluded.failure_kind, failure_message = excluded.failure_message,"
    " tool_version = excluded.tool_version"
    " WHERE units.revision < excluded.revision"
    " RETURNING unit_id";

SqlValue Text(const std::string& text)
{
    // Empty optional fields are stored as NULL, and Get turns NULL back into "", so a record comes
    // back from the database as it went in.
    return text.empty() ? SqlValue() : SqlValue(text);
}

std::string Get(const SqlRow& row, size_t column)
{
    // A missing column or a NULL reads as an empty string.
    return column < row.size() && row[column] ? *row[column] : std::string();
}

// Every public call goes through Ready before touching the database. Ready reconnects when needed
// and migrates the schema once per store. A failure leaves its reason in m_error for LastError.
class CSqlUnitStore : public CUnitStore
{
public:
    explicit CSqlUnitStore(std::unique_ptr<CSqlConnection> connection) : m_db(std::move(connection)) {}

    // Connected and the schema current. Non-zero when usable.
    int Ready()
    {
        // Checked before the m_schemaReady shortcut, so a lost server connection is retried on
        // every call, not only the first.
        if (!m_db->EnsureConnected()) {
            m_error = "cannot reach " + m_db->Where() + ": " + m_db->LastError();
            return 0;
        }
        if (m_schemaReady)
            return 1;
        // Migrate opened a transaction and may fail partway. Rolling back drops the partial schema
        // changes, and m_schemaReady stays false so the next call migrates from the stored version
        // again.
        if (!Migrate()) {
            m_db->Exec("ROLLBACK");
            return 0;
        }
        m_schemaReady = true;
        return 1;
    }

    int Put(const UnitRecord& r) override
    {
        if (!Ready())
            return 0;
        // The record row and its steps are written in one transaction, so they commit together or
        // not at all.
        if (!m_db->BeginWrite())
            return Failed("cannot start a transaction");
        // The values are bound in the order of $1 to $20 in kPutUnit. The NOT NULL columns are
        // bound as given, not through Text, so an empty value there is stored as "" rather than
        // NULL.
        const std::vector<SqlValue> values = {
            r.UnitId,          std::to_string(r.Revision), r.StationId,       Text(r.Host),
            std::to_string(r.Pid), r.Command,              Text(r.Port),      Text(r.Serial),
            Text(r.Transport), Text(r.Chip),              Text(r.ImageFile), Text(r.ImageSha),
            Text(r.BackupFile), Text(r.BackupSha),        r.Started,         Text(r.Ended),
            r.State,           Text(r.FailureKind),       Text(r.FailureMessage), Text(r.ToolVersion)};
        std::vector<SqlRow> rows;
        // Undo stores the reason and rolls back, so the connection is not left inside an open
        // transaction.
        if (!m_db->Exec(kPutUnit, values, &rows))
            return Undo("cannot write the record of unit " + r.UnitId);
        // No row back: the store already holds this revision or a later one.
        if (!rows.empty()) {
            // The steps are replaced as a whole, with seq counting from 1. A record with three
            // steps therefore leaves exactly seq 1, 2 and 3, however many steps the earlier
            // revision had.
            if (!m_db->Exec("DELETE FROM unit_steps WHERE unit_id = $1", {r.UnitId}, nullptr))
                return Undo("cannot write the steps of unit " + r.UnitId);
            for (size_t i = 0; i < r.Steps.size(); ++i) {
                const UnitStep& s = r.Steps[i];
                if (!m_db->Exec("INSERT INTO unit_steps (unit_id, seq, name, started_at, ended_at, result)"
                                " VALUES ($1, $2, $3, $4, $5, $6)",
                                {r.UnitId, std::to_string(i + 1), s.Name, s.Started, Text(s.Ended), Text(s.Result)},
                                nullptr))
                    return Undo("cannot write the steps of unit " + r.UnitId);
            }
        }
        // The transaction is also committed when the upsert changed nothing. So delivering the
        // same record twice still returns 1.
        if (!m_db->Exec("COMMIT"))
            return Undo("cannot commit the record of unit " + r.UnitId);
        return 1;
    }

    int Find(const UnitQuery& q, std::vector<UnitRecord>& records) override
    {
        // The output is cleared first, so a failed call never leaves an earlier result in it.
        records.clear();
        if (!Ready())
            return 0;
        // Starting with "1 = 1" lets every filter be appended as " AND ...".
        std::string where = " WHERE 1 = 1";
        std::vector<SqlValue> params;
        // Each non-empty value becomes the next parameter, and its clause refers to it by
        // position. For example, Serial and StationId alone give "WHERE 1 = 1 AND u.serial = $1
        // AND u.station_id = $2".
        const auto add = [&](const std::string& value, const char* clause) {
            if (value.empty())
                return;
            params.emplace_back(value);
            where += std::string(" AND ") + clause + " $" + std::to_string(params.size());
        };
        add(q.UnitId, "u.unit_id =");
        add(q.Serial, "u.serial =");
        add(q.Since, "u.started_at >=");
        add(q.Until, "u.started_at <");
        add(q.StationId, "u.station_id =");
        if (!q.ImageSha.empty())
            add(q.ImageSha + "%", "u.image_sha256 LIKE");
        std::string sql = std::string("SELECT ") + kUnitColumns + " FROM units u" + where +
                          (q.OldestFirst ? " ORDER BY u.started_at, u.unit_id" : " ORDER BY u.started_at DESC, u.unit_id");
        if (q.Limit)
            sql += " LIMIT " + std::to_string(q.Limit);
        std::vector<SqlRow> rows;
        if (!m_db->Exec(sql.c_str(), params, &rows))
            return Failed("cannot read the records");
        // Maps each unit id to its index in records, so the step rows below can be attached to the
        // right record.
        std::map<std::string, size_t> byId;
        for (const SqlRow& row : rows) {
            UnitRecord r;
            size_t col = 0;
            r.UnitId = Get(row, col++);
            // A non-numeric or empty column is read as 0.
            r.Revision = std::atoi(Get(row, col++).c_str());
            r.StationId = Get(row, col++);
            r.Host = Get(row, col++);
            r.Pid = std::atoll(Get(row, col++).c_str());
            r.Command = Get(row, col++);
            r.Port = Get(row, col++);
            r.Serial = Get(row, col++);
            r.Transport = Get(row, col++);
            r.Chip = Get(row, col++);
            r.ImageFile = Get(row, col++);
            r.ImageSha = Get(row, col++);
            r.BackupFile = Get(row, col++);
            r.BackupSha = Get(row, col++);
            r.Started = Get(row, col++);
            r.Ended = Get(row, col++);
            r.State = Get(row, col++);
            r.FailureKind = Get(row, col++);
            r.FailureMessage = Get(row, col++);
            r.ToolVersion = Get(row, col++);
            byId[r.UnitId] = records.size();
            records.push_back(std::move(r));
        }
        if (records.empty())
            return 1;
        // The steps query reuses the same WHERE text and parameters through a join to units,
        // ordered by seq. It has no LIMIT, so with a Limit it can return steps of units left out
        // of records; the byId lookup skips those.
        const std::string steps =
            "SELECT s.unit_id, s.name, s.started_at, s.ended_at, s.result FROM unit_steps s"
            " JOIN units u ON u.unit_id = s.unit_id" + where + " ORDER BY s.unit_id, s.seq";
        if (!m_db->Exec(steps.c_str(), params, &rows))
            return Failed("cannot read the steps");
        for (const SqlRow& row : rows) {
            const auto it = byId.find(Get(row, 0));
            if (it != byId.end())
                records[it->second].Steps.push_back({Get(row, 1), Get(row, 2), Get(row, 3), Get(row, 4)});
        }
        return 1;
    }

    int Remove(const std::string& unitId, int revision) override
    {
        if (!Ready())
            return 0;
        // Deletes only while the stored revision still equals the given one, so a later revision
        // written in the meantime stays. A call that deletes nothing still returns 1.
        if (!m_db->Exec("DELETE FROM units WHERE unit_id = $1 AND revision = $2",
                        {unitId, std::to_string(revision)}, nullptr))
            return Failed("cannot remove the record of unit " + unitId);
        return 1;
    }

    const char* Engine() const override { return m_db->Engine(); }
    std::string Where() const override { return m_db->Where(); }
    std::string LastError() const override { return m_error; }

private:
    int Migrate()
    {
        // The whole migration runs in one write transaction, and LockSchema serialises it against
        // other processes. On failure the transaction is left open, and Ready rolls it back.
        if (!m_db->BeginWrite() || !m_db->LockSchema() ||
            !m_db->Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"))
            return Failed("cannot prepare the schema");
        std::vector<SqlRow> rows;
        if (!m_db->Exec("SELECT MAX(version) FROM schema_version", {}, &rows))
            return Failed("cannot read the schema version");
        // On a fresh database MAX returns one NULL row. Get reads that as "" and atoi as 0, so
        // every migration runs.
        const int current = rows.empty() ? 0 : std::atoi(Get(rows[0], 0).c_str());
        // The transaction is left uncommitted here too, and the caller rolls it back.
        if (current > kLatestVersion) {
            m_error = m_db->Where() + " has schema version " + std::to_string(current) + "; this pellaro knows up to " +
                      std::to_string(kLatestVersion) + " (a newer pellaro wrote it)";
            return 0;
        }
        // Each migration above the stored version runs its statements and records its version in
        // the same transaction. For example, from version 0, migration 1 runs and inserts 1.
        for (const Migration& migration : kMigrations) {
            if (migration.Version <= current)
                continue;
            for (const char* const* statement = migration.Statements; *statement; ++statement)
                if (!m_db->Exec(*statement))
                    return Failed("cannot migrate the schema to version " + std::to_string(migration.Version));
            if (!m_db->Exec("INSERT INTO schema_version (version) VALUES ($1)", {std::to_string(migration.Version)},
                            nullptr))
                return Failed("cannot record the schema version");
        }
        if (!m_db->Exec("COMMIT"))
            return Failed("cannot commit the schema");
        return 1;
    }

    int Failed(const std::string& what)
    {
        // Combines the failed step, the location and the connection's own error. The 0 it returns
        // lets callers return it directly.
        m_error = what + " in " + m_db->Where() + ": " + m_db->LastError();
        return 0;
    }
    // Used for failures inside Put's transaction: it records the reason, then rolls back.
    int Undo(const std::string& what)
    {
        Failed(what);
        m_db->Exec("ROLLBACK");
        return 0;
    }

    std::unique_ptr<CSqlConnection> m_db;
    bool m_schemaReady = false;
    std::string m_error;
};

} // namespace

int UnitSchemaVersion()
{
    return kLatestVersion;
}

std::unique_ptr<CUnitStore> MakeSqlUnitStore(std::unique_ptr<CSqlConnection> connection, bool allowOffline,
                                             std::string& error)
{
    auto store = std::make_unique<CSqlUnitStore>(std::move(connection));
    // A server that is away now is tried again when a record is due.
    if (!store->Ready() && !allowOffline) {
        error = store->LastError();
        return nullptr;
    }
    return store;
}

std::unique_ptr<CUnitStore> OpenSqliteUnitStore(const std::string& path, std::string& error)
{
    std::unique_ptr<CSqlConnection> connection = OpenSqliteConnection(path, error);
    if (!connection)
        return nullptr;
    // A local file is never treated as offline, so any failure to open or migrate yields a null
    // store with the reason in error.
    return MakeSqlUnitStore(std::move(connection), false, error);
}
