// The flag block of a Firmware burn, and single blocks of the flash read and
// written with read-back (write-block).
#include "FlashProgrammer.h"

#include "Diagnostics.h"

#include <cstdio>
#include <cstring>

// Reads the whole flag block directly. On failure it copies the session's last failure into
// failure and returns 0, so callers can return at once with the reason already set.
int CFlashProgrammer::ReadFlagBlock(uint8_t* block, FailureRecord& failure)
{
    if (m_session.FlashAccess(AP_FLASH_READ, ACCESS_MODE_DIRECT, FLAG_BLOCK_ADDRESS, FLAG_BLOCK_LENGTH,
                              block))
        return 1;
    DebugOutputF("Unknown error: Couldn't execute AP_FLASH_READ--case %d\n", ACCESS_MODE_DIRECT);
    failure = m_session.LastFailure();
    return 0;
}

// Copies the block into m_flagKept and sets m_bFlagKept, which makes the next WriteFlag start from
// this copy. It then logs the block as hex, kPerLine bytes per line, each line tagged with its
// flash address.
void CFlashProgrammer::KeepFlagBlock(const uint8_t* block)
{
    std::memcpy(m_flagKept, block, FLAG_BLOCK_LENGTH);
    m_bFlagKept = true;
    // Into the log as well, so the block can be restored from there too.
    static const char digits[] = "0123456789abcdef";
    constexpr uint32_t kPerLine = 256;
    char hex[kPerLine * 2 + 1];
    for (uint32_t at = 0; at < FLAG_BLOCK_LENGTH; at += kPerLine) {
        for (uint32_t i = 0; i < kPerLine; ++i) {
            hex[2 * i] = digits[block[at + i] >> 4];
            hex[2 * i + 1] = digits[block[at + i] & 0x0F];
        }
        hex[kPerLine * 2] = '\0';
        DebugOutputF("FlashWrite -- Flag block kept, 0x%05x: %s\n", FLAG_BLOCK_ADDRESS + at, hex);
    }
}

int CFlashProgrammer::WriteFlag(uint8_t value, FailureRecord& failure)
{
    // Read, change byte 0 and write back with nobody else in between. The
    // block is read twice and written only when both reads agree, and read back
    // after the write: a block that came back wrong would otherwise be written
    // back wrong, or lost.
    uint8_t flag[FLAG_BLOCK_LENGTH];
    uint8_t check[FLAG_BLOCK_LENGTH];
    char detail[kFailureDetailSize];
    // The hold lasts until return, so every read and write below happens under it.
    CDeviceHold hold = m_session.HoldDevice();
    if (!ReadFlagBlock(flag, failure) || !ReadFlagBlock(check, failure))
        return 0;
    // Example: reads of A then B trigger a third read. If that read gives A or B, the block is
    // taken to be that value and a damaged read is counted. A third value leaves the reads
    // unequal, and the write is refused.
    if (std::memcmp(flag, check, FLAG_BLOCK_LENGTH) != 0) {
        // A third read settles two that disagree: the two that agree hold the block.
        uint8_t third[FLAG_BLOCK_LENGTH];
        if (!ReadFlagBlock(third, failure))
            return 0;
        if (std::memcmp(third, flag, FLAG_BLOCK_LENGTH) == 0 ||
            std::memcmp(third, check, FLAG_BLOCK_LENGTH) == 0) {
            std::memcpy(flag, third, FLAG_BLOCK_LENGTH);
            std::memcpy(check, third, FLAG_BLOCK_LENGTH);
            ++m_nFlagDamagedReads;
        }
    }
    if (std::memcmp(flag, check, FLAG_BLOCK_LENGTH) != 0) {
        std::snprintf(detail, sizeof detail,
                      "the flag block at 0x%X read differently three times, so nothing was written to it "
                      "(the flag is still 0x%02X or 0x%02X)",
                      FLAG_BLOCK_ADDRESS, flag[0], check[0]);
        DebugOutputF("FlashWrite -- %s\n", detail);
        SetFailure(failure, FailureKind::UnstableRead, "flag block", 0, detail);
        return 0;
    }
    // A block kept from an earlier flag write that went wrong is what the
    // flash held before: it is written back, not what the flash holds now.
    if (m_bFlagKept)
        std::memcpy(flag, m_flagKept, FLAG_BLOCK_LENGTH);
    else
        std::memcpy(m_flagKept, flag, FLAG_BLOCK_LENGTH);
    flag[0] = value;
    if (!m_session.FlashAccess(AP_FLASH_WRITE, ACCESS_MODE_DIRECT, FLAG_BLOCK_ADDRESS,
                               FLAG_BLOCK_LENGTH, flag)) {
        DebugOutputF("Unknown error: Couldn't execute AP_FLASH_WRITE--case %d\n", ACCESS_MODE_DIRECT);
        failure = m_session.LastFailure();
        // A failed write logs the block the flash held before. m_bFlagKept stays set, so a later
        // WriteFlag writes that block back.
        KeepFlagBlock(m_flagKept);
        return 0;
    }
    // Read back, and a block that came back different read again: a damaged
    // read is no reason to write again. A block that does not hold what was
    // written is written again from memory, up to kReadAgainTimes more times.
    FailureRecord readFailure;
    bool verified = false;
    bool readBack = false;
    uint8_t again[2][FLAG_BLOCK_LENGTH];
    // Pass 0 only reads back the write made above, and each later pass writes again. That gives at
    // most kReadAgainTimes + 1 writes in all.
    for (int write = 0; write <= kReadAgainTimes && !verified; ++write) {
        if (write > 0) {
            DebugOutputF("FlashWrite -- the flag block is written again (%d)\n", write);
            if (!m_session.FlashAccess(AP_FLASH_WRITE, ACCESS_MODE_DIRECT, FLAG_BLOCK_ADDRESS,
                                       FLAG_BLOCK_LENGTH, flag)) {
                failure = m_session.LastFailure();
                KeepFlagBlock(m_flagKept);
                return 0;
            }
        }
        readBack = false;
        if (!ReadFlagBlock(check, readFailure))
            break;
        readBack = true;
        verified = std::memcmp(check, flag, FLAG_BLOCK_LENGTH) == 0;
        if (verified)
            break;
        const auto read = [&](uint8_t* to) { return ReadFlagBlock(to, readFailure) != 0; };
        // A verdict of Equal means the first read-back was damaged, not the flash, so the write
        // counts as verified. ReadFailed stops the loop. Any other verdict takes the last read in
        // again[1] as what the flash holds, and the block is written again.
        const ReadAgainVerdict verdict = ReadAgain(read, flag, FLAG_BLOCK_LENGTH, FirstRead{check}, again[0], again[1]);
        if (verdict == ReadAgainVerdict::Equal) {
            ++m_nFlagDamagedReads;
            verified = true;
        } else if (verdict == ReadAgainVerdict::ReadFailed) {
            readBack = false;
            break;
        } else {
            std::memcpy(check, again[1], FLAG_BLOCK_LENGTH);
        }
    }
    if (verified) {
        // Only a verified write clears the kept block. Every failure path below logs it and leaves
        // it set.
        m_bFlagKept = false;
        return 1;
    }
    KeepFlagBlock(m_flagKept);
    if (!readBack) {
        failure = readFailure;
        return 0;
    }
    uint32_t differing = 0;
    // Byte 0 is reported on its own in the detail, so counting starts at byte 1.
    for (uint32_t i = 1; i < FLAG_BLOCK_LENGTH; ++i)
        differing += check[i] != flag[i] ? 1u : 0u;
    std::snprintf(detail, sizeof detail,
                  "the flag block at 0x%X does not hold what was written: the flag is 0x%02X "
                  "(0x%02X was written) and %u of its other 4095 bytes differ after %d writes",
                  FLAG_BLOCK_ADDRESS, check[0], value, differing, kReadAgainTimes + 1);
    DebugOutputF("FlashWrite -- %s\n", detail);
    SetFailure(failure, FailureKind::Differs, "flag block", 0, detail);
    failure.HasRange = true;
    failure.RangeStart = FLAG_BLOCK_ADDRESS;
    // The range ends one past the block.
    failure.RangeEnd = FLAG_BLOCK_ADDRESS + FLAG_BLOCK_LENGTH;
    return 0;
}


// ---------------------------------------------------------------------------
// Single blocks

namespace {

// A block must not be empty, must be no longer than the flag block, must start on a multiple of
// that length and must end inside the flash. The sum is taken in 64 bits so that an address near
// 0xFFFFFFFF cannot wrap round to a small end.
bool BlockFits(uint32_t address, uint32_t length, uint32_t flashSize)
{
    return length > 0 && length <= FLAG_BLOCK_LENGTH && address % FLAG_BLOCK_LENGTH == 0 &&
           static_cast<uint64_t>(address) + length <= flashSize;
}

} // namespace

int CFlashProgrammer::ReadBlock(uint32_t address, uint8_t* block, uint32_t length)
{
    // The control mutex and the m_bBusy test keep single-block access out of a running job. The
    // last failure is cleared first, so a success leaves none behind.
    std::lock_guard<std::mutex> lock(m_controlMutex);
    SetLastFailure(FailureRecord());
    if (m_bBusy.load()) {
        RecordFailure(FailureKind::Busy, "reading a block");
        return 0;
    }
    // Without an identified chip, m_nFlashSize cannot bound the block, so the request is refused
    // before any device access.
    if (!FlashChipIdentified() || !BlockFits(address, length, m_nFlashSize)) {
        RecordFailure(FailureKind::DoesNotFit, "reading a block", 0,
                      "the block is not inside the identified flash chip");
        return 0;
    }
    if (m_session.FlashAccess(AP_FLASH_READ, ACCESS_MODE_DIRECT, address, length, block))
        return 1;
    SetLastFailure(m_session.LastFailure());
    return 0;
}

int CFlashProgrammer::WriteBlock(uint32_t address, const uint8_t* block, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    SetLastFailure(FailureRecord());
    if (m_bBusy.load()) {
        RecordFailure(FailureKind::Busy, "writing a block");
        return 0;
    }
    if (!FlashChipIdentified() || !BlockFits(address, length, m_nFlashSize)) {
        RecordFailure(FailureKind::DoesNotFit, "writing a block", 0,
                      "the block is not inside the identified flash chip");
        return 0;
    }
    uint8_t data[FLAG_BLOCK_LENGTH];
    uint8_t check[FLAG_BLOCK_LENGTH];
    uint8_t again[2][FLAG_BLOCK_LENGTH];
    // Only length bytes are filled, written and compared; the rest of the buffer is never used.
    std::memcpy(data, block, length);
    // The hold spans every write and read-back below until return.
    CDeviceHold hold = m_session.HoldDevice();
    const auto read = [&](uint8_t* to) {
        return m_session.FlashAccess(AP_FLASH_READ, ACCESS_MODE_DIRECT, address, length, to) != 0;
    };
    for (int write = 0; write <= kReadAgainTimes; ++write) {
        if (!m_session.FlashAccess(AP_FLASH_WRITE, ACCESS_MODE_DIRECT, address, length, data) ||
            !read(check)) {
            SetLastFailure(m_session.LastFailure());
            return 0;
        }
        if (std::memcmp(check, data, length) == 0)
            return 1;
        // ReadFailed returns the session's failure, and Equal accepts a damaged first read-back.
        // Any other verdict goes round the loop to write the block again.
        const ReadAgainVerdict verdict = ReadAgain(read, data, length, FirstRead{check}, again[0], again[1]);
        if (verdict == ReadAgainVerdict::Equal)
            return 1;
        if (verdict == ReadAgainVerdict::ReadFailed) {
            SetLastFailure(m_session.LastFailure());
            return 0;
        }
    }
    char detail[128];
    std::snprintf(detail, sizeof detail, "the block at 0x%X does not hold what was written after %d writes",
                  address, kReadAgainTimes + 1);
    FailureRecord failure;
    SetFailure(failure, FailureKind::Differs, "writing a block", 0, detail);
    failure.HasRange = true;
    failure.RangeStart = address;
    // The range ends one past the last byte of the block.
    failure.RangeEnd = address + length;
    SetLastFailure(failure);
    return 0;
}

