// Comparing what the flash holds with what it should hold, chunk by chunk as
// the device answers, without stopping at the first difference: every
// differing range is counted (coalesced), the first ones are kept.
#pragma once

#include "DeviceSession.h"

#include <cstdint>
#include <cstring>

struct FlashDifference
{
    uint32_t Start;   // flash address of the first differing byte
    uint32_t End;     // one past the last
};

struct FlashCompareResult
{
    static constexpr uint32_t kKeptRanges = 16;
    uint32_t RangeCount = 0;                // differing ranges, all of them
    FlashDifference Ranges[kKeptRanges] = {};   // the first kKeptRanges of them
    uint64_t DifferingBytes = 0;
    uint32_t Compared = 0;                  // bytes compared so far
    // Chunks that differed on one read and were equal when read again (a read
    // damaged on its way), or whose first read into the expected file was the
    // damaged one and was put right.
    uint32_t DamagedReads = 0;

    // For each kept range: a digest of the whole chunk its first differing
    // byte came in, as that read gave it (to tell whether a read again
    // differs the same way), and that chunk's address.
    uint64_t FirstChunkDigest[kKeptRanges] = {};
    uint32_t FirstChunkAddress[kKeptRanges] = {};

    bool Equal() const { return RangeCount == 0; }
    // Adds differing bytes [start, end); a range that touches the last one joins it.
    void Add(uint32_t start, uint32_t end);

private:
    FlashDifference m_last = {0, 0};
};

// Where the expected bytes come from: an image in memory or a file.
class CExpectedBytes
{
public:
    virtual ~CExpectedBytes() = default;
    // Reads `count` bytes of flash address `address` into `to`; false when it cannot.
    virtual bool Read(uint32_t address, uint8_t* to, uint32_t count) = 0;
    // Replaces expected bytes that a later read showed to be damaged (a dump's
    // first read); false where the expected bytes are the reference (an image).
    virtual bool Replace(uint32_t /*address*/, const uint8_t* /*from*/, uint32_t /*count*/)
    {
        return false;
    }
};

class CExpectedMemory : public CExpectedBytes
{
public:
    // `data` holds flash addresses `base` to base + length.
    CExpectedMemory(const uint8_t* data, uint32_t base, uint32_t length)
        : m_pData(data), m_nBase(base), m_nLength(length)
    {
    }
    bool Read(uint32_t address, uint8_t* to, uint32_t count) override;

private:
    const uint8_t* m_pData;
    uint32_t m_nBase;
    uint32_t m_nLength;
};

// A file whose offset n holds flash address n (a dump).
class CExpectedFile : public CExpectedBytes
{
public:
    // `writable`: opened for writing too, so Replace can put a damaged chunk right.
    explicit CExpectedFile(int fd, bool writable = false) : m_fd(fd), m_bWritable(writable) {}
    bool Read(uint32_t address, uint8_t* to, uint32_t count) override;
    bool Replace(uint32_t address, const uint8_t* from, uint32_t count) override;
    uint32_t Replaced() const { return m_nReplaced; }

private:
    int m_fd;
    bool m_bWritable;
    uint32_t m_nReplaced = 0;
};

// Takes the chunks of a flash read (as a dump writes them to its file) and
// compares each with the expected bytes of its address.
class CFlashCompareSink : public CFlashFileWriter
{
public:
    // `scratch` holds one chunk of expected bytes (the device's largest chunk).
    CFlashCompareSink(CExpectedBytes& expected, uint32_t address, uint8_t* scratch,
                      uint32_t scratchSize, FlashCompareResult& result);
    uint32_t WriteFlashFile(const uint8_t* data, uint32_t count) override;
    void DescribeWriteFailure(FailureRecord& record) const override;

private:
    CExpectedBytes& m_expected;
    uint32_t m_nAddress;
    uint8_t* m_pScratch;
    uint32_t m_nScratchSize;
    FlashCompareResult& m_result;
    int m_nError = 0;
};

// Takes the chunks of one flash read into memory.
class CFlashCaptureSink : public CFlashFileWriter
{
public:
    CFlashCaptureSink(uint8_t* to, uint32_t room) : m_pTo(to), m_nRoom(room) {}
    uint32_t WriteFlashFile(const uint8_t* data, uint32_t count) override;
    uint32_t Captured() const { return m_nAt; }

private:
    uint8_t* m_pTo;
    uint32_t m_nRoom;
    uint32_t m_nAt = 0;
};

// What reading a chunk again showed, after a read found it different from
// what it should hold.
enum class ReadAgainVerdict : uint8_t
{
    Equal,        // equal on a read again: the first read was damaged on its way
    Persists,     // different on every read, the same way: the flash differs
    Unstable,     // different each time: the link or the device is not sound
    ReadFailed,   // a read again failed (its failure record tells why)
};

constexpr int kReadAgainTimes = 2;

// A digest of a chunk's bytes (FNV-1a, 64 bits): enough to tell two reads apart.
uint64_t ChunkDigest(const uint8_t* data, uint32_t length);

// How the first read of a differing chunk is known: its bytes, its digest, or not at all.
struct FirstRead
{
    const uint8_t* Bytes = nullptr;
    bool HasDigest = false;
    uint64_t Digest = 0;

    // 1 when `bytes` read as the first read did, 0 when not, -1 when unknown.
    int Same(const uint8_t* bytes, uint32_t length) const
    {
        if (Bytes)
            return std::memcmp(bytes, Bytes, length) == 0 ? 1 : 0;
        if (HasDigest)
            return ChunkDigest(bytes, length) == Digest ? 1 : 0;
        return -1;
    }
};

// Reads a differing chunk of `length` bytes up to kReadAgainTimes more times
// with `read` (fills its argument, false when the read fails). Equal on a
// read again: the first read was damaged. Otherwise two of the reads that
// agree (the first included, where it is known) mean the flash holds what
// they read; reads that all disagree mean the link is not sound. `a` and `b`
// take `length` bytes each.
template <class ReadChunk>
ReadAgainVerdict ReadAgain(ReadChunk&& read, const uint8_t* expected, uint32_t length,
                           const FirstRead& first, uint8_t* a, uint8_t* b)
{
    if (!read(a))
        return ReadAgainVerdict::ReadFailed;
    if (std::memcmp(a, expected, length) == 0)
        return ReadAgainVerdict::Equal;
    if (!read(b))
        return ReadAgainVerdict::ReadFailed;
    if (std::memcmp(b, expected, length) == 0)
        return ReadAgainVerdict::Equal;
    const bool agree = std::memcmp(a, b, length) == 0 || first.Same(a, length) == 1 ||
                       first.Same(b, length) == 1;
    return agree ? ReadAgainVerdict::Persists : ReadAgainVerdict::Unstable;
}
