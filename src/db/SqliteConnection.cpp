// SQLite: one file, shared by the stations of one machine. WAL lets readers
// run beside a writer; the busy timeout lets writers queue instead of failing.
#include "SqlEngines.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

namespace {

// How long a statement waits on a locked database before SQLite reports it busy.
constexpr int kBusyTimeoutMs = 10000;

// Wraps one sqlite3 handle opened by Open. Each Exec prepares, binds, steps and finalizes its own
// statement, with no statement cache.
class CSqliteConnection : public CSqlConnection
{
public:
    explicit CSqliteConnection(std::string path) : m_path(std::move(path)) {}
    ~CSqliteConnection() override
    {
        // Also closes a handle left by a failed sqlite3_open_v2.
        if (m_db)
            sqlite3_close_v2(m_db);
    }

    int Open()
    {
        // FULLMUTEX serialises use of the handle across threads, and CREATE makes the file when it
        // is missing.
        const int rc = sqlite3_open_v2(m_path.c_str(), &m_db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // A failed open may still produce a handle, whose message is more specific than the
            // generic text for the result code.
            m_error = "cannot open " + m_path + ": " + (m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
            return 0;
        }
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
        std::vector<SqlRow> rows;
        if (!Exec("PRAGMA journal_mode=WAL", {}, &rows))
            return 0;
        return Exec("PRAGMA synchronous=NORMAL") && Exec("PRAGMA foreign_keys=ON");
    }

    using CSqlConnection::Exec;
    int Exec(const char* sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows) override
    {
        // The statements are written with $N; SQLite numbers ?N the same way.
        std::string text = sql;
        // Every '$' becomes '?' and the number after it stays, so "$2" becomes "?2".
        for (char& ch : text)
            if (ch == '$')
                ch = '?';
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, text.c_str(), static_cast<int>(text.size() + 1), &statement, nullptr) !=
            SQLITE_OK)
            return Failed(statement);
        for (size_t i = 0; i < params.size(); ++i) {
            const int index = static_cast<int>(i + 1);
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so params need not outlive the call. A
            // nullopt value is bound as NULL.
            const int rc = params[i] ? sqlite3_bind_text(statement, index, params[i]->data(),
                                                          static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                                     : sqlite3_bind_null(statement, index);
            if (rc != SQLITE_OK)
                return Failed(statement);
        }
        if (rows)
            rows->clear();
        for (;;) {
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                return Failed(statement);
            // Without rows, the statement is still stepped to completion and its results are
            // dropped.
            if (!rows)
                continue;
            const int columns = sqlite3_column_count(statement);
            SqlRow row;
            row.reserve(static_cast<size_t>(columns));
            for (int col = 0; col < columns; ++col) {
                // NULL becomes nullopt, and every other column is read as text, so integers come
                // back as decimal strings.
                if (sqlite3_column_type(statement, col) == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                    continue;
                }
                const unsigned char* value = sqlite3_column_text(statement, col);
                // Taken after sqlite3_column_text, so the length is that of the text form.
                const int size = sqlite3_column_bytes(statement, col);
                row.emplace_back(std::string(reinterpret_cast<const char*>(value), static_cast<size_t>(size)));
            }
            rows->push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return 1;
    }

    // Takes the write lock at the start. A second writer waits up to kBusyTimeoutMs.
    int BeginWrite() override { return Exec("BEGIN IMMEDIATE"); }
    int LockSchema() override { return 1; }   // BEGIN IMMEDIATE already holds the only write lock
    // A file handle cannot drop, so the connection is usable exactly when Open got a handle.
    int EnsureConnected() override { return m_db != nullptr; }
    const char* Engine() const override { return "sqlite"; }
    std::string Where() const override { return m_path; }
    std::string LastError() const override { return m_error; }

private:
    int Failed(sqlite3_stmt* statement)
    {
        // The message is read before finalizing, so it describes the failed call.
        m_error = sqlite3_errmsg(m_db);
        if (statement)
            sqlite3_finalize(statement);
        return 0;
    }

    std::string m_path;
    sqlite3* m_db = nullptr;
    std::string m_error;
};

} // namespace

std::unique_ptr<CSqlConnection> OpenSqliteConnection(const std::string& path, std::string& error)
{
    auto connection = std::make_unique<CSqliteConnection>(path);
    // A connection that fails at any step in Open is destroyed here, and only the reason is kept.
    if (!connection->Open()) {
        error = connection->LastError();
        return nullptr;
    }
    return connection;
}
