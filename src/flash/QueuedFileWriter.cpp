/*
 * Puts a bounded ring of fixed-size chunk buffers between the caller and a target writer, with one
 * worker thread draining it. WriteFlashFile copies data into the slot after the queued ones and
 * signals m_cvQueued; Run takes the oldest chunk, writes it outside the lock, then frees the slot
 * and signals m_cvWritten. Without a successful Begin, calls go straight to the target.
 * CompleteWrites waits for an empty queue, reports the first failed chunk and resets the failure
 * and position counters.
 */
#include "QueuedFileWriter.h"

#include <cstring>
#include <new>
#include <system_error>

CQueuedFileWriter::~CQueuedFileWriter()
{
    End();
}

int CQueuedFileWriter::Begin(CFlashFileWriter* target, uint32_t chunkSize, uint32_t depth)
{
    // Joins any earlier thread before its buffers are replaced.
    End();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pTarget = target;
    m_nFirst = m_nQueued = m_nAccepted = 0;
    m_nWritten = 0;
    m_bFailed = false;
    m_nFailedAt = m_nFailedLength = 0;
    m_bEnding = false;
    if (!target || chunkSize == 0 || depth == 0)
        return 0;
    // The product is taken in size_t, so chunkSize times depth cannot wrap at 32 bits.
    m_pBuffers.reset(new (std::nothrow) uint8_t[static_cast<size_t>(chunkSize) * depth]);
    m_chunks.reset(new (std::nothrow) Chunk[depth]);
    if (!m_pBuffers || !m_chunks) {
        m_pBuffers.reset();
        m_chunks.reset();
        return 0;
    }
    for (uint32_t i = 0; i < depth; ++i)
        m_chunks[i].Data = m_pBuffers.get() + static_cast<size_t>(i) * chunkSize;
    m_nChunkSize = chunkSize;
    m_nDepth = depth;
    try {
        // Started only after the sizes and buffers are set, since Run reads them at once.
        m_thread = std::thread(&CQueuedFileWriter::Run, this);
    } catch (const std::system_error&) {
        m_pBuffers.reset();
        m_chunks.reset();
        m_nDepth = m_nChunkSize = 0;
        return 0;
    }
    return 1;
}

void CQueuedFileWriter::End()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bEnding = true;
        }
        m_cvQueued.notify_all();
        // Run drains every queued chunk before returning, because it only stops when m_nQueued is
        // 0.
        m_thread.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pBuffers.reset();
    m_chunks.reset();
    m_nDepth = m_nChunkSize = 0;
    m_nFirst = m_nQueued = 0;
}

uint32_t CQueuedFileWriter::WriteFlashFile(const uint8_t* data, uint32_t count)
{
    if (!IsQueueing())
        return m_pTarget ? m_pTarget->WriteFlashFile(data, count) : 0;
    if (!data)
        return 0;
    uint32_t taken = 0;
    while (taken < count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cvWritten.wait(lock, [this] { return m_nQueued < m_nDepth || m_bFailed; });
        if (m_bFailed)
            return 0;
        const uint32_t piece = count - taken < m_nChunkSize ? count - taken : m_nChunkSize;
        // The slot after the queued ones; with depth 8, m_nFirst 6 and m_nQueued 3 it is slot 1.
        Chunk& chunk = m_chunks[(m_nFirst + m_nQueued) % m_nDepth];
        std::memcpy(chunk.Data, data + taken, piece);
        chunk.Count = piece;
        chunk.Position = m_nAccepted;
        m_nAccepted += piece;
        ++m_nQueued;
        taken += piece;
        lock.unlock();
        m_cvQueued.notify_one();
    }
    return count;
}

void CQueuedFileWriter::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cvQueued.wait(lock, [this] { return m_nQueued > 0 || m_bEnding; });
        if (m_nQueued == 0)
            return;   // ending, nothing left
        // The slot still counts as queued while it is written, so WriteFlashFile cannot overwrite
        // its buffer meanwhile.
        const Chunk chunk = m_chunks[m_nFirst];
        const bool skip = m_bFailed;   // nothing is written after a failed chunk
        lock.unlock();
        // Written without the lock, so the caller can queue the next chunks during the disk write.
        const uint32_t written = skip ? 0 : m_pTarget->WriteFlashFile(chunk.Data, chunk.Count);
        lock.lock();
        if (!skip) {
            m_nWritten += written;
            if (written < chunk.Count) {
                m_bFailed = true;
                m_nFailedAt = chunk.Position;
                m_nFailedLength = chunk.Count;
            }
        }
        m_nFirst = (m_nFirst + 1) % m_nDepth;
        --m_nQueued;
        m_cvWritten.notify_all();
    }
}

void CQueuedFileWriter::DescribeWriteFailure(FailureRecord& record) const
{
    if (m_pTarget)
        m_pTarget->DescribeWriteFailure(record);
    else
        CFlashFileWriter::DescribeWriteFailure(record);
}

bool CQueuedFileWriter::CompleteWrites(uint32_t* writtenBefore, uint32_t* failedLength)
{
    if (!IsQueueing())
        return m_pTarget ? m_pTarget->CompleteWrites(writtenBefore, failedLength) : true;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waits until the worker has taken the last chunk off the queue, written or skipped.
    m_cvWritten.wait(lock, [this] { return m_nQueued == 0; });
    const bool ok = !m_bFailed;
    if (!ok) {
        *writtenBefore = m_nFailedAt;
        *failedLength = m_nFailedLength;
    }
    m_bFailed = false;
    m_nAccepted = 0;
    return ok;
}

uint64_t CQueuedFileWriter::BytesWritten() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nWritten;
}
