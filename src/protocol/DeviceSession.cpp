/*
 * Runs the device's commands on top of one open HID device, reached through a backend that is
 * supplied at construction. Opening keeps one search record and allocates a zeroed buffer for each
 * of the three output report slots. A command takes the recursive mutex, clears the last failure,
 * stages a slot buffer with Stage and fills its parameters from byte 3 on. Send then builds and
 * dispatches the Output report, and Fetch requests the Input report that carries the answer.
 * Answers are read from m_hidDevice.InputReportBuf. Every refusal or transport error is kept in
 * m_failure for LastFailure, and bursts report progress to an optional observer.
 */
#include "DeviceSession.h"

#include "Diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Low byte first: 0x12345678 is stored as 78 56 34 12.
void WriteLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The inverse of WriteLe32: bytes 78 56 34 12 give 0x12345678.
uint32_t ReadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Writes only the log line. Callers record the matching FailureRecord themselves.
void WriteFailure(const char* name)
{
    DebugOutputF("Unknown error: Couldn't execute %s function\n", name);
}

// Refuse compares reasons by content with strcmp, so a reason meaning "no device" must be exactly
// this text to be classed as NoDevice.
constexpr char kNoDeviceOpen[] = "no device is open";

} // namespace

CDeviceSession::CDeviceSession(CHidBackend& backend) : m_backend(backend)
{
    // Sets up the record so that CloseDevice and CanRunCommands work before any open.
    PrepareHidDevice(&m_hidDevice);
}

CDeviceSession::~CDeviceSession()
{
    CloseDevice();
}

void CDeviceSession::FreeReportBuffers()
{
    m_pReportBuf0.reset();
    m_pReportBuf1.reset();
    m_pReportBuf2.reset();
}

// Zeroing the lengths makes FlashChunkSize return 0 and PayloadOfSlot report empty slots until the
// next open.
void CDeviceSession::CloseDevice()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ReleaseHidDevice(&m_hidDevice);
    FreeReportBuffers();
    m_nReportLen0 = m_nReportLen1 = m_nReportLen2 = 0;
    m_bDeviceOpened = 0;
}

// The order of checks matters: a busy device wins over a missing one, and only an open record is
// moved in. The session counts as opened before the buffers are allocated, so a device short of
// slots stays open but fails CanRunCommands.
OpenDeviceResult CDeviceSession::TakeSearchResult(std::unique_ptr<HidDevice[]> records, uint32_t index)
{
    if (m_search.m_bDeviceBusy)
        return OpenDeviceResult::Busy;
    if (index == HID_NO_DEVICE_INDEX || !records)
        return OpenDeviceResult::NotFound;
    // A match whose tables could not be built is left closed by the search: it
    // is never taken as an open device.
    if (!HidDeviceIsOpen(&records[index]))
        return OpenDeviceResult::NotUsable;
    m_hidDevice = std::move(records[index]);
    // Only the chosen record is kept. Freeing the array releases every other match the search
    // produced.
    records.reset();
    m_bDeviceOpened = 1;

    // One buffer is needed for each of output slots 0, 1 and 2. With fewer slots, no buffers are
    // made.
    if (m_hidDevice.Caps.NumberOutputValueCaps < 3) {
        DebugOutput("Error initializing flash and RW buffer\n");
        return OpenDeviceResult::OpenedWithoutBuffers;
    }
    std::unique_ptr<uint8_t[]>* buffers[3] = {&m_pReportBuf0, &m_pReportBuf1, &m_pReportBuf2};
    uint32_t* lengths[3] = {&m_nReportLen0, &m_nReportLen1, &m_nReportLen2};
    bool allocated = true;
    // The loop goes on after a failed allocation so that every slot still gets its length. The ()
    // zero-fills each buffer, so a slot of 64 gets 64 zero bytes.
    for (uint32_t slot = 0; slot < 3; ++slot) {
        *lengths[slot] = SlotLength(m_hidDevice, 1, slot);
        buffers[slot]->reset(new (std::nothrow) uint8_t[*lengths[slot]]());
        if (!*buffers[slot])
            allocated = false;
    }
    if (!allocated) {
        DebugOutput("Error allocating memory\n");
        return OpenDeviceResult::OpenedWithoutBuffers;
    }
    return OpenDeviceResult::Opened;
}

// Any earlier device is closed and the failure cleared before the search. The index output is set
// to HID_NO_DEVICE_INDEX first, so it stays there when the search fails.
OpenDeviceResult CDeviceSession::OpenDevice(uint16_t vendorId, uint16_t productId,
                                            uint32_t* deviceIndex)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Opening again releases what an earlier open left behind.
    CloseDevice();
    BeginCommand();
    if (deviceIndex)
        *deviceIndex = HID_NO_DEVICE_INDEX;
    m_search.m_wVendorId = vendorId;
    m_search.m_wProductId = productId;
    DebugOutputF("Open Device Info--VID/PID (0x%04x~0x%04x) \n", m_search.m_wVendorId,
                 m_search.m_wProductId);
    std::unique_ptr<HidDevice[]> records;
    if (!FindMatchingHidDevice(m_backend, &m_search, &records))
        return RecordOpenResult(OpenDeviceResult::SearchFailed);
    if (deviceIndex)
        *deviceIndex = m_search.m_nDeviceIndex;
    return RecordOpenResult(TakeSearchResult(std::move(records), m_search.m_nDeviceIndex));
}

bool CDeviceSession::SetSelection(const char* port, const char* serial)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The selection is kept in m_search and limits later OpenDevice searches. OpenDevicePath
    // carries it over without applying it.
    return SetHidSearchSelection(&m_search, port, serial);
}

OpenDeviceResult CDeviceSession::OpenDevicePath(const char* path, uint16_t vendorId,
                                                uint16_t productId)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CloseDevice();
    BeginCommand();
    // A path names the interface itself: the port and serial limits stay for
    // later searches but do not apply.
    HidSearchState fresh;
    // Only the port and serial pass into the fresh state. The match flag, the problem text and the
    // busy flag from earlier searches start over from their defaults.
    SetHidSearchSelection(&fresh, m_search.m_szPort, m_search.m_szSerial);
    m_search = fresh;
    m_search.m_wVendorId = vendorId;
    m_search.m_wProductId = productId;
    DebugOutputF("Open Device Info--VID/PID (0x%04x~0x%04x) \n", m_search.m_wVendorId,
                 m_search.m_wProductId);
    std::unique_ptr<HidDevice[]> record(new (std::nothrow) HidDevice[1]);
    if (!record)
        return RecordOpenResult(OpenDeviceResult::SearchFailed);
    OpenHidInterface(m_backend, path, FALSE, FALSE, FALSE, FALSE, &record[0], &m_search);
    // A single record means index 0 when the interface matched, and otherwise NotFound.
    return RecordOpenResult(
        TakeSearchResult(std::move(record), m_search.m_bDeviceMatched ? 0 : HID_NO_DEVICE_INDEX));
}

// Maps an outcome onto m_failure and returns it unchanged, so callers can return the result
// straight away. Opened leaves the failure cleared by BeginCommand. Details longer than
// kFailureDetailSize are cut by snprintf.
OpenDeviceResult CDeviceSession::RecordOpenResult(OpenDeviceResult result)
{
    char text[kFailureDetailSize];
    switch (result) {
    case OpenDeviceResult::SearchFailed:
        SetFailure(m_failure, FailureKind::Refused, "device search", 0,
                   "Cannot list the HID interfaces of this machine.");
        break;
    case OpenDeviceResult::NotFound:
        // Problem text from the search means the interface was found but could not be opened, so
        // it is recorded as a permission error with EACCES.
        if (m_search.m_szProblem[0]) {
            SetFailure(m_failure, FailureKind::Permission, "Open Device", EACCES, m_search.m_szProblem);
        } else {
            std::snprintf(text, sizeof text, "No HID interface with VID %04X PID %04X was found.",
                          m_search.m_wVendorId, m_search.m_wProductId);
            SetFailure(m_failure, FailureKind::NoDevice, "Open Device", 0, text);
        }
        break;
    case OpenDeviceResult::Busy:
        SetFailure(m_failure, FailureKind::Busy, "Open Device", EBUSY, m_search.m_szProblem);
        break;
    case OpenDeviceResult::NotUsable:
        std::snprintf(text, sizeof text,
                      "The device with VID %04X PID %04X was found, but its report tables could "
                      "not be built.",
                      m_search.m_wVendorId, m_search.m_wProductId);
        SetFailure(m_failure, FailureKind::Refused, "Open Device", 0, text);
        break;
    case OpenDeviceResult::OpenedWithoutBuffers:
        std::snprintf(text, sizeof text,
                      "the device has %u output and %u input report slots; 3 of each are needed",
                      m_hidDevice.Caps.NumberOutputValueCaps, m_hidDevice.Caps.NumberInputValueCaps);
        SetFailure(m_failure, FailureKind::DoesNotFit, "Open Device", 0, text);
        break;
    case OpenDeviceResult::Opened:
        break;
    }
    return result;
}

// This is stricter than opening, which only counts output slots: it also needs three input slots
// and all three buffers.
bool CDeviceSession::CanRunCommands() const
{
    return m_bDeviceOpened && HidDeviceIsOpen(&m_hidDevice) && m_pReportBuf0 && m_pReportBuf1 &&
           m_pReportBuf2 && m_hidDevice.Caps.NumberInputValueCaps >= 3;
}

void CDeviceSession::FormatDeviceLine(uint32_t deviceIndex, char* text, size_t size) const
{
    std::snprintf(text, size, "Device #%d: VID: 0x%04X  PID: 0x%04X  UsagePage: 0x%X  Usage: 0x%X",
                  static_cast<int>(deviceIndex), m_hidDevice.Attributes.VendorID,
                  m_hidDevice.Attributes.ProductID, m_hidDevice.Caps.UsagePage,
                  m_hidDevice.Caps.Usage);
}

void CDeviceSession::Refuse(const char* name, const char* reason)
{
    DebugOutputF("%s refused: %s\n", name, reason);
    WriteFailure(name);
    // Nothing was sent: the request does not fit what the device declared,
    // or there is no device to send it to.
    const bool noDevice = std::strcmp(reason, kNoDeviceOpen) == 0;
    SetFailure(m_failure, noDevice ? FailureKind::NoDevice : FailureKind::DoesNotFit, name, 0,
               noDevice ? "No device is open." : reason);
}

void CDeviceSession::RecordTransportFailure(const char* name, int error)
{
    // The handle's own detail text is used when a handle exists. The kind comes from the errno.
    const char* detail = m_hidDevice.Handle ? m_hidDevice.Handle->ErrorDetail() : nullptr;
    SetFailure(m_failure, FailureKindFromErrno(error), name, error, detail);
}

FailureRecord CDeviceSession::LastFailure() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_failure;
}

void CDeviceSession::BeginCommand()
{
    ClearFailure(m_failure);
}

// A slot past 2 gives null with length 0.
uint8_t* CDeviceSession::PayloadOfSlot(uint32_t slot, uint32_t* length) const
{
    switch (slot) {
    case 0: *length = m_nReportLen0; return m_pReportBuf0.get();
    case 1: *length = m_nReportLen1; return m_pReportBuf1.get();
    case 2: *length = m_nReportLen2; return m_pReportBuf2.get();
    default: *length = 0; return nullptr;
    }
}

bool CDeviceSession::SendEntry(const CommandEntry& entry, const char* name, uint8_t* payload)
{
    uint32_t payloadSize = 0;
    uint8_t* slotPayload = PayloadOfSlot(entry.ReportSlot, &payloadSize);
    // A payload that is not the slot's own buffer gets size 0, and BuildCommandCall then refuses
    // it. Callers must pass a buffer from Stage, or m_pReportBuf0.
    if (payload != slotPayload)
        payloadSize = 0;   // only the slot's own buffer is known to be long enough
    HidCallParams params;
    HidCallStatus status{0, 0};
    const char* reason = nullptr;
    // BuildCommandCall leaves reason null only when it is not reached, so a null reason here means
    // no device is open.
    if (!m_bDeviceOpened || !BuildCommandCall(m_hidDevice, &params, entry, payload, payloadSize, &reason)) {
        Refuse(name, reason ? reason : kNoDeviceOpen);
        return false;
    }
    const bool ok = DispatchHidCall(SetOutputReport, &params, &status) && !status.Failed;
    if (m_pTracer)
        m_pTracer->OnOutputReport(params.ReportBuffer, params.ReportLength, ok);
    if (!ok) {
        WriteFailure(name);
        RecordTransportFailure(name, params.ReportErrno);
    }
    return ok;
}

bool CDeviceSession::Send(int row, uint8_t* payload, const char* name)
{
    return SendEntry(g_commandTable[row], name ? name : g_commandNames[row], payload);
}

// The length the device is asked for comes from BuildCommandCall. needed is the least answer the
// caller will read. On success the answer stays in m_hidDevice.InputReportBuf for the caller to
// copy before the next Fetch.
bool CDeviceSession::Fetch(int row, uint32_t needed, const char* name)
{
    if (!name)
        name = g_commandNames[row];
    HidCallParams params;
    HidCallStatus status{0, 0};
    const char* reason = nullptr;
    if (!m_bDeviceOpened ||
        !BuildCommandCall(m_hidDevice, &params, g_commandTable[row], nullptr, 0, &reason)) {
        Refuse(name, reason ? reason : kNoDeviceOpen);
        return false;
    }
    const bool ok = DispatchHidCall(GetInputReport, &params, &status) && !status.Failed;
    if (m_pTracer) {
        // What the device answered, up to the slot length.
        const uint32_t slot = SlotLength(m_hidDevice, 0, g_commandTable[row].ReportSlot);
        m_pTracer->OnInputReport(params.ReportLength, params.ReportBuffer,
                                 ok ? std::min(slot, params.ReportReceived) : 0, ok);
    }
    if (!ok) {
        WriteFailure(name);
        RecordTransportFailure(name, params.ReportErrno);
        return false;
    }
    // An answer shorter than what the command reads would leave earlier bytes
    // in the receive buffer to be taken as the device's.
    if (params.ReportReceived < needed) {
        DebugOutputF("%s refused: the device answered %u of %u bytes\n", name,
                     params.ReportReceived, needed);
        WriteFailure(name);
        SetFailure(m_failure, FailureKind::ShortAnswer, name);
        m_failure.Received = params.ReportReceived;
        m_failure.Expected = needed;
        return false;
    }
    return true;
}

// Checks that the slot has room for the three header bytes plus parameterBytes: a register write
// needs 3 + 8 = 11. It then zeroes the whole slot, so every byte past the parameters goes out as
// zero.
bool CDeviceSession::Stage(int row, uint32_t parameterBytes, StagedPayload& out)
{
    uint32_t length = 0;
    uint8_t* buffer = PayloadOfSlot(g_commandTable[row].ReportSlot, &length);
    const char* reason = !m_bDeviceOpened ? "no device is open"
                         : !buffer        ? "the device has no buffer for its report"
                         : length < 3u + parameterBytes ? "its parameters do not fit the report"
                                                        : nullptr;
    if (reason) {
        Refuse(g_commandNames[row], reason);
        return false;
    }
    std::memset(buffer, 0, length);
    out = StagedPayload{buffer, length};
    return true;
}

// An op that is neither write nor read returns 1 and sends nothing. A write puts the address at
// bytes 3 to 6 and the value at 7 to 10. A read sends the address, then reads a 4-byte answer
// decoded low byte first.
int CDeviceSession::RegisterAccess(int op, uint32_t address, uint32_t* value)
{
    if (op != OP_REG_WRITE && op != OP_REG_READ)
        return 1;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    BeginCommand();
    StagedPayload s{};
    if (op == OP_REG_WRITE) {
        if (!Stage(REPORT_REG_WRITE, 8u, s))
            return 0;
        WriteLe32(s.Buffer + 3, address);
        WriteLe32(s.Buffer + 7, *value);
        return Send(REPORT_REG_WRITE, s.Buffer) ? 1 : 0;
    }
    if (!Stage(REPORT_REG_WRITE_ADDR, 4u, s))
            return 0;
    WriteLe32(s.Buffer + 3, address);
    if (!Send(REPORT_REG_WRITE_ADDR, s.Buffer) || !Fetch(REPORT_REG_READ, 4))
        return 0;
    std::memset(s.Buffer, 0, s.Length);
    // The answer goes through the zeroed slot buffer before decoding, so only its first four bytes
    // count.
    std::memcpy(s.Buffer, m_hidDevice.InputReportBuf.get(), 4);
    *value = ReadLe32(s.Buffer);
    return 1;
}

// An op other than write or read returns 1 and sends nothing. A read with count 2 needs 5
// parameter bytes, so the slot must be at least 8 bytes long. The answer, a result code and for a
// read the bytes read, is copied back over data. data must hold both count and answerBytes bytes.
int CDeviceSession::IicAccess(int op, uint8_t deviceAddress, uint8_t count, uint8_t* data,
                              uint8_t readCount)
{
    if (op != OP_IIC_WRITE && op != OP_IIC_READ)
        return 1;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    BeginCommand();
    const int outRow = op == OP_IIC_WRITE ? REPORT_IIC_WRITE_OUTPUT : REPORT_IIC_READ_OUTPUT;
    const int inRow = op == OP_IIC_WRITE ? REPORT_IIC_WRITE_INPUT : REPORT_IIC_READ_INPUT;
    // Header, device address, count, the bytes, and for a read the read count.
    const uint32_t parameterBytes = 2u + count + (op == OP_IIC_READ ? 1u : 0u);
    StagedPayload s{};
    if (!Stage(outRow, parameterBytes, s))
            return 0;
    // The answer (result code and the bytes read) must fit the input report.
    const uint32_t answerBytes = op == OP_IIC_READ ? readCount + 1u : 1u;
    // Checked before anything is sent, so a request whose answer could not be returned is never
    // started.
    if (SlotLength(m_hidDevice, 0, g_commandTable[inRow].ReportSlot) < answerBytes) {
        Refuse(g_commandNames[outRow], "the answer does not fit the device's report");
        return 0;
    }
    s.Buffer[3] = deviceAddress;
    s.Buffer[4] = count;
    std::memcpy(s.Buffer + 5, data, count);
    CommandEntry entry = g_commandTable[outRow];
    if (op == OP_IIC_READ) {
        s.Buffer[5 + count] = readCount;
        // Only the low byte grows, by count plus the read-count byte, and higher bits are kept. A
        // base of 4 with count 2 becomes 7. The cast wraps, so 4 + 255 + 1 gives 4.
        entry.CommandLength = (entry.CommandLength & ~0xFFu) |
                              static_cast<uint8_t>(entry.CommandLength + count + 1u);
    } else {
        entry.CommandLength =
            (entry.CommandLength & ~0xFFu) | static_cast<uint8_t>(entry.CommandLength + count);
    }
    if (!SendEntry(entry, g_commandNames[outRow], s.Buffer) || !Fetch(inRow, answerBytes))
        return 0;
    std::memcpy(data, m_hidDevice.InputReportBuf.get(), answerBytes);
    return 1;
}

int CDeviceSession::GpioAccess(int op, uint8_t gpioNumber, uint8_t* value)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    BeginCommand();
    StagedPayload s{};
    // Any op other than set or write is taken as a read.
    if (op == OP_GPIO_SET || op == OP_GPIO_WRITE) {
        const int row = op == OP_GPIO_SET ? REPORT_GPIO_SET : REPORT_GPIO_WRITE;
        if (!Stage(row, 2u, s))
            return 0;
        s.Buffer[3] = gpioNumber;
        s.Buffer[4] = *value;
        return Send(row, s.Buffer) ? 1 : 0;
    }
    if (!Stage(REPORT_GPIO_READ_OUTPUT, 1u, s))
            return 0;
    s.Buffer[3] = gpioNumber;
    if (!Send(REPORT_GPIO_READ_OUTPUT, s.Buffer) || !Fetch(REPORT_GPIO_READ_INPUT, 1))
        return 0;
    *value = m_hidDevice.InputReportBuf[0];
    return 1;
}

// Flash data starts at byte 4 of the slot 0 buffer, so a 64-byte slot carries chunks of 60. The
// size is 0 when there is no buffer or the slot is 4 bytes or shorter.
uint32_t CDeviceSession::FlashChunkSize() const
{
    return (m_pReportBuf0 && m_nReportLen0 > 4) ? m_nReportLen0 - 4 : 0;
}

// Sends the access mode (mode at byte 3, address at bytes 4 to 7), then the length (bytes 3 to 6),
// then reads or writes one data report. An op that is neither read nor write stops after the mode
// and length and returns 1.
int CDeviceSession::FlashAccess(int op, uint8_t accessMode, uint32_t address, uint32_t length,
                                uint8_t* buffer)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    BeginCommand();
    // A single data report carries the whole access: refuse one that does not
    // fit, before anything is announced.
    if (op == AP_FLASH_WRITE && (length > FlashChunkSize() || !buffer)) {
        Refuse(g_commandNames[REPORT_FLASH_WRITE], "the data does not fit one report");
        return 0;
    }
    // A read must fit both slot 0 of the input caps and the receive buffer, since it is copied out
    // in one piece.
    if (op == AP_FLASH_READ &&
        (length > SlotLength(m_hidDevice, 0, 0) || length > m_hidDevice.InputReportBufLength || !buffer)) {
        Refuse(g_commandNames[REPORT_FLASH_READ], "the data does not fit one report");
        return 0;
    }
    StagedPayload s{};
    if (!Stage(REPORT_FLASH_ACCESS_MODE, 5u, s))
            return 0;
    s.Buffer[3] = accessMode;
    WriteLe32(s.Buffer + 4, address);
    if (!Send(REPORT_FLASH_ACCESS_MODE, s.Buffer))
        return 0;
    if (!Stage(REPORT_FLASH_SET_LEN, 4u, s))
            return 0;
    WriteLe32(s.Buffer + 3, length);
    if (!Send(REPORT_FLASH_SET_LEN, s.Buffer))
        return 0;
    if (op == AP_FLASH_READ) {
        if (!Fetch(REPORT_FLASH_READ, length))
            return 0;
        std::memset(buffer, 0, length);
        std::memcpy(buffer, m_hidDevice.InputReportBuf.get(), length);
    } else if (op == AP_FLASH_WRITE) {
        // The data goes in at byte 4 of the zeroed slot 0 buffer, the same layout FlashChunkSize
        // counts on.
        std::memset(m_pReportBuf0.get(), 0, m_nReportLen0);
        std::memcpy(m_pReportBuf0.get() + 4, buffer, length);
        if (!Send(REPORT_FLASH_WRITE, m_pReportBuf0.get()))
            return 0;
    }
    return 1;
}

// Moves total bytes in chunks of FlashChunkSize, starting at base + offset for writes and
// compares. It returns the bytes not moved and sets *done to the bytes moved. With 150 bytes and
// 60-byte chunks it sends 60, 60 and 30. The observer hears of the start even when the transfer is
// refused.
uint32_t CDeviceSession::BurstFlashTransfer(int kind, uint32_t total, const uint8_t* base,
                                            uint32_t offset, uint32_t* done)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    BeginCommand();
    uint32_t remaining = total;
    uint32_t doneBytes = 0;
    const uint32_t largest = FlashChunkSize();
    const bool reads = kind != BURST_WRITE;
    if (m_pObserver)
        m_pObserver->OnTransferBegin(kind == BURST_WRITE     ? TransferPhase::Write
                                     : kind == BURST_COMPARE ? TransferPhase::Compare
                                                             : TransferPhase::Read,
                                     total);
    // Refuse what could only move garbage: no data buffer, an input report too
    // short for a chunk, or no memory image or file to move it from or to.
    const char* refusal = nullptr;
    if (remaining > 0) {
        if (largest == 0)
            refusal = "the device has no flash data report";
        else if (reads && (SlotLength(m_hidDevice, 0, 0) < std::min(largest, remaining) ||
                           m_hidDevice.InputReportBufLength < largest))
            refusal = "the device's input report is shorter than a chunk";
        else if (kind != BURST_READ_TO_FILE && !base)
            refusal = "there is no image in memory";
        else if (kind == BURST_READ_TO_FILE && !m_pFileWriter)
            refusal = "there is no file to write to";
    }
    if (refusal) {
        Refuse(kind == BURST_WRITE ? "BURST_FLASH_WRITE" : "BURST_FLASH_READ", refusal);
        *done = 0;
        return remaining;
    }

    bool writeFailed = false;
    uint32_t failedLength = 0;
    while (remaining > 0) {
        // Only a dump to a file can be stopped, and only between chunks, so a chunk already
        // started always finishes.
        if (kind == BURST_READ_TO_FILE && m_pStopFlag && m_pStopFlag->load()) {
            DebugOutputF("FlashRead -- Read stopped, data(0x%08x~0x%08x) \n", doneBytes, total);
            SetFailure(m_failure, FailureKind::Stopped, "BURST_FLASH_READ");
            break;
        }
        const uint32_t chunk = remaining < largest ? remaining : largest;
        std::memset(m_pReportBuf0.get(), 0, m_nReportLen0);
        if (kind == BURST_WRITE) {
            std::memcpy(m_pReportBuf0.get() + 4, base + offset + doneBytes, chunk);
            if (!Send(REPORT_FLASH_WRITE, m_pReportBuf0.get(), "BURST_FLASH_WRITE"))
                break;
        } else {
            if (!Fetch(REPORT_FLASH_READ, chunk, "BURST_FLASH_READ"))
                break;
            // The chunk is copied into the slot 0 buffer so that the compare and the file write
            // both read from one place.
            std::memcpy(m_pReportBuf0.get(), m_hidDevice.InputReportBuf.get(), chunk);
            if (kind == BURST_COMPARE) {
                if (std::memcmp(m_pReportBuf0.get(), base + offset + doneBytes, chunk) != 0) {
                    DebugOutputF("FlashWrite -- Compare data fail, data(0x%08x~0x%08x) \n",
                                 offset + doneBytes, offset + doneBytes + chunk);
                    SetFailure(m_failure, FailureKind::Differs, "BURST_FLASH_READ");
                    m_failure.HasRange = true;
                    m_failure.RangeStart = offset + doneBytes;
                    m_failure.RangeEnd = offset + doneBytes + chunk;
                    break;
                }
            } else if (m_pFileWriter->WriteFlashFile(m_pReportBuf0.get(), chunk) < chunk) {
                writeFailed = true;
                failedLength = chunk;
                break;
            }
        }
        remaining -= chunk;
        doneBytes += chunk;
        if (m_pObserver)
            m_pObserver->OnTransferProgress(doneBytes);
    }
    if (kind == BURST_READ_TO_FILE && total > 0) {
        // A queued writer may still be writing chunks counted as done above; a
        // chunk that fails there ends the dump at that chunk, as a failure at
        // once would have (the chunks after it are not written).
        uint32_t before = 0;
        uint32_t length = 0;
        // before is where the writer's failing chunk starts, and it is taken only when it lies
        // within what the loop counted. With 180 bytes done and a failure at 120 of length 60,
        // done falls back to 120 and remaining becomes total - 120.
        if (!m_pFileWriter->CompleteWrites(&before, &length) && before <= doneBytes) {
            writeFailed = true;
            failedLength = length;
            doneBytes = before;
            remaining = total - before;
            if (m_pObserver)
                m_pObserver->OnTransferProgress(doneBytes);
        }
        if (writeFailed) {
            DebugOutputF("FlashRead -- Read data fail, data(0x%08x~0x%08x) \n", doneBytes,
                         doneBytes + failedLength);
            m_pFileWriter->DescribeWriteFailure(m_failure);
            m_failure.HasRange = true;
            m_failure.RangeStart = doneBytes;
            m_failure.RangeEnd = doneBytes + failedLength;
        }
    }
    // Completion is reported only when nothing is left. A total of 0 reports completion at once.
    if (remaining == 0 && m_pObserver)
        m_pObserver->OnTransferComplete();
    *done = doneBytes;
    return remaining;
}

int CDeviceSession::GetFirmwareVersion(char text[kFirmwareVersionTextSize])
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    BeginCommand();
    char version[kFirmwareVersionTextSize] = "";
    size_t at = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t value = 0;
        if (!RegisterAccess(OP_REG_READ, 0x54 + 4 * i, &value))
            return 0;
        at += static_cast<size_t>(std::snprintf(version + at, sizeof version - at,
                                                i < 3 ? "%02x." : "%02x", value & 0xFF));
    }
    std::memcpy(text, version, sizeof version);
    return 1;
}

int CDeviceSession::GetHdmiInfo(char text[kHdmiInfoTextSize], bool* requestOk)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    BeginCommand();
    const char* name = g_commandNames[REPORT_HDMI_INFO];
    // Both the slot 2 output buffer and the slot 2 input report must hold the information, since
    // the answer is staged through the former.
    if (!m_pReportBuf2 || m_nReportLen2 < kHdmiInfoLength ||
        SlotLength(m_hidDevice, 0, 2) < kHdmiInfoLength) {
        Refuse(name, "the device's reports are shorter than the HDMI information");
        *requestOk = false;
        return 0;
    }
    *requestOk = Fetch(REPORT_HDMI_INFO, kHdmiInfoLength);   // writes its line and carries on
    // The bytes are copied and formatted even when the request failed; requestOk tells the caller
    // which.
    std::memset(m_pReportBuf2.get(), 0, m_nReportLen2);
    std::memcpy(m_pReportBuf2.get(), m_hidDevice.InputReportBuf.get(), kHdmiInfoLength);
    static const char digits[] = "0123456789abcdef";
    size_t at = 0;
    // Each byte becomes two lowercase hex digits with spaces between, so 0x0A and 0xFF give "0a
    // ff". text needs three bytes per byte of information, counting the terminator.
    for (uint32_t i = 0; i < kHdmiInfoLength; ++i) {
        if (i)
            text[at++] = ' ';
        text[at++] = digits[m_pReportBuf2[i] >> 4];
        text[at++] = digits[m_pReportBuf2[i] & 0x0F];
    }
    text[at] = '\0';
    return 1;
}

int CDeviceSession::GetDrmInfo(uint8_t bytes[kDrmInfoLength], bool* requestOk)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    BeginCommand();
    const char* name = g_commandNames[REPORT_DRM_INFO];
    if (SlotLength(m_hidDevice, 0, 2) < kDrmInfoLength) {
        Refuse(name, "the device's report is shorter than the DRM information");
        *requestOk = false;
        return 0;
    }
    *requestOk = Fetch(REPORT_DRM_INFO, kDrmInfoLength);
    // Copied even when requestOk is false, as with the HDMI information.
    std::memcpy(bytes, m_hidDevice.InputReportBuf.get(), kDrmInfoLength);
    return 1;
}

// Reads a 2-byte answer through the slot 1 buffer and joins it low byte first, so 0x34 and then
// 0x12 give 0x1234.
int CDeviceSession::RequestFlashId(uint32_t* index)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    BeginCommand();
    if (!m_pReportBuf1 || m_nReportLen1 < 2) {
        Refuse(g_commandNames[REPORT_FLASH_GET_ID], "the device has no buffer for its report");
        return 0;
    }
    if (!Fetch(REPORT_FLASH_GET_ID, 2))
        return 0;
    std::memset(m_pReportBuf1.get(), 0, m_nReportLen1);
    m_pReportBuf1[0] = m_hidDevice.InputReportBuf[0];
    m_pReportBuf1[1] = m_hidDevice.InputReportBuf[1];
    *index = static_cast<uint32_t>(m_pReportBuf1[0]) | static_cast<uint32_t>(m_pReportBuf1[1]) << 8;
    return 1;
}
