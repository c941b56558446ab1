// Comparing what the flash holds with what it should hold, chunk by chunk as
// the device answers, without stopping at the first difference: every
// differing range is counted (coalesced), the first ones are kept.
#pragma once

#include "DeviceSession.h"

#include <cstdint>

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
    explicit CExpectedFile(int fd) : m_fd(fd) {}
    bool Read(uint32_t address, uint8_t* to, uint32_t count) override;

private:
    int m_fd;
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
