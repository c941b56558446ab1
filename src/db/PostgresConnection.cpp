// PostgreSQL through libpq: the shared history of a line's stations. The
// connection string is handed to libpq as it is (a URL, key=value settings
// or a service name); the password comes from libpq's own means.
#include "SqlEngines.h"

#include <libpq-fe.h>

namespace {

// Server notices are dropped rather than printed to stderr.
void IgnoreNotice(void*, const char*) {}

class CPostgresConnection : public CSqlConnection
{
public:
    explicit CPostgresConnection(std::string connInfo) : m_connInfo(std::move(connInfo)) {}
    ~CPostgresConnection() override
    {
        if (m_conn)
            PQfinish(m_conn);
    }

    // False only when libpq cannot even start (out of memory).
    int Open()
    {
        // Settings before "dbname" give way to what the connection string says.
        const char* const keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
        const char* const values[] = {"5", "pellaro", m_connInfo.c_str(), nullptr};
        // expand_dbname = 1 makes libpq read the dbname value as a full connection string; the
        // timeout is 5 seconds.
        m_conn = PQconnectdbParams(keys, values, 1);
        if (!m_conn) {
            m_error = "out of memory";
            return 0;
        }
        PQsetNoticeProcessor(m_conn, IgnoreNotice, nullptr);
        // A failed connection still returns 1; the message is kept and surfaces when Exec reports
        // "not connected".
        if (PQstatus(m_conn) != CONNECTION_OK)
            m_error = ErrorText();
        return 1;
    }

    using CSqlConnection::Exec;
    int Exec(const char* sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows) override
    {
        if (PQstatus(m_conn) != CONNECTION_OK) {
            m_error = "not connected: " + m_error;
            return 0;
        }
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const SqlValue& p : params)
            values.push_back(p ? p->c_str() : nullptr);
        // Parameter types are left for the server to infer, and both parameters and results use
        // text format.
        PGresult* result = PQexecParams(m_conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                        nullptr, nullptr, 0);
        // A null result is treated as a fatal error, and its message comes from the connection.
        const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            m_error = ErrorText();
            PQclear(result);
            return 0;
        }
        if (rows) {
            rows->clear();
            const int count = PQntuples(result);
            const int columns = PQnfields(result);
            for (int r = 0; r < count; ++r) {
                SqlRow row;
                row.reserve(static_cast<size_t>(columns));
                for (int col = 0; col < columns; ++col) {
                    if (PQgetisnull(result, r, col))
                        row.emplace_back(std::nullopt);
                    else
                        row.emplace_back(std::string(PQgetvalue(result, r, col),
                                                     static_cast<size_t>(PQgetlength(result, r, col))));
                }
                rows->push_back(std::move(row));
            }
        }
        PQclear(result);
        return 1;
    }

    int BeginWrite() override { return Exec("BEGIN"); }
    // A transaction-scoped advisory lock: every connection that takes this key waits for the
    // others until their transaction ends.
    int LockSchema() override { return Exec("SELECT pg_advisory_xact_lock(72616)", {}, nullptr); }

    int EnsureConnected() override
    {
        if (PQstatus(m_conn) == CONNECTION_OK)
            return 1;
        // PQreset reconnects with the same parameters; the notice processor is set again after a
        // successful reset.
        PQreset(m_conn);
        if (PQstatus(m_conn) != CONNECTION_OK) {
            m_error = ErrorText();
            return 0;
        }
        PQsetNoticeProcessor(m_conn, IgnoreNotice, nullptr);
        return 1;
    }

    const char* Engine() const override { return "postgresql"; }
    // Shown with any password masked, as are all errors built by ErrorText.
    std::string Where() const override { return MaskDbPassword(m_connInfo); }
    std::string LastError() const override { return m_error; }

private:
    // libpq's message in one line, any password in it masked.
    std::string ErrorText() const
    {
        const std::string message = m_conn ? PQerrorMessage(m_conn) : "no connection";
        std::string text;
        for (char ch : message) {
            if (ch == '\n' || ch == '\r' || ch == '\t')
                ch = ' ';
            // Newlines, carriage returns and tabs become spaces, runs of spaces collapse to one,
            // and leading and trailing spaces are removed.
            if (ch != ' ' || (!text.empty() && text.back() != ' '))
                text += ch;
        }
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return MaskDbPassword(text);
    }

    std::string m_connInfo;
    PGconn* m_conn = nullptr;
    std::string m_error;
};

} // namespace

std::unique_ptr<CSqlConnection> OpenPostgresConnection(const std::string& connInfo, std::string& error)
{
    char* problem = nullptr;
    // The string is parsed before connecting only to reject malformed input early; the parsed
    // options are freed unused.
    PQconninfoOption* options = PQconninfoParse(connInfo.c_str(), &problem);
    if (!options) {
        error = problem ? MaskDbPassword(problem) : "cannot read the connection string";
        PQfreemem(problem);
        return nullptr;
    }
    PQconninfoFree(options);
    auto connection = std::make_unique<CPostgresConnection>(connInfo);
    if (!connection->Open()) {
        error = connection->LastError();
        return nullptr;
    }
    return connection;
}

std::unique_ptr<CUnitStore> OpenPostgresUnitStore(const std::string& connInfo, bool allowOffline, std::string& error)
{
    std::unique_ptr<CSqlConnection> connection = OpenPostgresConnection(connInfo, error);
    if (!connection)
        return nullptr;
    // allowOffline is passed on to the SQL store, which decides how to treat a connection that is
    // not up.
    return MakeSqlUnitStore(std::move(connection), allowOffline, error);
}
