// The server with a local spool: no record is lost while the server is
// away, and none is doubled when it comes back (records are keyed by unit id
// and a store keeps the highest revision of each).
#include "UnitStore.h"

namespace {

constexpr auto kSlowAttempt = std::chrono::seconds(1);
constexpr auto kRetryAfterSlowAttempt = std::chrono::seconds(10);

} // namespace

CSpooledUnitStore::CSpooledUnitStore(std::unique_ptr<CUnitStore> server, std::unique_ptr<CUnitStore> spool)
    : m_server(std::move(server)), m_spool(std::move(spool))
{
}

int CSpooledUnitStore::Put(const UnitRecord& record)
{
    const auto now = std::chrono::steady_clock::now();
    std::string why = "the server was not tried again yet: " + m_lastWhy;
    if (now >= m_nextTry) {
        // What waits goes first, so the server sees the records in order.
        if ((Spooled() == 0 || Flush()) && m_server->Put(record)) {
            if (m_spooling && m_notice)
                m_notice("the records are reaching " + m_server->Where() + " again");
            m_spooling = false;
            return 1;
        }
        why = m_lastWhy = m_server->LastError();
        // A server that lets a connection attempt wait (a network that drops
        // packets) is not asked again for every record.
        if (std::chrono::steady_clock::now() - now > kSlowAttempt)
            m_nextTry = std::chrono::steady_clock::now() + kRetryAfterSlowAttempt;
    }
    if (!m_spool->Put(record)) {
        m_error = why + "; the spool cannot take the record either: " + m_spool->LastError();
        return 0;
    }
    if (!m_spooling && m_notice)
        m_notice(why + "; records go to the spool " + m_spool->Where() + " until it answers");
    m_spooling = true;
    return 1;
}

int CSpooledUnitStore::Flush(size_t* delivered)
{
    m_nextTry = std::chrono::steady_clock::time_point();
    if (delivered)
        *delivered = 0;
    UnitQuery everything;
    everything.OldestFirst = true;
    std::vector<UnitRecord> waiting;
    if (!m_spool->Find(everything, waiting)) {
        m_error = m_spool->LastError();
        return 0;
    }
    for (const UnitRecord& record : waiting) {
        // Delivered twice (the answer to a commit lost on the way) is still once.
        if (!m_server->Put(record)) {
            m_error = m_server->LastError();
            return 0;
        }
        if (!m_spool->Remove(record.UnitId, record.Revision)) {
            m_error = m_spool->LastError();
            return 0;
        }
        if (delivered)
            ++*delivered;
    }
    return Spooled() == 0;
}

size_t CSpooledUnitStore::Spooled(std::string* oldest)
{
    UnitQuery everything;
    everything.OldestFirst = true;
    std::vector<UnitRecord> waiting;
    if (!m_spool->Find(everything, waiting))
        return 0;
    if (oldest)
        *oldest = waiting.empty() ? std::string() : waiting.front().Started;
    return waiting.size();
}

int CSpooledUnitStore::Find(const UnitQuery& query, std::vector<UnitRecord>& records)
{
    if (!m_server->Find(query, records)) {
        m_error = m_server->LastError();
        return 0;
    }
    return 1;
}

int CSpooledUnitStore::Remove(const std::string& unitId, int revision)
{
    if (!m_server->Remove(unitId, revision)) {
        m_error = m_server->LastError();
        return 0;
    }
    return 1;
}
