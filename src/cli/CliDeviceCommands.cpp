// The device's panel and information commands: registers, IIC, GPIO, the
// firmware version, the HDMI and DRM information, and the summary of `info`.
// The runner has opened the device before Run; the checks only read the
// arguments.
#include "CliCommands.h"
#include "CliCommandList.h"
#include "CliDevices.h"

#include "CommandTable.h"
#include "HexFormat.h"
#include "HidTransport.h"

#include <cstdio>

namespace {

// Pins are numbered from 0, so valid pins are 0 to 3.
constexpr uint32_t kGpioPins = 4;
// Room the IIC write report needs around its data bytes; RunIicWrite subtracts it from the report
// length to get the data room.
constexpr size_t kIicHeaderBytes = 5;   // report ID, length byte, code, device address, count

// Eight hex digits with a 0x prefix: 0x1a gives "0x0000001a".
std::string Hex8(uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Only the low byte is printed, as two lower-case hex digits.
std::string Hex2(uint32_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// Reads argument `arg` as a hexadecimal number into c.Numbers; the status of
// the usage failure otherwise.
int TakeHex(CliContext& c, size_t arg, const char* what, uint32_t max)
{
    // Each successful call appends one number, so the order of calls in a Check decides which
    // index of c.Numbers each value has in the matching Run.
    uint32_t value = 0;
    if (ParseHexArg(c.Args.Args[arg], max, value)) {
        c.Numbers.push_back(value);
        return CLI_EXIT_OK;
    }
    // The upper bound is shown in upper-case hex, e.g. 0xFF as "FF".
    char range[16];
    std::snprintf(range, sizeof range, "%X", max);
    return c.Usage(std::string(what) + " '" + c.Args.Args[arg] +
                   "' is not a hexadecimal number from 0 to " + range);
}

int TakePin(CliContext& c)
{
    uint32_t pin = 0;
    // ParseDecArg takes the largest allowed value, so 3 is the last pin accepted.
    if (ParseDecArg(c.Args.Args[0], kGpioPins - 1, pin)) {
        c.Numbers.push_back(pin);
        return CLI_EXIT_OK;
    }
    return c.Usage("PIN '" + c.Args.Args[0] + "' is not a pin number from 0 to 3");
}

} // namespace

// ---------------------------------------------------------------------------
// Registers

int CheckRegRead(CliContext& c)
{
    return TakeHex(c, 0, "ADDR", 0xFFFFFFFF);
}

int RunRegRead(CliContext& c)
{
    // c.Numbers[0] is the address CheckRegRead parsed; this Run depends on that check having run
    // first.
    const uint32_t address = c.Numbers[0];
    uint32_t value = 0;
    // The session fills value on success; a failure is reported with the session's own failure
    // kind.
    if (!c.Session.RegisterAccess(OP_REG_READ, address, &value))
        return c.Fail(c.Session.LastFailure(), "register " + Hex8(address));
    c.Report.Json.BeginObject().Field("address", address).Field("value", value).EndObject();
    char text[16];
    // Text output is the bare value as eight hex digits, without a 0x prefix, so a script can read
    // it directly.
    std::snprintf(text, sizeof text, "%08x\n", value);
    c.Report.Text = text;
    return CLI_EXIT_OK;
}

int CheckRegWrite(CliContext& c)
{
    // VALUE is parsed only when ADDR was valid, so on success c.Numbers holds address then value.
    int status = TakeHex(c, 0, "ADDR", 0xFFFFFFFF);
    if (status == CLI_EXIT_OK)
        status = TakeHex(c, 1, "VALUE", 0xFFFFFFFF);
    return status;
}

int RunRegWrite(CliContext& c)
{
    const uint32_t address = c.Numbers[0];
    // value is not const because the session takes it through a pointer.
    uint32_t value = c.Numbers[1];
    if (!c.Session.RegisterAccess(OP_REG_WRITE, address, &value))
        return c.Fail(c.Session.LastFailure(), "register " + Hex8(address));
    c.Report.Json.BeginObject()
        .Field("address", address)
        .Field("value", value)
        .Field("written", true)
        .EndObject();
    return CLI_EXIT_OK;
}

// ---------------------------------------------------------------------------
// IIC

namespace {

// The IIC transfer ran; a non-zero result code means the peripheral did not
// take it (no acknowledge), which a script must not take for success.
int IicResult(CliContext& c, uint32_t device, uint8_t result)
{
    // A result code of 0 means the peripheral acknowledged the transfer.
    if (result == 0)
        return CLI_EXIT_OK;
    // The report is flagged as a partial result before failing.
    c.Report.PartialResult = true;
    return c.Fail(FailureKind::Refused,
                  "IIC device " + Hex2(device) + " answered result code " + Hex2(result));
}

} // namespace

int CheckIicWrite(CliContext& c)
{
    int status = TakeHex(c, 0, "DEV", 0xFF);
    // Every argument after DEV is a data byte; the count travels in one byte, hence the limit of
    // 255.
    const size_t count = c.Args.Args.size() - 1;
    if (status == CLI_EXIT_OK && count > 0xFF)
        return c.Usage("at most 255 bytes can be written at once");
    // The loop stops at the first byte that does not parse, so c.Numbers holds DEV followed by the
    // bytes in order.
    for (size_t i = 0; i < count && status == CLI_EXIT_OK; ++i)
        status = TakeHex(c, i + 1, "BYTE", 0xFF);
    return status;
}

int RunIicWrite(CliContext& c)
{
    const uint32_t device = c.Numbers[0];
    const size_t count = c.Numbers.size() - 1;
    // The data has to fit in one output report beside the header: a report length of 64 leaves
    // room for 59 bytes.
    if (kIicHeaderBytes + count > c.Session.m_nReportLen2)
        return c.Usage(std::to_string(count) + " bytes do not fit the device's IIC report (at most " +
                       std::to_string(c.Session.m_nReportLen2 - kIicHeaderBytes) + ")");
    // 256 bytes hold the largest count CheckIicWrite allows.
    uint8_t data[256] = {};
    for (size_t i = 0; i < count; ++i)
        data[i] = static_cast<uint8_t>(c.Numbers[i + 1]);
    if (!c.Session.IicAccess(OP_IIC_WRITE, static_cast<uint8_t>(device), static_cast<uint8_t>(count),
                             data, 0))
        return c.Fail(c.Session.LastFailure(), "device " + Hex2(device));
    // After the call data[0] holds the peripheral's result code, which is reported and then judged
    // by IicResult.
    c.Report.Json.BeginObject()
        .Field("device", device)
        .Field("count", static_cast<uint32_t>(count))
        .Field("result", static_cast<uint32_t>(data[0]))
        .EndObject();
    c.Report.Text = "result: " + Hex2(data[0]) + "\n";
    return IicResult(c, device, data[0]);
}

int CheckIicRead(CliContext& c)
{
    int status = TakeHex(c, 0, "DEV", 0xFF);
    if (status == CLI_EXIT_OK)
        status = TakeHex(c, 1, "REG", 0xFF);
    if (status != CLI_EXIT_OK)
        return status;
    // COUNT is optional and defaults to one byte; when given it must be 1 to 255.
    uint32_t count = 1;
    if (c.Args.Args.size() > 2 && (!ParseDecArg(c.Args.Args[2], 255, count) || count == 0))
        return c.Usage("COUNT '" + c.Args.Args[2] + "' is not a number from 1 to 255");
    c.Numbers.push_back(count);
    return CLI_EXIT_OK;
}

int RunIicRead(CliContext& c)
{
    const uint32_t device = c.Numbers[0], reg = c.Numbers[1], count = c.Numbers[2];
    // The answer carries a result byte before the data, so COUNT bytes need COUNT + 1 bytes of
    // room: room for 33 allows at most 32.
    const uint32_t answerRoom = SlotLength(c.Session.Device(), 0, 2);
    if (count + 1 > answerRoom)
        return c.Usage("COUNT " + std::to_string(count) +
                       " does not fit the device's IIC answer (at most " +
                       std::to_string(answerRoom ? answerRoom - 1 : 0) + " bytes)");
    // The register number is the one byte written before the read; the same buffer receives the
    // result in data[0] and the bytes read in data[1] to data[count].
    uint8_t data[256] = {static_cast<uint8_t>(reg)};
    if (!c.Session.IicAccess(OP_IIC_READ, static_cast<uint8_t>(device), 1, data,
                             static_cast<uint8_t>(count)))
        return c.Fail(c.Session.LastFailure(), "device " + Hex2(device) + " register " + Hex2(reg));
    CJsonWriter& json = c.Report.Json;
    json.BeginObject()
        .Field("device", device)
        .Field("register", reg)
        .Field("result", static_cast<uint32_t>(data[0]))
        .Key("data")
        .BeginArray();
    // The result byte is left out of the data array.
    for (uint32_t i = 1; i <= count; ++i)
        json.Number(data[i]);
    json.EndArray().EndObject();
    std::string text = "result: " + Hex2(data[0]) + "\ndata: ";
    AppendHexBytes(text, data + 1, count);
    c.Report.Text = text + "\n";
    return IicResult(c, device, data[0]);
}

// ---------------------------------------------------------------------------
// GPIO

int CheckGpioDir(CliContext& c)
{
    // Check leaves pin, value and operation in c.Numbers, so the same RunGpioSet serves both
    // direction and level commands.
    int status = TakePin(c);
    if (status != CLI_EXIT_OK)
        return status;
    const std::string& dir = c.Args.Args[1];
    // Direction is stored as 0 for in and 1 for out, accepting the word or the digit.
    if (dir == "in" || dir == "0")
        c.Numbers.push_back(0);
    else if (dir == "out" || dir == "1")
        c.Numbers.push_back(1);
    else
        return c.Usage("direction '" + dir + "' is neither 'in' nor 'out'");
    // The operation code is stored last and read back by RunGpioSet as c.Numbers[2].
    c.Numbers.push_back(OP_GPIO_SET);
    return CLI_EXIT_OK;
}

int CheckGpioWrite(CliContext& c)
{
    int status = TakePin(c);
    if (status != CLI_EXIT_OK)
        return status;
    uint32_t level = 0;
    // The level must be 0 or 1.
    if (!ParseDecArg(c.Args.Args[1], 1, level))
        return c.Usage("LEVEL '" + c.Args.Args[1] + "' is neither 0 nor 1");
    c.Numbers.push_back(level);
    c.Numbers.push_back(OP_GPIO_WRITE);
    return CLI_EXIT_OK;
}

int RunGpioSet(CliContext& c)
{
    const uint32_t pin = c.Numbers[0], value = c.Numbers[1];
    const int op = static_cast<int>(c.Numbers[2]);
    // The value travels as one byte through a pointer that the session may write back.
    uint8_t byte = static_cast<uint8_t>(value);
    if (!c.Session.GpioAccess(op, static_cast<uint8_t>(pin), &byte))
        return c.Fail(c.Session.LastFailure(), "pin " + std::to_string(pin));
    c.Report.Json.BeginObject()
        .Field("pin", pin)
        .Field(op == OP_GPIO_SET ? "direction" : "level", value)
        .EndObject();
    return CLI_EXIT_OK;
}

int CheckGpioRead(CliContext& c)
{
    return TakePin(c);
}

int RunGpioRead(CliContext& c)
{
    const uint32_t pin = c.Numbers[0];
    uint8_t level = 0;
    if (!c.Session.GpioAccess(OP_GPIO_READ, static_cast<uint8_t>(pin), &level))
        return c.Fail(c.Session.LastFailure(), "pin " + std::to_string(pin));
    c.Report.Json.BeginObject().Field("pin", pin).Field("level", static_cast<uint32_t>(level)).EndObject();
    // Text output is the bare level, 0 or 1, for scripts.
    c.Report.Text = std::to_string(level) + "\n";
    return CLI_EXIT_OK;
}

// ---------------------------------------------------------------------------
// Information

int RunFwVersion(CliContext& c)
{
    // The session writes the version as text into this buffer.
    char version[kFirmwareVersionTextSize] = "";
    if (!c.Session.GetFirmwareVersion(version))
        return c.Fail(c.Session.LastFailure());
    c.Report.Json.BeginObject().Field("firmware_version", version).EndObject();
    c.Report.Text = std::string(version) + "\n";
    return CLI_EXIT_OK;
}

int RunHdmiInfo(CliContext& c)
{
    char text[kHdmiInfoTextSize] = "";
    bool requestOk = false;
    // A refused request leaves old bytes in the receive buffer: they are not
    // the HDMI information and are not shown as such.
    if (!c.Session.GetHdmiInfo(text, &requestOk) || !requestOk)
        return c.Fail(c.Session.LastFailure());
    c.Report.Json.BeginObject().Field("hdmi_info", text).EndObject();
    c.Report.Text = std::string(text) + "\n";
    return CLI_EXIT_OK;
}

int RunDrmInfo(CliContext& c)
{
    // The DRM information is a fixed number of bytes and is shown as hex text in both outputs.
    uint8_t bytes[kDrmInfoLength] = {};
    bool requestOk = false;
    // As in RunHdmiInfo, a refused request is a failure even when the call itself returned true.
    if (!c.Session.GetDrmInfo(bytes, &requestOk) || !requestOk)
        return c.Fail(c.Session.LastFailure());
    std::string text;
    AppendHexBytes(text, bytes, kDrmInfoLength);
    c.Report.Json.BeginObject().Field("drm_info", text).EndObject();
    c.Report.Text = text + "\n";
    return CLI_EXIT_OK;
}

int RunInfo(CliContext& c)
{
    CDeviceSession& session = c.Session;
    char deviceLine[kDeviceLineSize] = "";
    // The device line, path, vendor and product ids and usage come from what the runner already
    // opened, so they are reported even when no command can run.
    session.FormatDeviceLine(c.DeviceIndex, deviceLine, sizeof deviceLine);
    const HidDevice& device = session.Device();
    const std::string path = device.DevicePath ? device.DevicePath.get() : "";

    CJsonWriter& json = c.Report.Json;
    json.BeginObject()
        .Field("device_line", deviceLine)
        .Field("index", c.DeviceIndex)
        .Field("path", path)
        .Field("vendor_id", static_cast<uint32_t>(device.Attributes.VendorID))
        .Field("product_id", static_cast<uint32_t>(device.Attributes.ProductID))
        .Field("usage_page", static_cast<uint32_t>(device.Caps.UsagePage))
        .Field("usage", static_cast<uint32_t>(device.Caps.Usage));
    // Whether the USB interface has an interrupt OUT endpoint is looked up from the device path.
    const bool interruptOut = UsbInterfaceHasInterruptOut(UsbInterfaceOfPath(path));
    json.Field("transport", c.Transport).Field("interrupt_out", interruptOut);
    CliDeviceChoice where;
    // Port and serial stay empty when the path cannot be matched to an interface; the text lines
    // for them are then left out.
    InterfaceOfPath(c.Session.Backend(), path, where);
    json.Field("port", where.Port).Field("serial", where.Serial);
    std::string text = std::string(deviceLine) + "\nPath:     " + path + "\nTransport: " + c.Transport +
                       (interruptOut ? " (the HID interface has an interrupt OUT endpoint)" : "") + "\n";
    if (!where.Port.empty() || !where.Serial.empty())
        text += "Port:     " + (where.Port.empty() ? std::string("-") : where.Port) +
                "\nSerial:   " + (where.Serial.empty() ? std::string("-") : where.Serial) + "\n";

    json.Key("firmware_version");
    // When the reports cannot carry commands, firmware and flash are written as null and a failure
    // is recorded without returning, so the JSON object still closes below.
    if (!session.CanRunCommands()) {
        const HidCaps& caps = device.Caps;
        json.Null().Key("flash").Null();
        // c.Fail records the failure in the report; its return value is not needed here.
        c.Fail(FailureKind::DoesNotFit,
               "the device's reports cannot carry its commands: it has " +
                   std::to_string(caps.NumberOutputValueCaps) + " output and " +
                   std::to_string(caps.NumberInputValueCaps) +
                   " input report slots, 3 of each are needed");
    } else {
        char version[kFirmwareVersionTextSize] = "";
        // A firmware failure is recorded but the flash chip is still asked about, so one failure
        // does not hide the other.
        if (session.GetFirmwareVersion(version)) {
            json.String(version);
            text += std::string("Firmware: ") + version + "\n";
            c.Report.Summary = std::string("firmware ") + version;
        } else {
            json.Null();
            c.Fail(session.LastFailure(), "firmware version");
        }
        json.Key("flash");
        std::string flash;
        FailureRecord failure;
        // DescribeFlashChip writes the flash value into the JSON itself and fills failure when it
        // cannot describe the chip.
        if (DescribeFlashChip(c, flash, json, failure)) {
            text += "Flash:    " + flash + "\n";
            // Summary starts from the firmware text; when the firmware read failed it holds only
            // the flash part.
            c.Report.Summary += ", flash " + flash;
        }
        else
            c.Fail(failure, "flash chip");
    }
    json.EndObject();
    c.Report.Text = text;
    // info always marks its report as partial, whether or not a step failed.
    c.Report.PartialResult = true;
    // Any failure recorded above decides the exit status; otherwise the command succeeds.
    return c.Report.Failed ? c.Report.Status : CLI_EXIT_OK;
}
