// A file writer that takes a dump's chunks from the reading thread and writes
// (and flushes) them on a thread of its own, so the disk's time overlaps the
// device's. A few chunks wait at most; all buffers are allocated when the
// writer starts, none per chunk. Chunks reach the file in the order given, each
// one written and flushed before the next; after a failed write nothing more is
// written, so the file holds exactly the chunks before the failed one (and
// whatever part of it the disk took).
#pragma once

#include "DeviceSession.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class CQueuedFileWriter : public CFlashFileWriter
{
public:
    static constexpr uint32_t kDefaultDepth = 8;

    CQueuedFileWriter() = default;
    ~CQueuedFileWriter() override;   // ends the thread after the queued chunks
    CQueuedFileWriter(const CQueuedFileWriter&) = delete;
    CQueuedFileWriter& operator=(const CQueuedFileWriter&) = delete;

    // Starts the writer thread in front of `target` with `depth` buffers of
    // `chunkSize` bytes. 0 when the buffers or the thread cannot be had (or the
    // sizes are 0): writes then go to the target at once, on the caller's thread.
    int Begin(CFlashFileWriter* target, uint32_t chunkSize, uint32_t depth = kDefaultDepth);
    // Waits for the queued chunks, ends the thread and frees the buffers.
    // Harmless when not started.
    void End();
    bool IsQueueing() const { return m_thread.joinable(); }

    // Copies the data into a free buffer (waiting for one) and returns count;
    // 0 once a queued write has failed (nothing more is accepted then until
    // CompleteWrites has reported it).
    uint32_t WriteFlashFile(const uint8_t* data, uint32_t count) override;
    void DescribeWriteFailure(FailureRecord& record) const override;
    bool CompleteWrites(uint32_t* writtenBefore, uint32_t* failedLength) override;

    // Bytes handed to the target and written by it since Begin.
    uint64_t BytesWritten() const;

private:
    void Run();

    struct Chunk
    {
        uint8_t* Data = nullptr;
        uint32_t Count = 0;
        uint32_t Position = 0;   // bytes accepted before it since the last CompleteWrites
    };

    CFlashFileWriter* m_pTarget = nullptr;
    std::unique_ptr<uint8_t[]> m_pBuffers;
    std::unique_ptr<Chunk[]> m_chunks;
    uint32_t m_nDepth = 0;
    uint32_t m_nChunkSize = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_cvQueued;    // a chunk was queued, or the thread must end
    std::condition_variable m_cvWritten;   // a chunk left the queue
    uint32_t m_nFirst = 0;      // the oldest queued chunk
    uint32_t m_nQueued = 0;     // chunks queued, the one being written included
    uint32_t m_nAccepted = 0;   // bytes accepted since the last CompleteWrites
    uint64_t m_nWritten = 0;
    bool m_bFailed = false;
    uint32_t m_nFailedAt = 0;
    uint32_t m_nFailedLength = 0;
    bool m_bEnding = false;
    std::thread m_thread;
};
