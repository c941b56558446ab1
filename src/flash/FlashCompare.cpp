/*
 * Implements the pieces of a flash compare. FlashCompareResult::Add coalesces differing ranges.
 * The expected-byte sources read from a memory image or from a dump's file descriptor, and the
 * file can also take corrected chunks. CFlashCompareSink checks each read chunk against the
 * expected bytes byte by byte, while CFlashCaptureSink keeps one read in memory for a read again.
 * ChunkDigest fingerprints a chunk so a later read can be matched without keeping its bytes.
 */
#include "FlashCompare.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

// Ranges arrive in rising order from the sink. Example: after [0x100,0x104), adding [0x104,0x110)
// has start ≤ last End, so the last range becomes [0x100,0x110) and RangeCount stays 1. m_last
// tracks the latest range even after Ranges is full, so counting and joining go on past
// kKeptRanges.
void FlashCompareResult::Add(uint32_t start, uint32_t end)
{
    DifferingBytes += end - start;
    if (RangeCount > 0 && start <= m_last.End) {
        // Joins the last range.
        if (end > m_last.End)
            m_last.End = end;
        if (RangeCount <= kKeptRanges)
            Ranges[RangeCount - 1] = m_last;
        return;
    }
    m_last = {start, end};
    if (RangeCount < kKeptRanges)
        Ranges[RangeCount] = m_last;
    ++RangeCount;
}

bool CExpectedMemory::Read(uint32_t address, uint8_t* to, uint32_t count)
{
    // The test is written as offsets from m_nBase so that address + count cannot overflow. A read
    // reaching past the image's end is refused rather than shortened.
    if (address < m_nBase || address - m_nBase > m_nLength || count > m_nLength - (address - m_nBase))
        return false;
    std::memcpy(to, m_pData + (address - m_nBase), count);
    return true;
}

bool CExpectedFile::Read(uint32_t address, uint8_t* to, uint32_t count)
{
    uint32_t done = 0;
    while (done < count) {
        // pread leaves the descriptor's offset untouched and may return fewer bytes than asked, so
        // the loop continues from where it stopped.
        const ssize_t n = ::pread(m_fd, to + done, count - done, static_cast<off_t>(address) + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;   // an error, or the file ends early
        done += static_cast<uint32_t>(n);
    }
    return true;
}

CFlashCompareSink::CFlashCompareSink(CExpectedBytes& expected, uint32_t address, uint8_t* scratch,
                                     uint32_t scratchSize, FlashCompareResult& result)
    : m_expected(expected), m_nAddress(address), m_pScratch(scratch), m_nScratchSize(scratchSize),
      m_result(result)
{
}

uint32_t CFlashCompareSink::WriteFlashFile(const uint8_t* data, uint32_t count)
{
    if (!data || count > m_nScratchSize) {
        m_nError = EMSGSIZE;
        return 0;
    }
    errno = 0;
    if (!m_expected.Read(m_nAddress, m_pScratch, count)) {
        // errno is cleared first, so a source that fails without setting it still reports EIO
        // through DescribeWriteFailure.
        m_nError = errno ? errno : EIO;
        return 0;
    }
    uint32_t i = 0;
    bool digested = false;
    while (i < count) {
        if (data[i] == m_pScratch[i]) {
            ++i;
            continue;
        }
        const uint32_t start = i;
        while (i < count && data[i] != m_pScratch[i])
            ++i;
        const uint32_t before = m_result.RangeCount;
        m_result.Add(m_nAddress + start, m_nAddress + i);
        // A new kept range remembers how its chunk read.
        if (m_result.RangeCount != before && before < FlashCompareResult::kKeptRanges && !digested) {
            m_result.FirstChunkDigest[before] = ChunkDigest(data, count);
            m_result.FirstChunkAddress[before] = m_nAddress;
            digested = true;
        }
    }
    m_nAddress += count;
    m_result.Compared += count;
    return count;
}

void CFlashCompareSink::DescribeWriteFailure(FailureRecord& record) const
{
    SetFailure(record, FailureKind::File, "reading", m_nError ? m_nError : EIO,
               "the bytes to compare with");
}

bool CExpectedFile::Replace(uint32_t address, const uint8_t* from, uint32_t count)
{
    if (!m_bWritable)
        return false;
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(m_fd, from + done, count - done, static_cast<off_t>(address) + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<uint32_t>(n);
    }
    ++m_nReplaced;
    return true;
}

uint32_t CFlashCaptureSink::WriteFlashFile(const uint8_t* data, uint32_t count)
{
    if (!data || count > m_nRoom - m_nAt)
        return 0;
    std::memcpy(m_pTo + m_nAt, data, count);
    m_nAt += count;
    return count;
}

uint64_t ChunkDigest(const uint8_t* data, uint32_t length)
{
    uint64_t digest = 1469598103934665603ull;
    for (uint32_t i = 0; i < length; ++i) {
        digest ^= data[i];
        digest *= 1099511628211ull;
    }
    return digest;
}
