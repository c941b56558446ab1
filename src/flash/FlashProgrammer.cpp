#include "FlashProgrammer.h"

#include "Diagnostics.h"
#include "QueuedFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace {

constexpr uint32_t kAreaFirmware = 0;
constexpr int kMessageSize = 256;

// How the failure details name the areas.
const char* const kAreaNames[FLASH_AREA_COUNT] = {"Firmware area", "Private area",
                                                  "Customized area"};

} // namespace

bool BurnOutcome::Succeeded() const
{
    const bool askedSomething = EntireRequested || RequestedAreas != 0;
    return Started && !Ended && askedSomething && !Failure.Failed() &&
           (!EntireRequested || EntireVerified) && (RequestedAreas & ~UpdatedAreas) == 0;
}

CFlashProgrammer::CFlashProgrammer(CDeviceSession& session, CFlashJobObserver& observer)
    : m_session(session), m_observer(observer), m_file(&observer)
{
    m_session.SetTransferObserver(this);
    m_session.SetFileWriter(&m_file);
    m_session.SetStopFlag(&m_bStopRequested);
}

CFlashProgrammer::~CFlashProgrammer()
{
    WaitForWorker();
    m_session.SetStopFlag(nullptr);
    m_session.SetFileWriter(nullptr);
    m_session.SetTransferObserver(nullptr);
}

// ---------------------------------------------------------------------------
// Get ID

GetIdResult CFlashProgrammer::GetId()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    SetLastFailure(FailureRecord());
    if (m_bBusy.load()) {
        RecordFailure(FailureKind::Busy, "Get ID");
        return GetIdResult::Busy;
    }
    if (!m_session.IsDeviceOpened()) {
        RecordFailure(FailureKind::NoDevice, "Get ID", 0, "No device is open.");
        return GetIdResult::NoDevice;
    }

    uint32_t index = FLASH_CHIP_NOT_IDENTIFIED;
    m_nSectorSize = 0;
    m_nFlashSize = 0;
    m_flashGeometry = FlashGeometry{0, 0, 0, 0};
    // A refused request identifies nothing: the receive buffer holds no answer.
    if (!m_session.RequestFlashId(&index)) {
        SetLastFailure(m_session.LastFailure());
        m_nFlashChipIndex = FLASH_CHIP_NOT_IDENTIFIED;
        return GetIdResult::RequestFailed;
    }
    m_nFlashChipIndex = index;
    DebugOutputF("Device ID: %d\n", static_cast<int>(index));

    if (index >= FLASH_CHIP_COUNT) {
        char detail[96];
        std::snprintf(detail, sizeof detail,
                      "The device reports flash chip row %u, which is not in the chip table.", index);
        RecordFailure(FailureKind::Refused, "REPORT_FLASH_GET_ID", 0, detail);
        return GetIdResult::UnknownChip;
    }

    GetFlashGeometry(&m_flashGeometry, g_flashChips[index]);
    m_nSectorSize = m_flashGeometry.SectorSize;
    m_nFlashSize = static_cast<uint32_t>(m_flashGeometry.SectorsPerBlock) * m_flashGeometry.SectorSize *
                   static_cast<uint32_t>(m_flashGeometry.TotalBlocks);
    return GetIdResult::Identified;
}

const char* CFlashProgrammer::ChipName() const
{
    return FlashChipIdentified() && g_flashChips[m_nFlashChipIndex].Name
               ? g_flashChips[m_nFlashChipIndex].Name
               : "unknown chip";
}

// ---------------------------------------------------------------------------
// File choices

bool CFlashProgrammer::ChooseBurnFile(const char* path)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    SetLastFailure(FailureRecord());
    if (m_bBusy.load()) {
        RecordFailure(FailureKind::Busy, "choosing the burn file");
        return false;
    }
    if (!m_file.LoadImageFile(path)) {
        SetLastFailure(m_file.LastFailure());
        return false;
    }
    return true;
}

bool CFlashProgrammer::ShareBurnFile(const CFlashFile& loaded)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    SetLastFailure(FailureRecord());
    if (m_bBusy.load()) {
        RecordFailure(FailureKind::Busy, "choosing the burn file");
        return false;
    }
    if (m_file.ShareImage(loaded))
        return true;
    SetLastFailure(m_file.LastFailure());
    return false;
}

bool CFlashProgrammer::ChooseDumpFile(const char* path)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    SetLastFailure(FailureRecord());
    if (m_bBusy.load()) {
        RecordFailure(FailureKind::Busy, "choosing the dump file");
        return false;
    }
    if (m_file.CreateDumpFile(path))
        return true;
    SetLastFailure(m_file.LastFailure());
    return false;
}

// ---------------------------------------------------------------------------
// What a burn may ask for

bool CFlashProgrammer::CheckRange(const char* what, uint32_t start, uint32_t length, char* text,
                                  size_t size)
{
    const uint64_t end = static_cast<uint64_t>(start) + length;
    if (end > ImageLength()) {
        std::snprintf(text, size, "The image is %u bytes; the %s needs 0x%llX bytes.", ImageLength(),
                      what, static_cast<unsigned long long>(end));
        return false;
    }
    if (end > m_nFlashSize) {
        std::snprintf(text, size, "The flash chip holds %u bytes; the %s needs 0x%llX bytes.",
                      m_nFlashSize, what, static_cast<unsigned long long>(end));
        return false;
    }
    return true;
}

bool CFlashProgrammer::FirmwareLength(bool log, uint32_t* length, char* text, size_t size)
{
    uint32_t headerLength = 0;
    uint32_t bootSize = 0;
    if (!ReadFirmwareHeader(Image(), ImageLength(), &headerLength, &bootSize)) {
        std::snprintf(text, size, "The image is %u bytes; the firmware header needs 0x%X bytes.",
                      ImageLength(), FIRMWARE_BOOT_SIZE_OFFSET + 4);
        return false;
    }
    if (log) {
        DebugOutputF("FlashWrite -- Header_len - 0x%x\n", headerLength);
        DebugOutputF("FlashWrite -- Boot_Size - 0x%x\n", bootSize);
    }
    const uint32_t areaLength = g_flashAreas[kAreaFirmware].Length;
    const uint64_t firmware = static_cast<uint64_t>(headerLength) + bootSize;
    if (firmware == 0 || firmware > areaLength) {
        std::snprintf(text, size,
                      "The firmware header gives a firmware length of 0x%llX bytes; the Firmware "
                      "area holds 1 to 0x%X bytes.",
                      static_cast<unsigned long long>(firmware), areaLength);
        return false;
    }
    if (log)
        DebugOutputF("FlashWrite -- compressed firmware length_0 - 0x%x\n",
                     static_cast<uint32_t>(firmware));
    uint32_t padded = 0;
    if (!PadToSectors(static_cast<uint32_t>(firmware), m_nSectorSize, &padded)) {
        std::snprintf(text, size, "The flash chip's sector size is unknown; execute Get ID again.");
        return false;
    }
    if (log)
        DebugOutputF("FlashWrite -- compressed firmware length_1 - 0x%x\n", padded);
    if (padded > areaLength) {
        std::snprintf(text, size,
                      "The firmware padded to whole sectors is 0x%X bytes; the Firmware area holds "
                      "0x%X bytes.",
                      padded, areaLength);
        return false;
    }
    if (!CheckRange(kAreaNames[kAreaFirmware], FIRMWARE_AREA_START, padded, text, size))
        return false;
    *length = padded;
    return true;
}

bool CFlashProgrammer::EntireImageFits(char* text, size_t size)
{
    if (ImageLength() == 0) {
        std::snprintf(text, size, "The image is empty.");
        return false;
    }
    // The device would be asked to write beyond the end of the chip.
    if (ImageLength() > m_nFlashSize) {
        std::snprintf(text, size, "The image is %u bytes; the flash chip holds %u bytes.",
                      ImageLength(), m_nFlashSize);
        return false;
    }
    return true;
}

bool CFlashProgrammer::CheckBurnPlan(char* text, size_t size)
{
    if (m_session.FlashChunkSize() == 0) {
        std::snprintf(text, size, "The device has no report for flash data.");
        return false;
    }
    const BurnAreaChoice choice = Choice();
    if (choice.EntireFlash)
        return EntireImageFits(text, size);
    if (!choice.OtherArea)
        return true;
    uint32_t length = 0;
    if (choice.IsTicked(kAreaFirmware) && !FirmwareLength(false, &length, text, size))
        return false;
    // The flag block moves in one report each way.
    const uint32_t inputRoom = SlotLength(m_session.Device(), 0, 0);
    if (choice.IsTicked(kAreaFirmware) &&
        (m_session.FlashChunkSize() < FLAG_BLOCK_LENGTH || inputRoom < FLAG_BLOCK_LENGTH)) {
        std::snprintf(text, size,
                      "The device's flash reports carry %u bytes; the flag block at 0x%X needs %u "
                      "bytes in one report.",
                      std::min(m_session.FlashChunkSize(), inputRoom), FLAG_BLOCK_ADDRESS,
                      FLAG_BLOCK_LENGTH);
        return false;
    }
    for (int row = 1; row < FLASH_AREA_COUNT; ++row) {
        if (choice.IsTicked(row) &&
            !CheckRange(kAreaNames[row], g_flashAreas[row].Start, g_flashAreas[row].Length, text, size))
            return false;
    }
    return true;
}

void CFlashProgrammer::RefuseBurn(const char* reason, bool anythingSent, BurnOutcome& outcome)
{
    char text[kMessageSize + 32];
    std::snprintf(text, sizeof text, "%s %s", reason,
                  anythingSent ? "The burn has stopped." : "Nothing was written.");
    DebugOutputF("%s\n", text);
    // The image, the chip or the device's reports cannot serve what was asked.
    FailureRecord failure;
    SetFailure(failure, FailureKind::DoesNotFit, "burn", 0, reason);
    TellFailure(FlashJobEventKind::ImageDoesNotFit, failure, anythingSent);
    NoteFailure(outcome, failure);
    outcome.Ended = true;
}

void CFlashProgrammer::NoteFlagProblem(BurnOutcome& outcome, const FailureRecord& failure,
                                       uint8_t value)
{
    outcome.FlagFailure = failure;
    outcome.FlagValue = value;
    outcome.FlagBlockKept = m_bFlagKept;
    if (m_bFlagKept)
        std::memcpy(outcome.FlagBlock, m_flagKept, FLAG_BLOCK_LENGTH);
}

void CFlashProgrammer::NoteFailure(BurnOutcome& outcome, const FailureRecord& failure)
{
    if (!outcome.Failure.Failed())
        outcome.Failure = failure;
}

void CFlashProgrammer::RecordFailure(FailureKind kind, const char* step, int error, const char* detail)
{
    FailureRecord failure;
    SetFailure(failure, kind, step, error, detail);
    SetLastFailure(failure);
}

void CFlashProgrammer::SetLastFailure(const FailureRecord& failure)
{
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    m_failure = failure;
}

// ---------------------------------------------------------------------------
// Burn

int CFlashProgrammer::Announce(uint8_t mode, uint32_t address, uint32_t length)
{
    if (m_session.FlashAccess(AP_FLASH_BURST_LATER, mode, address, length, nullptr))
        return 1;
    DebugOutputF("Unknown error: Couldn't execute AP_FLASH_BURST_LATER--case %d\n", mode);
    return 0;
}

int CFlashProgrammer::ReadFlagBlock(uint8_t* block, FailureRecord& failure)
{
    if (m_session.FlashAccess(AP_FLASH_READ, ACCESS_MODE_DIRECT, FLAG_BLOCK_ADDRESS, FLAG_BLOCK_LENGTH,
                              block))
        return 1;
    DebugOutputF("Unknown error: Couldn't execute AP_FLASH_READ--case %d\n", ACCESS_MODE_DIRECT);
    failure = m_session.LastFailure();
    return 0;
}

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
    CDeviceHold hold = m_session.HoldDevice();
    if (!ReadFlagBlock(flag, failure) || !ReadFlagBlock(check, failure))
        return 0;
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
        m_bFlagKept = false;
        return 1;
    }
    KeepFlagBlock(m_flagKept);
    if (!readBack) {
        failure = readFailure;
        return 0;
    }
    uint32_t differing = 0;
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
    failure.RangeEnd = FLAG_BLOCK_ADDRESS + FLAG_BLOCK_LENGTH;
    return 0;
}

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

int CFlashProgrammer::CompareBurst(uint8_t mode, uint32_t address, uint32_t length,
                                   uint32_t& damagedReads, FailureRecord& failure)
{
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
        std::memcpy(first, m_session.m_pReportBuf0.get(), chunkLength);
        switch (ReadChunkAgain(mode, chunkStart, chunkLength, Image() + chunkStart, FirstRead{first})) {
        case ReadAgainVerdict::Equal:
            ++damagedReads;
            at = chunkStart + chunkLength;   // the compare goes on after the chunk
            break;
        case ReadAgainVerdict::Persists:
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

int CFlashProgrammer::SettleDifferences(uint8_t mode, uint32_t address, uint32_t length,
                                        CExpectedBytes& expected, FlashCompareResult& result)
{
    // Only every range known can be settled; a difference that persists
    // settles the verdict, so the reading again stops there.
    if (result.Equal() || result.RangeCount > FlashCompareResult::kKeptRanges)
        return 1;
    const uint32_t chunk = m_session.FlashChunkSize();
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
            const uint32_t count = std::min(chunk, end - at);
            if (!expected.Read(at, expectedBytes, count)) {
                RecordFailure(FailureKind::File, "compare", errno ? errno : EIO, "the expected bytes");
                return 0;
            }
            FirstRead first;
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

bool CFlashProgrammer::StopRequested(BurnOutcome& outcome, const char* step)
{
    if (!m_bStopRequested.load())
        return false;
    DebugOutput("FlashWrite -- Stopped on request.\n");
    outcome.Stopped = true;
    outcome.Ended = true;
    FailureRecord failure;
    SetFailure(failure, FailureKind::Stopped, step);
    NoteFailure(outcome, failure);
    return true;
}

void CFlashProgrammer::RunBurn(BurnOutcome& outcome)
{
    // Selection check.
    const BurnAreaChoice choice = Choice();
    if (choice.OtherArea && !choice.IsTicked(0) && !choice.IsTicked(1) && !choice.IsTicked(2)) {
        Tell({.Kind = FlashJobEventKind::NoAreaSelected});
        FailureRecord failure;
        SetFailure(failure, FailureKind::Usage, "burn", 0, "No area is selected.");
        NoteFailure(outcome, failure);
        outcome.Ended = true;
        return;
    }
    // Nothing is sent unless the image holds everything asked for.
    char text[kMessageSize];
    if (!CheckBurnPlan(text, sizeof text)) {
        RefuseBurn(text, false, outcome);
        return;
    }

    bool anythingSent = false;
    const BurnAreaChoice now = Choice();
    const bool firmwareBurn = now.IsTicked(kAreaFirmware);
    if ((now.EntireFlash || firmwareBurn) && !BurnComparedRange(outcome, firmwareBurn, anythingSent))
        return;

    // Areas written without compare.
    m_nBurnMode = ACCESS_MODE_AREA;
    if (Choice().OtherArea) {
        for (int row = 1; row < FLASH_AREA_COUNT; ++row) {
            if (Choice().IsTicked(row) && !BurnArea(outcome, row, anythingSent))
                return;
        }
    }
    TellCompletion(outcome);
}

bool CFlashProgrammer::BurnComparedRange(BurnOutcome& outcome, bool firmwareBurn, bool& anythingSent)
{
    if (StopRequested(outcome, firmwareBurn ? "the Firmware area" : "the entire flash"))
        return false;
    ComparedRange range;
    range.Firmware = firmwareBurn;
    if (!PrepareComparedRange(outcome, range, anythingSent))
        return false;
    anythingSent = true;
    if (!WriteComparedRange(outcome, range))
        return false;
    if (StopRequested(outcome, firmwareBurn ? "the compare of the Firmware area"
                                            : "the compare of the entire flash"))
        return false;
    return CompareComparedRange(outcome, range);
}

// Preparation: the length and offset of the range; for the Firmware area the
// flag cleared before anything of the firmware is written.
bool CFlashProgrammer::PrepareComparedRange(BurnOutcome& outcome, ComparedRange& range, bool anythingSent)
{
    char text[kMessageSize];
    m_nBurnMode = ACCESS_MODE_ENTIRE;
    range.Length = ImageLength();
    range.ImageOffset = 0;
    range.Address = 0;
    AreaState& state = range.Firmware ? outcome.Areas[kAreaFirmware] : outcome.Entire;
    if (!range.Firmware) {
        outcome.EntireRequested = true;
        state = AreaState::NotWritten;
        if (!EntireImageFits(text, sizeof text)) {
            RefuseBurn(text, anythingSent, outcome);
            return false;
        }
        TellRange(FlashJobEventKind::RangeStarted, FlashRange::Entire);
        return true;
    }
    outcome.RequestedAreas |= 1u << kAreaFirmware;
    m_nBurnMode = ACCESS_MODE_FIRMWARE;
    if (!FirmwareLength(true, &range.Length, text, sizeof text)) {
        RefuseBurn(text, anythingSent, outcome);
        return false;
    }
    range.ImageOffset = FIRMWARE_AREA_START;
    range.Address = FIRMWARE_AREA_START;
    state = AreaState::NotWritten;
    TellRange(FlashJobEventKind::RangeStarted, FlashRange::Firmware);
    FailureRecord failure;
    if (!WriteFlag(0, failure)) {
        NoteFlagProblem(outcome, failure, 0);
        NoteFailure(outcome, failure);
        outcome.Ended = true;
        return false;
    }
    return true;
}

// Write. A refused data report does not stop the burn: the compare tells what
// the flash holds. But the range does not count as updated.
bool CFlashProgrammer::WriteComparedRange(BurnOutcome& outcome, ComparedRange& range)
{
    CDeviceHold hold = m_session.HoldDevice();
    if (!Announce(m_nBurnMode, range.Address, range.Length)) {
        NoteFailure(outcome, m_session.LastFailure());
        outcome.Ended = true;
        return false;
    }
    uint32_t done = 0;
    if (m_session.BurstFlashTransfer(BURST_WRITE, range.Length, Image(), range.ImageOffset, &done) != 0) {
        outcome.WriteFailed = true;
        NoteFailure(outcome, m_session.LastFailure());
        return true;
    }
    DebugOutputF("FlashWrite -- Transfer %d bytes to Firmware\n", static_cast<int>(done));
    OnTransferProgress(done);
    range.WriteComplete = true;
    (range.Firmware ? outcome.Areas[kAreaFirmware] : outcome.Entire) = AreaState::Written;
    if (!range.Firmware)
        outcome.EntireLength = range.Length;
    return true;
}

// Compare, and after a compare that passed, the flag of the Firmware area.
bool CFlashProgrammer::CompareComparedRange(BurnOutcome& outcome, const ComparedRange& range)
{
    const FlashRange which = range.Firmware ? FlashRange::Firmware : FlashRange::Entire;
    AreaState& state = range.Firmware ? outcome.Areas[kAreaFirmware] : outcome.Entire;
    bool compared = false;
    FailureRecord compareFailure;
    {
        CDeviceHold hold = m_session.HoldDevice();
        compared = CompareBurst(m_nBurnMode, range.Address, range.Length, outcome.DamagedReads,
                                compareFailure) != 0;
        if (!compared)
            NoteFailure(outcome, compareFailure);
    }
    if (!compared) {
        outcome.CompareFailed = true;
        FlashJobEvent event{.Kind = FlashJobEventKind::CompareFailed, .Range = which};
        const FailureRecord failure = compareFailure;
        event.Failure = &failure;
        Tell(event);
        TellRange(FlashJobEventKind::RangeFinished, which, state);
        return true;
    }
    // The flash holds the image; whether it counts as updated also depends on
    // every data report having been taken.
    state = AreaState::Verified;
    if (!range.Firmware)
        outcome.EntireLength = range.Length;   // what the compare covered
    // The flag belongs to the firmware just verified.
    FailureRecord failure;
    if (range.Firmware && !WriteFlag(1, failure)) {
        NoteFlagProblem(outcome, failure, 1);
        NoteFailure(outcome, failure);
        outcome.Ended = true;
        return false;
    }
    outcome.FlagSet = range.Firmware;
    DebugOutput("FlashWrite -- Compare data OK.\n");
    if (range.WriteComplete) {
        if (m_nBurnMode == ACCESS_MODE_ENTIRE)
            outcome.EntireVerified = true;
        else
            outcome.UpdatedAreas |= 1u << kAreaFirmware;
    }
    TellRange(FlashJobEventKind::RangeFinished, which, state);
    return true;
}

bool CFlashProgrammer::BurnArea(BurnOutcome& outcome, int row, bool& anythingSent)
{
    char text[kMessageSize];
    const auto sessionFailed = [&]() { NoteFailure(outcome, m_session.LastFailure()); };
    const FlashArea& area = g_flashAreas[row];
    const FlashRange range = static_cast<FlashRange>(row);
    AreaState& state = outcome.Areas[row];
    outcome.RequestedAreas |= static_cast<uint8_t>(1u << row);
    state = AreaState::NotWritten;
    if (StopRequested(outcome, kAreaNames[row]))
        return false;
    if (!CheckRange(kAreaNames[row], area.Start, area.Length, text, sizeof text)) {
        RefuseBurn(text, anythingSent, outcome);
        return false;
    }
    TellRange(FlashJobEventKind::RangeStarted, range);
    CDeviceHold hold = m_session.HoldDevice();
    anythingSent = true;
    if (!Announce(m_nBurnMode, area.Start, area.Length)) {
        sessionFailed();
        outcome.Ended = true;
        return false;
    }
    uint32_t done = 0;
    if (m_session.BurstFlashTransfer(BURST_WRITE, area.Length, Image(), area.Start, &done) != 0) {
        outcome.WriteFailed = true;
        sessionFailed();
        TellRange(FlashJobEventKind::RangeFinished, range, state);
        return true;
    }
    DebugOutputF("FlashWrite for Customized-- Transfer %d bytes to Firmware\n", static_cast<int>(done));
    OnTransferProgress(done);
    state = AreaState::Written;
    // Compared only when asked for (the dialog writes these areas unverified).
    if (m_bVerifyAreas) {
        FailureRecord failure;
        if (!CompareBurst(m_nBurnMode, area.Start, area.Length, outcome.DamagedReads, failure)) {
            outcome.CompareFailed = true;
            NoteFailure(outcome, failure);
            FlashJobEvent event{.Kind = FlashJobEventKind::CompareFailed, .Range = range};
            event.Failure = &failure;
            Tell(event);
            TellRange(FlashJobEventKind::RangeFinished, range, state);
            return true;
        }
        state = AreaState::Verified;
    }
    outcome.UpdatedAreas |= static_cast<uint8_t>(1u << row);
    TellRange(FlashJobEventKind::RangeFinished, range, state);
    return true;
}

// Only what was really updated is named.
void CFlashProgrammer::TellCompletion(const BurnOutcome& outcome)
{
    if (outcome.UpdatedAreas == 0 && !outcome.EntireVerified)
        return;
    Tell({.Kind = FlashJobEventKind::BurnCompleted,
          .Areas = outcome.UpdatedAreas,
          .EntireVerified = outcome.EntireVerified});
}

void CFlashProgrammer::EndWorker(bool burn)
{
    m_file.CloseFlashFile();
    Tell({.Kind = FlashJobEventKind::JobEnded, .Job = burn ? FlashJob::Burn : FlashJob::Dump});
    DebugOutput("Call ExitThread_0.\n");
    DebugOutput("Call ExitThread_1.\n");
    {
        std::lock_guard<std::mutex> lock(m_endMutex);
        m_bBusy.store(false);
    }
    m_endCv.notify_all();
}

void CFlashProgrammer::Wake()
{
    { std::lock_guard<std::mutex> lock(m_endMutex); }
    m_endCv.notify_all();
}

void CFlashProgrammer::BurnThreadProc()
{
    BurnOutcome outcome;
    outcome.Started = true;
    m_nRangesOpen = 0;
    m_nFlagDamagedReads = 0;
    RunBurn(outcome);
    outcome.DamagedReads += m_nFlagDamagedReads;
    // A burn that ended early leaves the range under way as it is.
    for (int range = 0; range <= static_cast<int>(FlashRange::Entire); ++range) {
        if (m_nRangesOpen & (1u << range))
            TellRange(FlashJobEventKind::RangeFinished, static_cast<FlashRange>(range),
                      range == static_cast<int>(FlashRange::Entire) ? outcome.Entire : outcome.Areas[range]);
    }
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        m_lastBurn = outcome;
    }
    EndWorker(true);
}

// ---------------------------------------------------------------------------
// Events

void CFlashProgrammer::Tell(FlashJobEvent event)
{
    event.Job = m_job;
    m_observer.OnFlashJobEvent(event);
}

void CFlashProgrammer::TellFailure(FlashJobEventKind kind, const FailureRecord& failure, bool anythingSent)
{
    FlashJobEvent event{.Kind = kind, .AnythingSent = anythingSent};
    event.Failure = &failure;
    Tell(event);
}

void CFlashProgrammer::TellRange(FlashJobEventKind kind, FlashRange range, AreaState state)
{
    const uint8_t bit = static_cast<uint8_t>(1u << static_cast<int>(range));
    if (kind == FlashJobEventKind::RangeStarted)
        m_nRangesOpen |= bit;
    else
        m_nRangesOpen &= static_cast<uint8_t>(~bit);
    Tell({.Kind = kind, .Range = range, .State = state});
}

void CFlashProgrammer::OnTransferBegin(TransferPhase phase, uint32_t total)
{
    Tell({.Kind = FlashJobEventKind::TransferBegun, .Phase = phase, .Total = total});
}

void CFlashProgrammer::OnTransferProgress(uint32_t done)
{
    Tell({.Kind = FlashJobEventKind::TransferProgress, .Done = done});
}

void CFlashProgrammer::OnTransferComplete()
{
    Tell({.Kind = FlashJobEventKind::TransferComplete});
}

// ---------------------------------------------------------------------------
// Dump

void CFlashProgrammer::DumpThreadProc()
{
    DumpOutcome outcome;
    outcome.Started = true;
    outcome.Total = m_nFlashSize;
    {
        CDeviceHold hold = m_session.HoldDevice();
        // The file is written and flushed on a thread of its own while the next
        // chunks are read; its buffers are allocated here, before the first read.
        CFlashFileWriter* direct = m_session.FileWriter();
        CQueuedFileWriter queue;
        const bool queued = queue.Begin(direct, m_session.FlashChunkSize()) != 0;
        if (queued)
            m_session.SetFileWriter(&queue);
        if (Announce(ACCESS_MODE_ENTIRE, 0, outcome.Total)) {
            uint32_t done = 0;
            if (m_session.BurstFlashTransfer(BURST_READ_TO_FILE, outcome.Total, nullptr, 0, &done) == 0) {
                DebugOutput("FlashRead -- Read data OK.\n");
                outcome.Succeeded = true;
            } else {
                outcome.Failure = m_session.LastFailure();
                outcome.Stopped = outcome.Failure.Kind == FailureKind::Stopped;
            }
        } else {
            outcome.Failure = m_session.LastFailure();
        }
        if (queued) {
            queue.End();
            m_session.SetFileWriter(direct);
        }
    }
    const uint64_t written = m_file.BytesWritten();
    outcome.BytesWritten = written > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(written);
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        m_lastDump = outcome;
    }
    if (outcome.Succeeded)
        Tell({.Kind = FlashJobEventKind::DumpCompleted});
    EndWorker(false);
}

// ---------------------------------------------------------------------------
// Starting and waiting

StartResult CFlashProgrammer::StartWorker(bool burn)
{
    if (m_worker.joinable())
        m_worker.join();   // a finished worker, at its last step
    m_bStopRequested.store(false);
    m_job = burn ? FlashJob::Burn : FlashJob::Dump;
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        if (burn) {
            m_lastBurn = BurnOutcome();
            m_lastBurn.Started = true;
        } else {
            m_lastDump = DumpOutcome();
            m_lastDump.Started = true;
        }
    }
    m_bBusy.store(true);
    try {
        // The worker's diagnostics lines carry the label of the thread that started it.
        std::string label = DiagnosticsThreadLabel();
        m_worker = std::thread([this, burn, label = std::move(label)] {
            SetDiagnosticsThreadLabel(label.c_str());
            if (burn)
                BurnThreadProc();
            else
                DumpThreadProc();
        });
    } catch (const std::system_error&) {
        m_bBusy.store(false);
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        if (burn)
            m_lastBurn.Started = false;
        else
            m_lastDump.Started = false;
        DebugOutput("Couldn't start the worker thread\n");
        return StartResult::ThreadFailed;
    }
    return StartResult::Started;
}

// The refusals below are decided under the control lock and shown after it
// is released: a front end may run other work while a message box is open.

StartResult CFlashProgrammer::StartBurn()
{
    std::unique_lock<std::mutex> lock(m_controlMutex);
    if (m_bBusy.load())
        return StartResult::Busy;
    m_job = FlashJob::Burn;
    if (!m_file.IsOpenFor(true) || !Image()) {
        lock.unlock();
        Tell({.Kind = FlashJobEventKind::NoBurnFile});
        return StartResult::NoFile;
    }
    if (!FlashChipIdentified()) {
        lock.unlock();
        Tell({.Kind = FlashJobEventKind::NotIdentified});
        return StartResult::NotIdentified;
    }
    char text[kMessageSize];
    if (!CheckBurnPlan(text, sizeof text)) {
        // The burn ends here as a worker's would: file closed, front end told.
        BurnOutcome outcome;
        outcome.Ended = true;
        SetFailure(outcome.Failure, FailureKind::DoesNotFit, "burn", 0, text);
        {
            std::lock_guard<std::mutex> outcomeLock(m_outcomeMutex);
            m_lastBurn = outcome;
        }
        m_file.CloseFlashFile();
        lock.unlock();
        RefuseBurn(text, false, outcome);
        Tell({.Kind = FlashJobEventKind::JobEnded});
        return StartResult::BadImage;
    }
    DebugOutput("Start write data to flash.\n");
    return StartWorker(true);
}

StartResult CFlashProgrammer::StartDump()
{
    std::unique_lock<std::mutex> lock(m_controlMutex);
    if (m_bBusy.load())
        return StartResult::Busy;
    m_job = FlashJob::Dump;
    if (!m_file.IsOpenFor(false)) {
        lock.unlock();
        Tell({.Kind = FlashJobEventKind::NoDumpFile});
        return StartResult::NoFile;
    }
    if (!FlashChipIdentified() || m_nFlashSize == 0) {
        lock.unlock();
        Tell({.Kind = FlashJobEventKind::NotIdentified});
        return StartResult::NotIdentified;
    }
    DebugOutput("Start read data from flash.\n");
    return StartWorker(false);
}

void CFlashProgrammer::WaitForWorker()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        if (!m_worker.joinable() || m_worker.get_id() == std::this_thread::get_id())
            return;
        worker = std::move(m_worker);
    }
    worker.join();
}

// ---------------------------------------------------------------------------
// Verify

int CFlashProgrammer::ReadFlash(uint8_t mode, uint32_t address, uint32_t length, CFlashFileWriter& sink)
{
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
    result = FlashCompareResult();
    const uint32_t chunk = m_session.FlashChunkSize();
    if (!m_pCompareScratch || m_nCompareScratchSize < chunk) {
        m_pCompareScratch.reset(new (std::nothrow) uint8_t[chunk ? chunk : 1]);
        m_nCompareScratchSize = m_pCompareScratch ? chunk : 0;
    }
    if (!m_pCompareScratch) {
        RecordFailure(FailureKind::Refused, "compare", ENOMEM, "no memory for the compare");
        return 0;
    }
    {
        CFlashCompareSink sink(expected, address, m_pCompareScratch.get(), m_nCompareScratchSize, result);
        if (!ReadFlash(mode, address, length, sink))
            return 0;
    }
    return SettleDifferences(mode, address, length, expected, result);
}

int CFlashProgrammer::Verify(bool entire, FlashCompareResult* result, bool* flagOnly)
{
    FlashCompareResult local;
    FlashCompareResult& compared = result ? *result : local;
    compared = FlashCompareResult();
    if (flagOnly)
        *flagOnly = false;
    std::unique_lock<std::mutex> lock(m_controlMutex);
    FailureRecord failure;
    if (m_bBusy.load()) {
        SetFailure(failure, FailureKind::Busy, "verify");
        SetLastFailure(failure);
        return 0;
    }
    char text[kMessageSize] = "";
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
    SetFailure(failure, FailureKind::Differs, "verify");
    failure.HasRange = true;
    failure.RangeStart = compared.Ranges[0].Start;
    failure.RangeEnd = compared.Ranges[0].End;
    SetLastFailure(failure);
    return 0;
}

// ---------------------------------------------------------------------------
// Single blocks

namespace {

bool BlockFits(uint32_t address, uint32_t length, uint32_t flashSize)
{
    return length > 0 && length <= FLAG_BLOCK_LENGTH && address % FLAG_BLOCK_LENGTH == 0 &&
           static_cast<uint64_t>(address) + length <= flashSize;
}

} // namespace

int CFlashProgrammer::ReadBlock(uint32_t address, uint8_t* block, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    SetLastFailure(FailureRecord());
    if (m_bBusy.load()) {
        RecordFailure(FailureKind::Busy, "reading a block");
        return 0;
    }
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
    std::memcpy(data, block, length);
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
    failure.RangeEnd = address + length;
    SetLastFailure(failure);
    return 0;
}

// ---------------------------------------------------------------------------
// Outcomes

BurnOutcome CFlashProgrammer::LastBurn() const
{
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_lastBurn;
}

DumpOutcome CFlashProgrammer::LastDump() const
{
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_lastDump;
}

FailureRecord CFlashProgrammer::LastFailure() const
{
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_failure;
}
