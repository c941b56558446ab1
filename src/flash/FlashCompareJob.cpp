// Reads that compare: a differing chunk read again before it counts, the
// announced reads into any sink, and verify.
#include "FlashProgrammer.h"

#include "Diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kAreaFirmware = 0;
// Size of the refusal text that Verify writes with snprintf; longer messages are cut to fit.
constexpr int kMessageSize = 256;

// How the failure details name the areas.
const char* const kAreaNames[FLASH_AREA_COUNT] = {"Firmware area", "Private area",
                                                  "Customized area"};

} // namespace

// Makes sure m_pReadAgain holds three chunk-sized slots. The first two receive the reads again;
// the third keeps either the chunk as first read (CompareBurst) or the expected bytes
// (SettleDifferences). The slot size is the larger of the session's chunk size and
// FLAG_BLOCK_LENGTH, and a longer request is refused. The buffer only grows, and a failed nothrow
// allocation leaves the size at 0 and returns false.
bool CFlashProgrammer::ReadAgainRoom(uint32_t length)
{
    const uint32_t chunk = std::max(m_session.FlashChunkSize(), FLAG_BLOCK_LENGTH);
    if (length > chunk)
        return false;
    if (!m_pReadAgain || m_nReadAgainSize < chunk) {
        m_pReadAgain.reset(new (std::nothrow) uint8_t[3 * static_cast<size_t>(chunk)]);
        m_nReadAgainSize = m_pReadAgain ? chunk : 0;
    }
    return m_pReadAgain != nullptr;
}

ReadAgainVerdict CFlashProgrammer::ReadChunkAgain(uint8_t mode, uint32_t address, uint32_t length,
                                                  const uint8_t* expected, const FirstRead& first)
{
    if (!ReadAgainRoom(length)) {
        RecordFailure(FailureKind::Refused, "read again", ENOMEM, "no room to read a chunk again");
        return ReadAgainVerdict::ReadFailed;
    }
    uint8_t* a = m_pReadAgain.get();
    uint8_t* b = a + m_nReadAgainSize;
    // Each read again is an announced read of its own, of the chunk alone.
    const auto read = [&](uint8_t* to) {
        CFlashCaptureSink sink(to, length);
        return ReadFlash(mode, address, length, sink) != 0;
    };
    const ReadAgainVerdict verdict = ReadAgain(read, expected, length, first, a, b);
    DebugOutputF("FlashRead -- data(0x%08x~0x%08x) read again: %s\n", address, address + length,
                 verdict == ReadAgainVerdict::Equal      ? "equal"
                 : verdict == ReadAgainVerdict::Persists ? "differs the same way"
                 : verdict == ReadAgainVerdict::Unstable ? "differs each time"
                                                         : "the read failed");
    return verdict;
}

// Compares the image with the flash through the device's compare burst, from address for length
// bytes. When the device reports a differing chunk inside the remaining span, the chunk is read
// twice more. If a read again matches the image, the first read counts in damagedReads and the
// burst is announced again right after the chunk. Any other outcome returns 0 with failure
// describing it. A failure that is not a well-formed Differs range inside [at, end) is passed on
// as it is.
int CFlashProgrammer::CompareBurst(uint8_t mode, uint32_t address, uint32_t length,
                                   uint32_t& damagedReads, FailureRecord& failure)
{
    // The hold covers the whole loop, reads again included.
    CDeviceHold hold = m_session.HoldDevice();
    const uint32_t end = address + length;
    uint32_t at = address;
    while (at < end) {
        // By the burst's convention the image offset is the flash address.
        if (!Announce(mode, at, end - at)) {
            failure = m_session.LastFailure();
            return 0;
        }
        uint32_t done = 0;
        if (m_session.BurstFlashTransfer(BURST_COMPARE, end - at, Image(), at, &done) == 0)
            return 1;
        failure = m_session.LastFailure();
        if (failure.Kind != FailureKind::Differs || !failure.HasRange ||
            failure.RangeStart < at || failure.RangeEnd > end || failure.RangeEnd <= failure.RangeStart)
            return 0;
        const uint32_t chunkStart = failure.RangeStart;
        const uint32_t chunkLength = failure.RangeEnd - failure.RangeStart;
        if (!ReadAgainRoom(chunkLength)) {
            RecordFailure(FailureKind::Refused, "read again", ENOMEM, "no room to read a chunk again");
            failure = LastFailure();
            return 0;
        }
        // The compare left the chunk as it read it in the data buffer.
        uint8_t* first = m_pReadAgain.get() + 2 * static_cast<size_t>(m_nReadAgainSize);
        // The first read is copied into the third slot before reading again, so the verdict can
        // tell whether a later read agrees with it.
        std::memcpy(first, m_session.m_pReportBuf0.get(), chunkLength);
        switch (ReadChunkAgain(mode, chunkStart, chunkLength, Image() + chunkStart, FirstRead{first})) {
        case ReadAgainVerdict::Equal:
            ++damagedReads;
            at = chunkStart + chunkLength;   // the compare goes on after the chunk
            break;
        case ReadAgainVerdict::Persists:
            // The failure from the compare stays in place, naming the chunk that differs.
            return 0;
        case ReadAgainVerdict::Unstable:
            SetFailure(failure, FailureKind::UnstableRead, "compare");
            failure.HasRange = true;
            failure.RangeStart = chunkStart;
            failure.RangeEnd = chunkStart + chunkLength;
            return 0;
        case ReadAgainVerdict::ReadFailed:
            failure = LastFailure();
            return 0;
        }
    }
    return 1;
}

// Reads each kept differing range again, chunk by chunk along the device's chunk grid. A range is
// dropped when every chunk in it proves to be a damaged read: either a read again equals the
// expected bytes, or three reads agree and a writable dump takes the new bytes. The first range
// whose flash truly differs ends the reading again, and it and all later ranges stay. Returns 1
// with result rebuilt from the ranges left, or 0 when a read or the expected bytes fail.
int CFlashProgrammer::SettleDifferences(uint8_t mode, uint32_t address, uint32_t length,
                                        CExpectedBytes& expected, FlashCompareResult& result)
{
    // Only every range known can be settled; a difference that persists
    // settles the verdict, so the reading again stops there.
    if (result.Equal() || result.RangeCount > FlashCompareResult::kKeptRanges)
        return 1;
    const uint32_t chunk = m_session.FlashChunkSize();
    // Without a chunk size or read-again room, the result is left as the compare found it and 1 is
    // still returned.
    if (chunk == 0 || !ReadAgainRoom(chunk))
        return 1;
    uint8_t* expectedBytes = m_pReadAgain.get() + 2 * static_cast<size_t>(m_nReadAgainSize);
    bool settled[FlashCompareResult::kKeptRanges] = {};
    bool decided = false;
    const uint32_t end = address + length;
    for (uint32_t r = 0; r < result.RangeCount && !decided; ++r) {
        const FlashDifference range = result.Ranges[r];
        // The chunks of the range, as the device gave them from `address`.
        uint32_t at = address + (range.Start - address) / chunk * chunk;
        bool allEqual = true;
        while (at < range.End && allEqual) {
            // The last chunk of the read may be shorter, so count stops at end.
            const uint32_t count = std::min(chunk, end - at);
            if (!expected.Read(at, expectedBytes, count)) {
                RecordFailure(FailureKind::File, "compare", errno ? errno : EIO, "the expected bytes");
                return 0;
            }
            FirstRead first;
            // Only the chunk where the range's first byte came has a stored digest. For other
            // chunks the first read is unknown, so only the two reads again can agree.
            if (r < FlashCompareResult::kKeptRanges && result.FirstChunkAddress[r] == at) {
                first.HasDigest = true;
                first.Digest = result.FirstChunkDigest[r];
            }
            switch (ReadChunkAgain(mode, at, count, expectedBytes, first)) {
            case ReadAgainVerdict::Equal:
                ++result.DamagedReads;
                break;
            case ReadAgainVerdict::Persists:
                // Three reads agree: where the expected bytes are a first read
                // of their own (a dump), that read was the damaged one.
                if (expected.Replace(at, m_pReadAgain.get(), count)) {
                    ++result.DamagedReads;
                    break;
                }
                allEqual = false;
                decided = true;
                break;
            case ReadAgainVerdict::Unstable: {
                FailureRecord failure;
                SetFailure(failure, FailureKind::UnstableRead, "compare");
                failure.HasRange = true;
                failure.RangeStart = at;
                failure.RangeEnd = at + count;
                SetLastFailure(failure);
                return 0;
            }
            case ReadAgainVerdict::ReadFailed:
                return 0;
            }
            at += count;
        }
        settled[r] = allEqual;
    }
    // The result is rebuilt so its counts match what remains. Add joins adjacent unsettled ranges
    // again and DifferingBytes counts only those ranges, while Compared and DamagedReads carry
    // over; the chunk digests and addresses are not kept.
    FlashCompareResult left;
    left.Compared = result.Compared;
    left.DamagedReads = result.DamagedReads;
    for (uint32_t r = 0; r < result.RangeCount; ++r) {
        if (!settled[r])
            left.Add(result.Ranges[r].Start, result.Ranges[r].End);
    }
    result = left;
    SetLastFailure(FailureRecord());
    return 1;
}


// ---------------------------------------------------------------------------
// Verify

int CFlashProgrammer::ReadFlash(uint8_t mode, uint32_t address, uint32_t length, CFlashFileWriter& sink)
{
    // Reads length bytes at address with one announced read burst, sending each chunk to sink
    // instead of the session's file writer. Returns 1 and clears the last failure on success, or 0
    // with the session's failure otherwise. The device is held for the announce and the burst
    // together.
    CDeviceHold hold = m_session.HoldDevice();
    if (!Announce(mode, address, length)) {
        SetLastFailure(m_session.LastFailure());
        return 0;
    }
    // The chunks go to `sink` instead of the dump file for this one burst.
    CFlashFileWriter* const previous = m_session.FileWriter();
    m_session.SetFileWriter(&sink);
    uint32_t done = 0;
    const uint32_t remaining = m_session.BurstFlashTransfer(BURST_READ_TO_FILE, length, nullptr, 0, &done);
    // The previous writer is put back before the result is checked, so a failed burst does not
    // leave the session writing into a sink that goes out of scope.
    m_session.SetFileWriter(previous);
    if (remaining != 0) {
        SetLastFailure(m_session.LastFailure());
        return 0;
    }
    SetLastFailure(FailureRecord());
    return 1;
}

int CFlashProgrammer::CompareFlash(uint8_t mode, uint32_t address, uint32_t length,
                                   CExpectedBytes& expected, FlashCompareResult& result)
{
    // Compares flash [address, address + length) with expected: one read burst feeds a
    // CFlashCompareSink, then SettleDifferences reads the differing chunks again. result is reset
    // first, so earlier contents never mix in.
    result = FlashCompareResult();
    const uint32_t chunk = m_session.FlashChunkSize();
    if (!m_pCompareScratch || m_nCompareScratchSize < chunk) {
        // The scratch grows to the session's chunk size and is reused. With a chunk size of 0, one
        // byte is allocated, so a null pointer still means only that the allocation failed.
        m_pCompareScratch.reset(new (std::nothrow) uint8_t[chunk ? chunk : 1]);
        m_nCompareScratchSize = m_pCompareScratch ? chunk : 0;
    }
    if (!m_pCompareScratch) {
        RecordFailure(FailureKind::Refused, "compare", ENOMEM, "no memory for the compare");
        return 0;
    }
    {
        // The sink lives in its own block, so it is gone before SettleDifferences reads again and
        // changes result.
        CFlashCompareSink sink(expected, address, m_pCompareScratch.get(), m_nCompareScratchSize, result);
        if (!ReadFlash(mode, address, length, sink))
            return 0;
    }
    return SettleDifferences(mode, address, length, expected, result);
}

int CFlashProgrammer::Verify(bool entire, FlashCompareResult* result, bool* flagOnly)
{
    // result is optional; without it the compare fills a local. Both it and *flagOnly are reset
    // before any refusal, so callers never see stale values.
    FlashCompareResult local;
    FlashCompareResult& compared = result ? *result : local;
    compared = FlashCompareResult();
    if (flagOnly)
        *flagOnly = false;
    // The control mutex stays held through the whole compare. Only the does-not-fit path unlocks,
    // so that its refusal is told without the mutex held.
    std::unique_lock<std::mutex> lock(m_controlMutex);
    FailureRecord failure;
    if (m_bBusy.load()) {
        SetFailure(failure, FailureKind::Busy, "verify");
        SetLastFailure(failure);
        return 0;
    }
    char text[kMessageSize] = "";
    // Starts as the image length; for a Firmware verify, FirmwareLength may replace it with the
    // firmware's length.
    uint32_t length = ImageLength();
    const uint8_t mode = entire ? ACCESS_MODE_ENTIRE : ACCESS_MODE_FIRMWARE;
    const uint32_t address = entire ? 0 : FIRMWARE_AREA_START;
    // The compare's transfers are the verify's own.
    m_job = FlashJob::Verify;
    FlashJobEventKind refusal = FlashJobEventKind::ImageDoesNotFit;
    bool fits = false;
    if (!m_file.IsOpenFor(true) || !Image()) {
        refusal = FlashJobEventKind::NoBurnFile;
        std::snprintf(text, sizeof text, "No burn file is loaded.");
    } else if (!FlashChipIdentified()) {
        refusal = FlashJobEventKind::NotIdentified;
        std::snprintf(text, sizeof text, "Get ID has not identified the flash chip.");
    } else {
        fits = entire ? EntireImageFits(text, sizeof text)
                      : FirmwareLength(false, &length, text, sizeof text);
    }
    if (!fits) {
        SetFailure(failure, FailureKind::DoesNotFit, "verify", 0, text);
        SetLastFailure(failure);
        lock.unlock();
        TellFailure(refusal, failure);
        return 0;
    }

    // Every differing range is found, not only the first.
    CExpectedMemory expected(Image() + address, address, length);
    if (!CompareFlash(mode, address, length, expected, compared))
        return 0;
    if (compared.Equal())
        return 1;
    // The flag byte alone differs: a Firmware burn set it after its compare,
    // the image holds what the flash held before.
    if (entire && compared.RangeCount == 1 && compared.Ranges[0].Start == FLAG_BLOCK_ADDRESS &&
        compared.Ranges[0].End == FLAG_BLOCK_ADDRESS + 1) {
        if (flagOnly)
            *flagOnly = true;
        return 1;
    }
    // Otherwise the failure names the first kept differing range, and RangeCount in result tells
    // how many ranges there were.
    SetFailure(failure, FailureKind::Differs, "verify");
    failure.HasRange = true;
    failure.RangeStart = compared.Ranges[0].Start;
    failure.RangeEnd = compared.Ranges[0].End;
    SetLastFailure(failure);
    return 0;
}

