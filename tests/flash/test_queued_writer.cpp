// The dump's queued writer: chunks reach the target in order on the writer's
// thread; after a failed chunk nothing more is written or accepted, and the
// failure names exactly the chunk that failed.
#include "QueuedFileWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Takes chunks only while the gate is open; fails the chunk numbered FailAt
// after taking `PartOfFailed` bytes of it.
class CGatedTarget : public CFlashFileWriter
{
public:
    uint32_t WriteFlashFile(const uint8_t* data, uint32_t count) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bOpen; });
        const uint32_t index = Calls++;
        const uint32_t n = index == FailAt ? std::min(PartOfFailed, count) : count;
        Bytes.insert(Bytes.end(), data, data + n);
        return n;
    }
    void DescribeWriteFailure(FailureRecord& record) const override
    {
        SetFailure(record, FailureKind::DiskFull, "writing", 28, "target");
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_cv.notify_all();
    }

    uint32_t FailAt = 0xFFFFFFFF;
    uint32_t PartOfFailed = 0;
    uint32_t Calls = 0;          // read once the writer has finished
    std::vector<uint8_t> Bytes;  // likewise

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

std::vector<uint8_t> Chunk(uint32_t index, uint32_t size)
{
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(index * 31 + i);
    return bytes;
}

TEST(QueuedFileWriterTest, WritesInOrderAndStopsAtTheFirstFailedChunk)
{
    struct Case
    {
        uint32_t FailAt;        // chunk that fails (0xFFFFFFFF: none)
        uint32_t PartOfFailed;  // bytes of it the target took
    };
    for (const Case c : {Case{0xFFFFFFFF, 0}, Case{0, 0}, Case{2, 1000}, Case{5, 4095}}) {
        SCOPED_TRACE(c.FailAt);
        CGatedTarget target;
        target.FailAt = c.FailAt;
        target.PartOfFailed = c.PartOfFailed;
        CQueuedFileWriter queue;
        ASSERT_EQ(queue.Begin(&target, 4096, 8), 1);
        // Six chunks are accepted at once while the target still waits: the
        // reads go on ahead of the disk.
        std::vector<uint8_t> expected;
        for (uint32_t i = 0; i < 6; ++i) {
            const std::vector<uint8_t> chunk = Chunk(i, 4096);
            ASSERT_EQ(queue.WriteFlashFile(chunk.data(), 4096), 4096u);
            if (i < c.FailAt)
                expected.insert(expected.end(), chunk.begin(), chunk.end());
            else if (i == c.FailAt)
                expected.insert(expected.end(), chunk.begin(), chunk.begin() + c.PartOfFailed);
        }
        target.Open();
        uint32_t before = 77;
        uint32_t length = 77;
        const bool ok = queue.CompleteWrites(&before, &length);
        EXPECT_EQ(ok, c.FailAt == 0xFFFFFFFF);
        if (!ok) {
            EXPECT_EQ(before, c.FailAt * 4096u);
            EXPECT_EQ(length, 4096u);
            FailureRecord record;
            queue.DescribeWriteFailure(record);
            EXPECT_EQ(record.Kind, FailureKind::DiskFull);
        }
        EXPECT_EQ(queue.BytesWritten(), expected.size());
        queue.End();
        // Nothing after the failed chunk reached the target.
        EXPECT_EQ(target.Calls, c.FailAt < 6 ? c.FailAt + 1 : 6u);
        EXPECT_EQ(target.Bytes, expected);
    }
}

TEST(QueuedFileWriterTest, RefusesMoreChunksOnceOneFailedAndWritesAtOnceWhenNotStarted)
{
    CGatedTarget target;
    target.FailAt = 0;
    target.Open();
    CQueuedFileWriter queue;
    ASSERT_EQ(queue.Begin(&target, 16, 2), 1);
    const uint8_t data[16] = {1, 2, 3};
    ASSERT_EQ(queue.WriteFlashFile(data, 16), 16u);
    // The failure is noticed by the writer's thread; the next chunk that waits
    // for it is refused.
    uint32_t taken = 16;
    for (int i = 0; i < 1000 && taken != 0; ++i)
        taken = queue.WriteFlashFile(data, 16);
    EXPECT_EQ(taken, 0u);
    uint32_t before = 9;
    uint32_t length = 9;
    EXPECT_FALSE(queue.CompleteWrites(&before, &length));
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(length, 16u);
    queue.End();
    EXPECT_EQ(target.Calls, 1u);

    // Not started (or ended): each write goes to the target on the caller's thread.
    CGatedTarget direct;
    direct.Open();
    CQueuedFileWriter unstarted;
    EXPECT_EQ(unstarted.Begin(&direct, 0, 8), 0);   // no chunk size: nothing to queue
    EXPECT_EQ(unstarted.WriteFlashFile(data, 16), 16u);
    EXPECT_EQ(direct.Calls, 1u);
    EXPECT_TRUE(unstarted.CompleteWrites(&before, &length));
}

} // namespace
