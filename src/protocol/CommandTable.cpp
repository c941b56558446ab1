/*
 * Holds the command rows and their printable names, and turns one row plus a device's declared
 * value caps into a HidCallParams ready to dispatch. BuildCommandCall looks up the row's report
 * slot among the Output or Input value caps and checks that the report fits the caller's payload
 * and the device's report buffers. For an Output report it writes the three header bytes, copies
 * the payload into the device's output buffer and points the call there. For an Input request it
 * points the call at the input buffer, with the command code folded into the requested length.
 */
#include "CommandTable.h"

#include <cstring>

// Rows are indexed by the same row constants as g_commandNames, so the two arrays must keep the
// same order and the same count.
const CommandEntry g_commandTable[COMMAND_ROW_COUNT] = {
    {1, 1, 0, 10},   // REPORT_REG_WRITE
    {1, 1, 1, 6},    // REPORT_REG_WRITE_ADDR
    {0, 1, 2, 2},    // REPORT_REG_READ
    {1, 1, 3, 7},    // REPORT_FLASH_ACCESS_MODE
    {0, 1, 4, 2},    // REPORT_FLASH_GET_ID
    {1, 1, 5, 6},    // REPORT_FLASH_SET_LEN
    {1, 0, 16, 255}, // REPORT_FLASH_WRITE
    {0, 0, 17, 255}, // REPORT_FLASH_READ
    {1, 2, 6, 4},    // REPORT_IIC_WRITE(OUTPUT)
    {0, 2, 6, 2},    // REPORT_IIC_WRITE(INPUT)
    {1, 2, 7, 4},    // REPORT_IIC_READ(OUTPUT)
    {0, 2, 7, 2},    // REPORT_IIC_READ(INPUT)
    {1, 1, 8, 4},    // REPORT_GPIO_SET
    {1, 1, 9, 4},    // REPORT_GPIO_WRITE
    {1, 1, 10, 3},   // REPORT_GPIO_READ(OUTPUT)
    {0, 1, 10, 2},   // REPORT_GPIO_READ(INPUT)
    {0, 2, 11, 2},   // REPORT_HDMI_INFO
    {0, 2, 12, 2},   // REPORT_DRM_INFO
};

// Each name sits at its row's index in g_commandTable; refusals and failure records quote it when
// a caller passes no name of its own.
const char* const g_commandNames[COMMAND_ROW_COUNT] = {
    "REPORT_REG_WRITE",
    "REPORT_REG_WRITE_ADDR",
    "REPORT_REG_READ",
    "REPORT_FLASH_ACCESS_MODE",
    "REPORT_FLASH_GET_ID",
    "REPORT_FLASH_SET_LEN",
    "REPORT_FLASH_WRITE",
    "REPORT_FLASH_READ",
    "REPORT_IIC_WRITE(OUTPUT)",
    "REPORT_IIC_WRITE(INPUT)",
    "REPORT_IIC_READ(OUTPUT)",
    "REPORT_IIC_READ(INPUT)",
    "REPORT_GPIO_SET",
    "REPORT_GPIO_WRITE",
    "REPORT_GPIO_READ(OUTPUT)",
    "REPORT_GPIO_READ(INPUT)",
    "REPORT_HDMI_INFO",
    "REPORT_DRM_INFO",
};

namespace {

// Type 1 picks the Output value caps and any other type the Input ones. A missing array or a slot
// past the declared count gives null.
const HidValueCaps* SlotCaps(const HidDevice& device, uint32_t reportType, uint32_t slot)
{
    if (reportType == 1)
        return (device.OutputValueCaps && slot < device.Caps.NumberOutputValueCaps)
                   ? &device.OutputValueCaps[slot]
                   : nullptr;
    return (device.InputValueCaps && slot < device.Caps.NumberInputValueCaps)
               ? &device.InputValueCaps[slot]
               : nullptr;
}

} // namespace

// Gives the report length of a slot as ReportCount + 1, cut to 16 bits, or 0 when the slot is not
// declared. A ReportCount of 63 gives 64.
uint32_t SlotLength(const HidDevice& device, uint32_t reportType, uint32_t slot)
{
    const HidValueCaps* caps = SlotCaps(device, reportType, slot);
    return caps ? static_cast<uint16_t>(caps->ReportCount + 1) : 0;
}

int BuildCommandCall(const HidDevice& device, HidCallParams* out, const CommandEntry& entry,
                     uint8_t* payload, uint32_t payloadSize, const char** reason)
{
    const char* dummy = nullptr;
    // Binding the reference to a local when reason is null lets every branch below set why without
    // checking for null.
    const char*& why = reason ? *reason : dummy;
    why = nullptr;
    const bool output = entry.ReportType == 1;
    const HidValueCaps* caps = SlotCaps(device, output ? 1 : 0, entry.ReportSlot);
    if (!caps) {
        why = "the device has no report for this command";
        return 0;
    }
    // The same formula as SlotLength, so the lengths checked here match the ones callers staged
    // against.
    const uint32_t length = static_cast<uint16_t>(caps->ReportCount + 1);

    if (output) {
        // Three is the least length that leaves room for the report ID and the two header bytes
        // written below.
        if (!payload || payloadSize < length || length < 3) {
            why = "the command's report does not fit its payload buffer";
            return 0;
        }
        if (!device.OutputReportBuf || device.OutputReportBufLength < length) {
            why = "the command's report does not fit the output report buffer";
            return 0;
        }
    } else {
        // The command code travels in bits 8 to 15 of the requested length: a
        // slot of 256 bytes or more would change the code the device reads.
        if (entry.CommandCode < kHeaderedCodeLimit && length > 0xFF) {
            why = "the report slot is 256 bytes or longer, so the command code in bits 8 to 15 of "
                  "the requested length would be corrupted";
            return 0;
        }
        // For a code of 2 below kHeaderedCodeLimit and a slot length of 64, the claim is 64 |
        // 0x200 = 576, so the input buffer must hold 576 bytes.
        const uint32_t claimed =
            entry.CommandCode < kHeaderedCodeLimit ? (length | (entry.CommandCode << 8)) : length;
        if (!device.InputReportBuf || device.InputReportBufLength < claimed) {
            why = "the requested length does not fit the receive buffer";
            return 0;
        }
    }

    if (output) {
        // The header goes into the caller's payload before it is copied, so bytes 0 to 2 of any
        // staged parameters are overwritten.
        payload[0] = caps->ReportID;
        if (entry.CommandCode < kHeaderedCodeLimit) {
            payload[1] = static_cast<uint8_t>(entry.CommandLength);
            payload[2] = static_cast<uint8_t>(entry.CommandCode);
        }
    }

    // Zeroing first leaves every field not set below, such as the received count, at 0.
    std::memset(out, 0, sizeof *out);
    out->DeviceHandle = device.Handle.get();
    out->ReportType = entry.ReportType;
    out->PreparsedData = device.PreparsedData.get();
    out->UsagePage = caps->UsagePage;
    // A ranged cap reports its first usage.
    out->Usage = caps->IsRange ? caps->Range.UsageMin : caps->NotRange.Usage;
    out->LinkCollection = caps->LinkCollection;
    out->ReportID = caps->ReportID;

    if (output) {
        std::memcpy(device.OutputReportBuf.get(), payload, length);
        out->ReportBuffer = device.OutputReportBuf.get();
        out->ReportLength = length;
        out->ReportBufferSize = device.OutputReportBufLength;
    } else {
        out->ReportBuffer = device.InputReportBuf.get();
        // This must match the claim checked above, since the buffer size was only proven against
        // that value.
        out->ReportLength =
            entry.CommandCode < kHeaderedCodeLimit ? (length | (entry.CommandCode << 8)) : length;
        out->ReportBufferSize = device.InputReportBufLength;
    }
    return 1;
}
