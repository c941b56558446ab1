// The little the unit store needs from a database engine: statements with
// parameters ($1, $2, ... in the text; values always bound, never pasted
// into it), rows of text back, and transactions.
#pragma once

#include <optional>
#include <string>
#include <vector>

using SqlValue = std::optional<std::string>;   // nullopt: NULL
using SqlRow = std::vector<SqlValue>;

class CSqlConnection
{
public:
    virtual ~CSqlConnection() = default;
    // Runs one statement; the rows it returns go to `rows` when given.
    // Non-zero on success.
    virtual int Exec(const char* sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows) = 0;
    // Starts a transaction that writes (SQLite takes the write lock at once,
    // so two writers never deadlock on an upgrade).
    virtual int BeginWrite() = 0;
    // Serialises schema changes between processes sharing the database.
    virtual int LockSchema() = 0;
    // Connects again when the connection was lost (a server). Non-zero when usable.
    virtual int EnsureConnected() = 0;
    virtual const char* Engine() const = 0;
    virtual std::string Where() const = 0;
    virtual std::string LastError() const = 0;

    int Exec(const char* sql) { return Exec(sql, {}, nullptr); }
};
