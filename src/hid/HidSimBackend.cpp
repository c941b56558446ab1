/*
 * Serves simulated HID nodes through the backend seam. Nodes sit in a mutex-guarded list of shared
 * pointers and are addressed as "sim:N" by list index. Each connection forwards requests to its
 * node after checking that the node is still present. Hotplug runs on a change counter:
 * NotifyChange bumps it, and each monitor compares it with the count it last saw.
 */
#include "HidSimBackend.h"

#include <chrono>

#include <cerrno>
#include <string>

namespace {

class CSimConnection : public CHidConnection
{
public:
    explicit CSimConnection(std::shared_ptr<CHidSimNode> node) : m_node(std::move(node)) {}
    // Gives the node back only if this connection took it, so a connection that never locked, or
    // whose Lock failed, cannot release another connection's hold.
    ~CSimConnection() override
    {
        if (m_bLocked)
            m_node->Unlock();
    }

    // Asks the node only while not yet locked, so a repeated Lock returns true without calling the
    // node again.
    bool Lock(int& error) override
    {
        if (!m_bLocked)
            m_bLocked = m_node->Lock(error);
        return m_bLocked;
    }

    bool GetAttributes(HidAttributes& attributes) override
    {
        if (!m_node->Present())
            return false;
        attributes = m_node->Attributes();
        return true;
    }
    bool GetReportDescriptor(std::vector<uint8_t>& descriptor) override
    {
        if (!m_node->Present())
            return false;
        descriptor = m_node->ReportDescriptor();
        return true;
    }
    // Errors come in this order: an absent node gives ENODEV, an empty report gives EMSGSIZE, and
    // a refused report gives the node's own reason. A node that vanished during the call gives
    // ENODEV again.
    bool SetOutputReport(const uint8_t* report, uint32_t length, int& error) override
    {
        error = 0;
        if (!m_node->Present())
            error = ENODEV;
        else if (length == 0)
            error = EMSGSIZE;
        else if (!m_node->HandleOutputReport(report, length))
            error = m_node->Present() ? m_node->LastRequestError() : ENODEV;
        return error == 0;
    }
    // Same checks as output, but bufferSize, not lengthArgument, decides EMSGSIZE; lengthArgument
    // reaches the node untouched. received is cleared first so a failure reports zero bytes.
    bool GetInputReport(uint8_t* buffer, uint32_t lengthArgument, uint32_t bufferSize,
                        uint32_t& received, int& error) override
    {
        received = 0;
        error = 0;
        if (!m_node->Present())
            error = ENODEV;
        else if (bufferSize == 0)
            error = EMSGSIZE;
        else if (!m_node->HandleInputRequest(buffer, lengthArgument, bufferSize, received))
            error = m_node->Present() ? m_node->LastRequestError() : ENODEV;
        if (error)
            return false;
        // Clamps the node's count so callers never read past the buffer: a node claiming 70 bytes
        // into a 64-byte buffer yields 64.
        if (received > bufferSize)
            received = bufferSize;
        return true;
    }

private:
    std::shared_ptr<CHidSimNode> m_node;
    bool m_bLocked = false;
};

// Accepts "sim:" followed by 1 to 8 decimal digits; the 12-character cap keeps the index below
// 100000000. Leading zeros pass, so "sim:007" gives index 7.
bool ParseSimPath(const std::string& path, size_t& index)
{
    if (path.rfind("sim:", 0) != 0 || path.size() == 4 || path.size() > 12)
        return false;
    index = 0;
    for (size_t i = 4; i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9')
            return false;
        index = index * 10 + static_cast<size_t>(path[i] - '0');
    }
    return true;
}

} // namespace

void CHidSimBackend::AddNode(std::shared_ptr<CHidSimNode> node)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodes.push_back(std::move(node));
}

size_t CHidSimBackend::NodeCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nodes.size();
}

std::shared_ptr<CHidSimNode> CHidSimBackend::Node(size_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_nodes.size() ? m_nodes[index] : nullptr;
}

bool CHidSimBackend::Enumerate(std::vector<HidNodeInfo>& nodes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    nodes.clear();
    // Absent nodes are skipped but keep their index, so paths stay stable: with node 1 unplugged
    // the list holds sim:0 and sim:2.
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        if (!m_nodes[i]->Present())
            continue;
        HidNodeInfo info;
        info.Path = "sim:" + std::to_string(i);
        info.HasAttributes = true;
        info.Attributes = m_nodes[i]->Attributes();
        info.Descriptor = m_nodes[i]->ReportDescriptor();
        info.Port = m_nodes[i]->Port();
        info.Serial = m_nodes[i]->Serial();
        nodes.push_back(std::move(info));
    }
    return true;
}

std::unique_ptr<CHidConnection> CHidSimBackend::Open(const std::string& path, HidOpenError& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t index = 0;
    // Absence is checked before the deny list, so a denied node that is unplugged reports
    // NotFound.
    if (!ParseSimPath(path, index) || index >= m_nodes.size() || !m_nodes[index]->Present()) {
        error = HidOpenError::NotFound;
        return nullptr;
    }
    if (m_deniedNodes.count(index)) {
        error = HidOpenError::PermissionDenied;
        return nullptr;
    }
    error = HidOpenError::None;
    return std::make_unique<CSimConnection>(m_nodes[index]);
}

void CHidSimBackend::DenyOpen(size_t index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deniedNodes.insert(index);
}

class CHidSimBackend::CMonitor : public CHidHotplugMonitor
{
public:
    // Starts from the current count, so changes made before the monitor existed never wake it. The
    // backend must outlive the monitor, which holds only a reference.
    explicit CMonitor(CHidSimBackend& backend) : m_backend(backend)
    {
        std::lock_guard<std::mutex> lock(m_backend.m_mutex);
        m_nSeen = m_backend.m_nChanges;
    }

    // A timeout of zero or less only checks. The predicate covers spurious wakeups and a
    // NotifyChange made before the wait. Catching up to the latest count folds several changes
    // into one true.
    bool WaitForChange(int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(m_backend.m_mutex);
        m_backend.m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                                     [this] { return m_backend.m_nChanges != m_nSeen; });
        const bool changed = m_backend.m_nChanges != m_nSeen;
        m_nSeen = m_backend.m_nChanges;
        return changed;
    }

private:
    CHidSimBackend& m_backend;
    uint64_t m_nSeen = 0;
};

// Counting under the lock means a waiter cannot test the predicate between the increment and the
// notify.
void CHidSimBackend::NotifyChange()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nChanges;
    }
    m_changed.notify_all();
}

std::unique_ptr<CHidHotplugMonitor> CHidSimBackend::CreateHotplugMonitor()
{
    return std::make_unique<CMonitor>(*this);
}
