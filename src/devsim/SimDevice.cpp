/*
 * Simulates a USB HID flash programmer: a flash chip sized from a chip-table row, a register map,
 * an I2C peripheral, GPIO pins and two info blocks, all reached through numbered output and input
 * reports. Each request enters through HandleOutputReport or HandleInputRequest while holding
 * m_mutex. BeginRequest counts the request, adds latency and injects the armed fault. The report
 * ID then picks a slot, the request is logged by Record, and EndRequest may make the device
 * vanish. A flash transfer needs an order of calls: an access-mode command holds an address, a
 * set-length command arms the access, and data-slot reports then write or read it chunk by chunk.
 * The test accessors take the same mutex, so they see state between requests.
 */
#include "SimDevice.h"

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Chip size per row of the device's flash chip table, in 64 KB blocks. The
// row order is the device's own (it reports the row as the chip's identity)
// and must never change. Row 1 ("AMIC__A25Q032") has no geometry in the
// table; it is simulated as 4 MB like the other chips of capacity code 0x16.
constexpr uint16_t kChipBlocks[kSimChipRows] = {
    64,   64,  32,  64, 128, 256,  64,  32,  64, 128,   //  0 ..  9
    32,   64,  32,  64,  16,  16, 128,  64,  32,  32,   // 10 .. 19
    64,   32,  64,  64,  32, 128, 256, 512, 1024, 128,  // 20 .. 29
    64,   32, 256, 1024,   4,  64,  32,  64,  32,  32,  // 30 .. 39
    64,   64, 128, 256,                                 // 40 .. 43
};
// Converts a table entry into bytes. For example, row 0 holds 64 blocks, and 64 × 65536 bytes is 4
// MB.
constexpr uint32_t kChipBlockBytes = 64 * 1024;

// The most report slots allowed in each direction. Create checks both count lists against it.
constexpr size_t kMaxSlots = 8;
// Bytes 0 to 3 of a data-slot output report are its header and are not stored. The flash data
// starts at byte 4.
constexpr uint32_t kFlashDataOffset = 4;   // data of an output data report start here
// The value CorruptedAddress reports after ArmFaults, until a read is actually corrupted.
constexpr uint32_t kNoAddress = 0xFFFFFFFF;

// Slots that carry which commands.
constexpr uint32_t kSlotData = 0;
// Slot n is addressed by report ID n + 1. For example, control commands go out with report ID 2
// and I2C with report ID 3.
constexpr uint32_t kSlotControl = 1;
constexpr uint32_t kSlotIic = 2;

// Command codes (bits 8..15 of an Input request's length, byte 2 of an Output report).
enum : uint8_t
{
    CODE_REG_WRITE = 0,
    CODE_REG_WRITE_ADDR = 1,
    CODE_REG_READ = 2,
    CODE_FLASH_ACCESS_MODE = 3,
    CODE_FLASH_GET_ID = 4,
    CODE_FLASH_SET_LEN = 5,
    CODE_IIC_WRITE = 6,
    CODE_IIC_READ = 7,
    CODE_GPIO_SET = 8,
    CODE_GPIO_WRITE = 9,
    CODE_GPIO_READ = 10,
    CODE_HDMI_INFO = 11,
    CODE_DRM_INFO = 12,
};

// Fixed-length Output commands: code, slot, length byte (bytes 1 .. last parameter).
struct FixedCommand
{
    uint8_t Code;
    uint32_t Slot;
    uint8_t LengthByte;
};
// LengthByte must equal byte 1 of the report, and the report must hold at least LengthByte + 1
// bytes. For example, REG_WRITE has length 10: code in byte 2, a 4-byte address in bytes 3 to 6,
// and a 4-byte value in bytes 7 to 10, so the report is at least 11 bytes.
constexpr FixedCommand kFixedCommands[] = {
    {CODE_REG_WRITE, kSlotControl, 10},
    {CODE_REG_WRITE_ADDR, kSlotControl, 6},
    {CODE_FLASH_ACCESS_MODE, kSlotControl, 7},
    {CODE_FLASH_SET_LEN, kSlotControl, 6},
    {CODE_GPIO_SET, kSlotControl, 4},
    {CODE_GPIO_WRITE, kSlotControl, 4},
    {CODE_GPIO_READ, kSlotControl, 3},
};

// Input commands and the slot each is asked on.
struct InputCommand
{
    uint8_t Code;
    uint32_t Slot;
};
// GPIO_READ appears in both tables. As an Output command it selects the pin; as an Input request
// it returns that pin's level.
constexpr InputCommand kInputCommands[] = {
    {CODE_REG_READ, kSlotControl},   {CODE_FLASH_GET_ID, kSlotControl},
    {CODE_GPIO_READ, kSlotControl},  {CODE_IIC_WRITE, kSlotIic},
    {CODE_IIC_READ, kSlotIic},       {CODE_HDMI_INFO, kSlotIic},
    {CODE_DRM_INFO, kSlotIic},
};

// Little-endian, the byte order of every multi-byte field in these reports.
uint32_t ReadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Emits a HID Report Count item. Up to 255 it uses the one-byte short form (0x95); larger counts
// use the two-byte form (0x96), low byte first. For example, 300 becomes 0x96, 0x2C, 0x01.
void AppendReportCount(std::vector<uint8_t>& d, uint16_t count)
{
    if (count <= 0xFF) {
        d.insert(d.end(), {0x95, static_cast<uint8_t>(count)});
    } else {
        d.insert(d.end(), {0x96, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
    }
}

} // namespace

// Returns 0 for a row outside the table. Create rejects such rows before it calls this.
uint32_t SimChipSize(uint32_t row)
{
    return row < kSimChipRows ? kChipBlocks[row] * kChipBlockBytes : 0;
}

std::unique_ptr<CSimDevice> CSimDevice::Create(const SimDeviceOptions& options, std::string& error)
{
    if (options.ChipRow >= kSimChipRows) {
        error = "chip row " + std::to_string(options.ChipRow) + " is not in the chip table (0 to " +
                std::to_string(kSimChipRows - 1) + ")";
        return nullptr;
    }
    // Each list may have at most kMaxSlots entries and no zero entry. The uint16_t element type
    // already caps each entry at 65535, and an empty list is accepted.
    for (const auto* counts : {&options.OutputReportCounts, &options.InputReportCounts}) {
        if (counts->size() > kMaxSlots ||
            std::find(counts->begin(), counts->end(), uint16_t{0}) != counts->end()) {
            error = "report counts must be 1 to 65535, at most 8 reports each way";
            return nullptr;
        }
    }
    std::unique_ptr<CSimDevice> device(new CSimDevice(options));
    // The flash is sized from the chip row and backed by FlashFile. When opening fails, the error
    // is left as the open call set it.
    if (!device->m_flash.Open(SimChipSize(options.ChipRow), options.FlashFile, error))
        return nullptr;
    return device;
}

// Same as the other overload, but the reason for a failure is dropped.
std::unique_ptr<CSimDevice> CSimDevice::Create(const SimDeviceOptions& options)
{
    std::string error;
    return Create(options, error);
}

// The reported chip ID starts as the row number. SetReportedChipId can later change what the
// device reports without changing the flash size.
CSimDevice::CSimDevice(const SimDeviceOptions& options)
    : m_options(options),
      m_nChipRow(options.ChipRow),
      m_nReportedChipId(static_cast<uint16_t>(options.ChipRow)),
      m_faults(options.Faults),
      m_rng(options.Faults.Seed),
      m_nLatencyUs(options.LatencyUs),
      m_bLogging(options.LogRequests)
{
    m_serial = options.Serial;
    // The four firmware version values go into registers 0x54, 0x58, 0x5C and 0x60, where a
    // register read returns them.
    for (uint32_t i = 0; i < 4; ++i)
        m_registers[0x54 + 4 * i] = options.FirmwareVersion[i];
}

CSimDevice::~CSimDevice()
{
    // Flushes the flash contents to their backing store before the device is destroyed.
    m_flash.Flush();
}

HidAttributes CSimDevice::Attributes() const
{
    HidAttributes attributes;
    attributes.VendorID = m_options.VendorId;
    attributes.ProductID = m_options.ProductId;
    attributes.VersionNumber = m_options.VersionNumber;
    return attributes;
}

// Example: with output counts {64} and input counts {64}, the descriptor gets 85 01 09 01 95 40 91
// 02, then 85 01 09 01 95 40 81 02. Report ID i + 1 always stands for slot i.
std::vector<uint8_t> CSimDevice::ReportDescriptor() const
{
    std::vector<uint8_t> d = {
        0x06, 0x00, 0xFF,   // Usage Page (vendor 0xFF00)
        0x09, 0x01,         // Usage (1)
        0xA1, 0x01,         // Collection (Application)
        0x15, 0x00,         //   Logical Minimum (0)
        0x26, 0xFF, 0x00,   //   Logical Maximum (255)
        0x75, 0x08,         //   Report Size (8)
    };
    // Outputs first, then inputs; each report its own ID and usage, so every
    // one is a value cap of its own, in slot order.
    for (uint8_t main : {uint8_t{0x91}, uint8_t{0x81}}) {
        const auto& counts = main == 0x91 ? m_options.OutputReportCounts : m_options.InputReportCounts;
        for (size_t i = 0; i < counts.size(); ++i) {
            const auto id = static_cast<uint8_t>(i + 1);
            d.insert(d.end(), {0x85, id, 0x09, id});   // Report ID, Usage
            AppendReportCount(d, counts[i]);
            d.insert(d.end(), {main, 0x02});           // Output/Input (Data,Var,Abs)
        }
    }
    d.push_back(0xC0);   // End Collection
    return d;
}

uint32_t CSimDevice::OutputReportLength(uint32_t slot) const
{
    // The length includes the report ID byte. For example, a count of 64 gives 65, and a slot that
    // does not exist gives 0.
    return slot < m_options.OutputReportCounts.size() ? m_options.OutputReportCounts[slot] + 1u : 0;
}

uint32_t CSimDevice::InputReportLength(uint32_t slot) const
{
    return slot < m_options.InputReportCounts.size() ? m_options.InputReportCounts[slot] + 1u : 0;
}

bool CSimDevice::Present() const
{
    return m_bPresent.load();
}

void CSimDevice::SetPresent(bool present)
{
    m_bPresent.store(present);
}

std::string CSimDevice::Serial() const
{
    std::lock_guard<std::mutex> lock(m_serialMutex);
    return m_serial;
}

void CSimDevice::SetSerial(const std::string& serial)
{
    std::lock_guard<std::mutex> lock(m_serialMutex);
    m_serial = serial;
}

// ---------------------------------------------------------------------------
// Requests

bool CSimDevice::Lock(int& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    error = 0;
    // Only one holder at a time: a second Lock before Unlock fails with EBUSY. The flash file is
    // locked as well, and if that fails the device stays unlocked.
    if (m_bLocked) {
        error = EBUSY;
        return false;
    }
    if (!m_flash.LockFile(error))
        return false;
    m_bLocked = true;
    return true;
}

void CSimDevice::Unlock()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Unlocking a device that is not locked does nothing, so Unlock may be called twice.
    if (!m_bLocked)
        return;
    m_flash.UnlockFile();
    m_bLocked = false;
}

int CSimDevice::LastRequestError() const
{
    return m_nLastError.load();
}

bool CSimDevice::BeginRequest()
{
    // Called with m_mutex held. Every request counts, even one refused later, and the first
    // request is number 1. So FailAtRequest = 3 hits the third request.
    ++m_nRequestCount;
    // Whatever the request runs into below, a device refusing it stalls it.
    m_nLastError.store(EPIPE);
    if (!m_bPresent.load()) {
        m_nLastError.store(ENODEV);
        return false;
    }
    if (m_nLatencyUs)
        std::this_thread::sleep_for(std::chrono::microseconds(m_nLatencyUs));
    // FailAtRequest = 0 disables the injected failure. Any other request goes through unchanged.
    if (m_faults.FailAtRequest == 0 || m_nRequestCount != m_faults.FailAtRequest)
        return true;
    switch (m_faults.FailWith) {
    case SimFailMode::Stall:
        return false;
    case SimFailMode::Timeout:
        m_nLastError.store(ETIMEDOUT);
        return false;
    // The device stays absent until SetPresent(true). Every later request gets ENODEV.
    case SimFailMode::Gone:
        m_bPresent.store(false);
        m_nLastError.store(ENODEV);
        return false;
    // This request itself succeeds. The flag then cuts the next successful input answer to 2
    // bytes, and it stays pending across output reports until then.
    case SimFailMode::Short:
        m_bShortPending = true;
        return true;
    }
    return false;
}

void CSimDevice::EndRequest()
{
    // With VanishAfterRequests = N, request N still succeeds. The device disappears as that
    // request ends, so request N + 1 gets ENODEV.
    if (m_faults.VanishAfterRequests && m_nRequestCount >= m_faults.VanishAfterRequests)
        m_bPresent.store(false);
}

bool CSimDevice::HandleOutputReport(const uint8_t* report, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // BeginRequest runs first, so a malformed or null report still counts toward faults and
    // latency. The request is logged even when refused, with report ID 0 when there are no bytes.
    bool ok = BeginRequest() && report && length > 0 && OutputReport(report, length);
    Record(true, report && length ? report[0] : 0, length, report, report ? length : 0, !ok);
    EndRequest();
    return ok;
}

bool CSimDevice::HandleInputRequest(uint8_t* buffer, uint32_t lengthArgument, uint32_t bufferSize,
                                    uint32_t& received)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The report ID is read before the request runs, because the answer overwrites buffer[0].
    const uint8_t id = buffer && bufferSize ? buffer[0] : 0;
    uint32_t answered = 0;
    bool ok = BeginRequest() && buffer && bufferSize > 0 &&
              InputRequest(buffer, lengthArgument, bufferSize, answered);
    // A short answer: the device sends less than it should (a flaky link).
    ++m_nInputRequests;
    // Example: with ShortAnswerAt = 2 and ShortAnswerBytes = 10, the second input request returns
    // 10 bytes instead of 65. Refused requests also advance m_nInputRequests.
    if (ok && m_faults.ShortAnswerAt && m_nInputRequests == m_faults.ShortAnswerAt &&
        answered > m_faults.ShortAnswerBytes)
        answered = m_faults.ShortAnswerBytes;
    if (ok && m_bShortPending) {
        m_bShortPending = false;
        if (answered > 2)
            answered = 2;
    }
    // The logged bytes are the answer, not the request, and nothing is logged for a refused
    // request.
    Record(false, id, lengthArgument, buffer, ok ? answered : 0, !ok);
    EndRequest();
    received = ok ? answered : 0;
    return ok;
}

bool CSimDevice::OutputReport(const uint8_t* report, uint32_t length)
{
    // Report ID 0 becomes 0xFFFFFFFF, which no slot check accepts.
    const uint32_t slot = report[0] - 1u;   // report ID n + 1 is slot n; ID 0 wraps to no slot
    // The report must be exactly its slot's length. A longer or shorter report is refused.
    if (slot >= m_options.OutputReportCounts.size() || length != OutputReportLength(slot))
        return false;
    if (slot == kSlotData)
        return length > kFlashDataOffset && FlashWriteData(report + kFlashDataOffset, length - kFlashDataOffset);
    return OutputCommand(slot, report, length);
}

bool CSimDevice::OutputCommand(uint32_t slot, const uint8_t* report, uint32_t length)
{
    // Every command needs at least the length byte and the code.
    if (length < 3)
        return false;
    const uint8_t lengthByte = report[1];
    const uint8_t code = report[2];

    if (code == CODE_IIC_WRITE || code == CODE_IIC_READ) {
        // Byte 3 device address, byte 4 count n, n bytes; a read adds its read count.
        const bool read = code == CODE_IIC_READ;
        if (slot != kSlotIic || length < 5)
            return false;
        const uint32_t n = report[4];
        // A write's length byte covers bytes 1 to 4 plus n data bytes; a read adds one more byte
        // for its read count. For example, writing 2 bytes needs length byte 6 and a report of at
        // least 7 bytes.
        const uint32_t expected = (read ? 5u : 4u) + n;
        if (lengthByte != static_cast<uint8_t>(expected) || expected + 1 > length)
            return false;
        return IicTransfer(report, read);
    }

    const FixedCommand* command = nullptr;
    // Codes are unique in the table, so at most one entry matches.
    for (const FixedCommand& c : kFixedCommands) {
        if (c.Code == code)
            command = &c;
    }
    if (!command || command->Slot != slot || command->LengthByte != lengthByte ||
        command->LengthByte + 1u > length)
        return false;

    const uint8_t* params = report + 3;
    switch (code) {
    case CODE_REG_WRITE:
        // Any 32-bit address is accepted, and writing creates the register if it did not exist.
        m_registers[ReadLe32(params)] = ReadLe32(params + 4);
        return true;
    case CODE_REG_WRITE_ADDR:
        m_nRegisterAddress = ReadLe32(params);
        return true;
    case CODE_FLASH_ACCESS_MODE: {
        // A new announcement ends whatever access was under way.
        const uint8_t mode = params[0];
        const uint32_t address = ReadLe32(params + 1);
        // The current access and any held address are dropped before validation. So even a
        // rejected access-mode command cancels a transfer in progress.
        m_access = SimFlashAccess();
        m_bAddressPending = false;
        if (mode > 3 || address >= m_flash.Size())
            return false;
        m_bAddressPending = true;
        m_nPendingMode = mode;
        m_nPendingAddress = address;
        return true;
    }
    case CODE_FLASH_SET_LEN: {
        const uint32_t len = ReadLe32(params);
        // The sum is computed in 64 bits so it cannot wrap. For example, on 4 MB flash, address
        // 0x3FFF00 with length 0x200 ends at 0x400100 and is refused. The held address is used up
        // either way, so the next set-length needs a new access-mode command.
        if (!m_bAddressPending || static_cast<uint64_t>(m_nPendingAddress) + len > m_flash.Size()) {
            m_bAddressPending = false;
            return false;
        }
        m_bAddressPending = false;
        // Direction stays at its default until the first data request of the access fixes it.
        m_access = SimFlashAccess();
        m_access.Active = true;
        m_access.Mode = m_nPendingMode;
        m_access.Address = m_nPendingAddress;
        m_access.Length = len;
        // Erasing restarts from the start of this access, so blocks reached again in a new access
        // are erased again.
        m_nErasedEnd = m_nPendingAddress;
        return true;
    }
    case CODE_GPIO_SET:
    case CODE_GPIO_WRITE:
    case CODE_GPIO_READ: {
        const uint8_t pin = params[0];
        if (pin >= kSimGpioPins)
            return false;
        if (code == CODE_GPIO_SET) {
            if (params[1] > 1)
                return false;
            // A nonzero Direction means output: GPIO_READ then returns the pin's own OutputLevel
            // instead of the external one.
            m_gpio[pin].Direction = params[1];
        } else if (code == CODE_GPIO_WRITE) {
            m_gpio[pin].OutputLevel = params[1] ? 1 : 0;
        } else {
            m_nGpioSelected = pin;
        }
        return true;
    }
    default:
        return false;
    }
}

// Handles the request half of an I2C transfer. It stores the result code and the read bytes, which
// the matching CODE_IIC_WRITE or CODE_IIC_READ input request then returns.
bool CSimDevice::IicTransfer(const uint8_t* report, bool read)
{
    const uint8_t address = report[3];
    const uint32_t n = report[4];
    const uint8_t* bytes = report + 5;
    uint32_t readCount = 0;
    if (read) {
        // The read count is the byte after the n data bytes. OutputCommand has already checked
        // that the report reaches it.
        readCount = report[5 + n];
        // The answer (result code, then the bytes) has to fit the input report.
        if (1 + readCount > InputReportLength(kSlotIic))
            return false;
    }

    m_iicPending = read ? IicPending::Read : IicPending::Write;
    m_nIicReadCount = readCount;
    m_iicReadData.fill(0);
    // Any other address gets result 1 and all-zero read data, and the peripheral memory is left
    // alone.
    if (address != m_options.IicPeripheralAddress) {
        m_nIicResult = 1;   // nobody acknowledged the address
        return true;
    }
    // The peripheral: the first byte written sets its register pointer, further
    // bytes are stored from there on; reads continue from the pointer. Both wrap.
    if (n > 0) {
        m_nIicPointer = bytes[0];
        for (uint32_t i = 1; i < n; ++i)
            m_iicMemory[m_nIicPointer++] = bytes[i];
    }
    // Example: a read request carrying one byte 0x10 and read count 2 returns memory[0x10] and
    // memory[0x11], and leaves the pointer at 0x12.
    for (uint32_t i = 0; i < readCount; ++i)
        m_iicReadData[i] = m_iicMemory[m_nIicPointer++];
    m_nIicResult = 0;
    return true;
}

bool CSimDevice::InputRequest(uint8_t* buffer, uint32_t lengthArgument, uint32_t bufferSize,
                              uint32_t& answered)
{
    // Report ID n + 1 selects slot n here too, and ID 0 wraps to a slot that does not exist.
    const uint32_t slot = buffer[0] - 1u;
    if (slot >= m_options.InputReportCounts.size())
        return false;
    // The device answers at most one input report; the host buffer may be smaller.
    const uint32_t room = std::min(InputReportLength(slot), bufferSize);

    // For the data slot, lengthArgument limits how much of the report may be filled. For the other
    // slots it carries the command code instead.
    if (slot == kSlotData)
        return FlashReadData(buffer, std::min(room, lengthArgument), answered);

    // Example: a lengthArgument of 0x0441 carries code 4, CODE_FLASH_GET_ID.
    const auto code = static_cast<uint8_t>(lengthArgument >> 8);
    const InputCommand* command = nullptr;
    for (const InputCommand& c : kInputCommands) {
        if (c.Code == code)
            command = &c;
    }
    if (!command || command->Slot != slot)
        return false;

    // Large enough for the I2C answer: one result byte plus up to 255 read bytes.
    uint8_t answer[257] = {};
    uint32_t size = 0;
    switch (code) {
    case CODE_REG_READ: {
        // Reads the register last named by CODE_REG_WRITE_ADDR. A register never written reads as
        // 0.
        auto it = m_registers.find(m_nRegisterAddress);
        WriteLe32(answer, it == m_registers.end() ? 0 : it->second);
        size = 4;
        break;
    }
    case CODE_FLASH_GET_ID:
        // The chip ID goes out little-endian in two bytes.
        answer[0] = static_cast<uint8_t>(m_nReportedChipId);
        answer[1] = static_cast<uint8_t>(m_nReportedChipId >> 8);
        size = 2;
        break;
    case CODE_GPIO_READ: {
        const SimGpioPin& pin = m_gpio[m_nGpioSelected];
        answer[0] = pin.Direction ? pin.OutputLevel : pin.ExternalLevel;
        size = 1;
        break;
    }
    case CODE_IIC_WRITE:
    case CODE_IIC_READ:
        // The answer half has to follow the matching request.
        if (m_iicPending != (code == CODE_IIC_READ ? IicPending::Read : IicPending::Write))
            return false;
        answer[0] = m_nIicResult;
        std::memcpy(answer + 1, m_iicReadData.data(), m_nIicReadCount);
        size = 1 + m_nIicReadCount;
        break;
    case CODE_HDMI_INFO:
        std::memcpy(answer, m_hdmiInfo.data(), kSimHdmiInfoBytes);
        size = kSimHdmiInfoBytes;
        break;
    case CODE_DRM_INFO:
        std::memcpy(answer, m_drmInfo.data(), kSimDrmInfoBytes);
        size = kSimDrmInfoBytes;
        break;
    default:
        return false;
    }
    // A whole report: the answer from byte 0, zero after it, cut to what fits.
    std::memset(buffer, 0, room);
    std::memcpy(buffer, answer, std::min(size, room));
    // The whole report length is reported as answered, even when the answer is shorter.
    answered = room;
    return true;
}

// ---------------------------------------------------------------------------
// Flash

uint32_t CSimDevice::FlashChunk() const
{
    // Each data report carries as much as the output data report holds after
    // its 4-byte header; reads move the same amount, which is what the host
    // takes from each answer.
    const uint32_t out = OutputReportLength(kSlotData);
    // Example: an output data report of 65 bytes carries 61 data bytes. An access of 100 bytes
    // then moves 61 bytes, then 39.
    const uint32_t perReport = out > kFlashDataOffset ? out - kFlashDataOffset : 0;
    return std::min(m_access.Length - m_access.Done, perReport);
}

bool CSimDevice::FlashWriteData(const uint8_t* data, uint32_t length)
{
    // The access must be armed, not already reading, and not finished. The first data request
    // fixes the direction, so reads and writes cannot be mixed in one access.
    if (!m_access.Active || m_access.Direction == SimFlashDirection::Read ||
        m_access.Done >= m_access.Length)
        return false;
    // Data bytes beyond the remaining length are ignored. This happens on the last, partly filled
    // report.
    const uint32_t chunk = std::min(FlashChunk(), length);
    if (chunk == 0)
        return false;
    m_access.Direction = SimFlashDirection::Write;

    uint8_t* flash = m_flash.Data();
    const uint32_t begin = m_access.Address + m_access.Done;
    const uint32_t end = begin + chunk;
    const uint32_t accessEnd = m_access.Address + m_access.Length;
    // Erase each block the first time the access reaches it, but only the part
    // of the block inside the announced range.
    if (m_options.EraseBeforeProgram) {
        // The first pass erases from the access start to the end of its block. Later passes erase
        // whole blocks, and the last stops at the access end. Bytes of a block that lie outside
        // the access keep their contents.
        while (m_nErasedEnd < end) {
            const uint32_t blockEnd = (m_nErasedEnd / kSimFlashBlockSize + 1) * kSimFlashBlockSize;
            const uint32_t eraseEnd = std::min(blockEnd, accessEnd);
            std::memset(flash + m_nErasedEnd, 0xFF, eraseEnd - m_nErasedEnd);
            m_nErasedEnd = eraseEnd;
        }
    }
    ++m_nDataWrites;
    // With DropWriteAt set, that one write is acknowledged and counted as done, but the flash
    // stays unchanged.
    if (m_faults.DropWriteAt == 0 || m_nDataWrites != m_faults.DropWriteAt) {
        // NOR programming only ever clears bits.
        for (uint32_t i = 0; i < chunk; ++i)
            flash[begin + i] &= data[i];
    }
    m_access.Done += chunk;
    return true;
}

bool CSimDevice::FlashReadData(uint8_t* buffer, uint32_t room, uint32_t& answered)
{
    if (!m_access.Active || m_access.Direction == SimFlashDirection::Write ||
        m_access.Done >= m_access.Length)
        return false;
    // FlashChunk is the same size a write would move, so reads and writes step through the access
    // in equal chunks.
    const uint32_t chunk = FlashChunk();
    // A chunk the answer cannot hold is refused rather than cut: the host
    // would lose the rest while the device moved on.
    if (chunk == 0 || chunk > room)
        return false;
    m_access.Direction = SimFlashDirection::Read;

    const uint32_t address = m_access.Address + m_access.Done;
    std::memset(buffer, 0, room);
    std::memcpy(buffer, m_flash.Data() + address, chunk);
    ++m_nDataReads;
    // CorruptReadAt picks one read by count. The byte position comes from the seeded generator, so
    // the same Seed corrupts the same offset, and CorruptedAddress reports its flash address.
    if (m_faults.CorruptReadAt && m_nDataReads == m_faults.CorruptReadAt) {
        const uint32_t at = static_cast<uint32_t>(m_rng() % chunk);
        buffer[at] ^= 0xFF;
        m_nCorruptedAddress = address + at;
    }
    m_access.Done += chunk;
    answered = room;
    return true;
}

// ---------------------------------------------------------------------------
// Log

void CSimDevice::Record(bool isOutput, uint8_t reportId, uint32_t lengthArgument, const uint8_t* bytes,
                        uint32_t length, bool refused)
{
    // Called with m_mutex held. Requests not logged, because logging is off or the log is full,
    // are only counted.
    if (!m_bLogging || m_log.size() >= m_options.LogMaxEntries) {
        ++m_nUnlogged;
        return;
    }
    SimLogEntry entry;
    entry.IsOutput = isOutput;
    entry.ReportId = reportId;
    entry.LengthArgument = lengthArgument;
    entry.Length = length;
    entry.Refused = refused;
    if (bytes && length)
        entry.Bytes.assign(bytes, bytes + std::min(length, m_options.LogBytesPerEntry));
    m_log.push_back(std::move(entry));
}

std::vector<SimLogEntry> CSimDevice::Log() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can read it while requests keep arriving.
    return m_log;
}

void CSimDevice::ClearLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
    // The unlogged count restarts with the log.
    m_nUnlogged = 0;
}

void CSimDevice::SetLogging(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bLogging = enabled;
}

size_t CSimDevice::UnloggedRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nUnlogged;
}

// ---------------------------------------------------------------------------
// Faults

void CSimDevice::ArmFaults(const SimFaults& faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Request, read, write and input counters all restart, so FailAtRequest and the other
    // positions count from the next request. Reseeding makes the corruption offset repeatable.
    m_faults = faults;
    m_rng.seed(faults.Seed);
    m_nRequestCount = 0;
    m_nDataReads = 0;
    m_nDataWrites = 0;
    m_nInputRequests = 0;
    m_nCorruptedAddress = kNoAddress;
    m_bShortPending = false;
}

void CSimDevice::ResetRequestCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Restarts the counters like ArmFaults, but keeps the armed faults, the generator state and
    // the corrupted address.
    m_nRequestCount = 0;
    m_nDataReads = 0;
    m_nDataWrites = 0;
    m_nInputRequests = 0;
    m_bShortPending = false;
}

uint32_t CSimDevice::RequestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nRequestCount;
}

uint32_t CSimDevice::CorruptedAddress() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nCorruptedAddress;
}

void CSimDevice::SetLatencyUs(uint32_t latencyUs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nLatencyUs = latencyUs;
}

// ---------------------------------------------------------------------------
// State for tests

uint32_t CSimDevice::Register(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_registers.find(address);
    return it == m_registers.end() ? 0 : it->second;
}

void CSimDevice::SetRegister(uint32_t address, uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registers[address] = value;
}

uint8_t CSimDevice::IicByte(uint8_t reg) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iicMemory[reg];
}

void CSimDevice::SetIicByte(uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iicMemory[reg] = value;
}

SimGpioPin CSimDevice::Gpio(uint32_t pin) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A pin outside the range reads as a default pin.
    return pin < kSimGpioPins ? m_gpio[pin] : SimGpioPin();
}

void CSimDevice::SetGpioExternalLevel(uint32_t pin, uint8_t level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (pin < kSimGpioPins)
        m_gpio[pin].ExternalLevel = level ? 1 : 0;
}

void CSimDevice::SetHdmiInfo(const std::array<uint8_t, kSimHdmiInfoBytes>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hdmiInfo = bytes;
}

void CSimDevice::SetDrmInfo(const std::array<uint8_t, kSimDrmInfoBytes>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_drmInfo = bytes;
}

uint32_t CSimDevice::FlashSize() const
{
    // No lock is taken because the size never changes after Create.
    return m_flash.Size();   // fixed once created
}

void CSimDevice::SetReportedChipId(uint16_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the reported ID changes: the flash keeps the size of the original row.
    m_nReportedChipId = id;
}

std::vector<uint8_t> CSimDevice::FlashBytes(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint32_t size = m_flash.Size();
    if (address >= size)
        return {};
    // The range is clipped to the end of flash. For example, on 4 MB flash, address 0x3FFFF0 with
    // length 0x100 returns 16 bytes.
    const uint32_t n = std::min(length, size - address);
    return std::vector<uint8_t>(m_flash.Data() + address, m_flash.Data() + address + n);
}

std::vector<uint8_t> CSimDevice::FlashBytes() const
{
    return FlashBytes(0, m_flash.Size());
}

bool CSimDevice::PokeFlash(uint32_t address, const uint8_t* data, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Writes straight into flash, without erasing or AND-programming. A range past the end is
    // refused before anything is written.
    if (static_cast<uint64_t>(address) + length > m_flash.Size() || (length && !data))
        return false;
    if (length)
        std::memcpy(m_flash.Data() + address, data, length);
    return true;
}

void CSimDevice::EraseFlash()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sets every byte to the erased value 0xFF regardless of any access in progress.
    std::memset(m_flash.Data(), 0xFF, m_flash.Size());
}

SimFlashAccess CSimDevice::CurrentAccess() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_access;
}

void CSimDevice::FlushFlash()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Pushes the current contents to the flash file under the lock, so the contents do not change
    // while they are written out.
    m_flash.Flush();
}
