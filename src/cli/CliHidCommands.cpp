// `list` and `caps`: what the HID layer sees of the machine's interfaces and
// of a report descriptor, without sending the device anything.
#include "CliCommands.h"
#include "CliCommandList.h"
#include "CliDevices.h"

#include "HidDevice.h"
#include "HidTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Descriptor files larger than this are refused by FileDescriptor.
constexpr size_t kMaxDescriptorFile = 65536;

// This gives "0x" and at least four upper-case hex digits, for example Hex4(0x1C) is "0x001C".
std::string Hex4(uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// Index of the interface the other commands would use: the one at --path, or
// the first whose IDs match. -1 when none.
long MatchingInterface(const std::vector<HidInterfaceInfo>& interfaces, const CliGlobalOptions& g)
{
    // Port and serial narrow the search only when no --path is given. Interfaces without
    // attributes never match, and the first match in list order wins.
    HidSearchState search;
    search.m_wVendorId = g.VendorId;
    search.m_wProductId = g.ProductId;
    if (g.Path.empty())
        SetHidSearchSelection(&search, g.Port.c_str(), g.Serial.c_str());
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const HidInterfaceInfo& info = interfaces[i];
        if (info.Node.HasAttributes && HidNodeSelected(&search, info.Node) &&
            (g.Path.empty() || info.Path == g.Path))
            return static_cast<long>(i);
    }
    return -1;
}

} // namespace

std::string UsbInterfaceOfPath(const std::string& path)
{
    // A "usb:" path already names the interface. Otherwise a "&col" suffix is dropped, and a last
    // component starting with "hidraw" (for example "/dev/hidraw3" gives "hidraw3") is looked up
    // under /sys. Any other path gives "".
    if (path.rfind("usb:", 0) == 0)
        return path.substr(4);
    std::string node = path;
    const size_t collection = node.rfind("&col");
    if (collection != std::string::npos)
        node.erase(collection);
    const size_t slash = node.rfind('/');
    const std::string name = slash == std::string::npos ? node : node.substr(slash + 1);
    if (name.rfind("hidraw", 0) != 0)
        return std::string();
    return HidrawUsbInterface("/sys", name);
}

int RunList(CliContext& c)
{
    std::vector<HidInterfaceInfo> interfaces;
    // The JSON array is written first, then the table, both in the same interface order and with
    // the same match.
    if (!EnumerateHidInterfaces(c.Backends, interfaces))
        return c.Fail(FailureKind::Refused, "cannot list the HID interfaces of this machine");
    const long match = MatchingInterface(interfaces, c.Global);

    {
        CJsonWriter& json = c.Report.Json;
        json.BeginArray();
        for (size_t i = 0; i < interfaces.size(); ++i) {
            const HidInterfaceInfo& info = interfaces[i];
            json.BeginObject().Field("index", static_cast<uint32_t>(i));
            // Interfaces without attributes, or without a collection, get JSON nulls rather than
            // zeros.
            if (info.Node.HasAttributes)
                json.Field("vendor_id", static_cast<uint32_t>(info.Node.Attributes.VendorID))
                    .Field("product_id", static_cast<uint32_t>(info.Node.Attributes.ProductID));
            else
                json.Key("vendor_id").Null().Key("product_id").Null();
            if (info.HasCollection)
                json.Field("usage_page", static_cast<uint32_t>(info.UsagePage))
                    .Field("usage", static_cast<uint32_t>(info.Usage));
            else
                json.Key("usage_page").Null().Key("usage").Null();
            const std::string usbInterface = UsbInterfaceOfPath(info.Path);
            json.Field("path", info.Path)
                .Field("port", info.Node.Port)
                .Field("serial", info.Node.Serial)
                .Field("matches", match == static_cast<long>(i))
                .Field("transport", c.Transport)
                .Field("interrupt_out", UsbInterfaceHasInterruptOut(usbInterface))
                .EndObject();
        }
        json.EndArray();
    }

    // Each column is at least as wide as its heading and grows with the values it holds, up to 24
    // columns for ports and 32 for serials. A longer value overflows its column, followed by two
    // spaces.
    size_t portWidth = 4, serialWidth = 6;
    for (const HidInterfaceInfo& info : interfaces) {
        portWidth = std::max(portWidth, std::min<size_t>(info.Node.Port.size(), 24));
        serialWidth = std::max(serialWidth, std::min<size_t>(info.Node.Serial.size(), 32));
    }
    const auto column = [](const std::string& text, size_t width) {
        const std::string shown = text.empty() ? "-" : text;
        // For example, column("ab", 4) gives "ab" and four spaces: two to fill the width and two
        // as the gap. An empty value is shown as "-".
        return shown.size() >= width ? shown + "  " : shown + std::string(width - shown.size() + 2, ' ');
    };
    std::string text = "INDEX  VID:PID    USAGE PAGE  USAGE   MATCH  " + column("PORT", portWidth) +
                       column("SERIAL", serialWidth) + "PATH\n";
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const HidInterfaceInfo& info = interfaces[i];
        char ids[16] = "????:????";
        if (info.Node.HasAttributes)
            std::snprintf(ids, sizeof ids, "%04X:%04X", info.Node.Attributes.VendorID,
                          info.Node.Attributes.ProductID);
        const std::string page = info.HasCollection ? Hex4(info.UsagePage) : "-";
        const std::string usage = info.HasCollection ? Hex4(info.Usage) : "-";
        char line[256];
        std::snprintf(line, sizeof line, "%5u  %-9s  %-10s  %-6s  %-5s  ", static_cast<unsigned>(i),
                      ids, page.c_str(), usage.c_str(), match == static_cast<long>(i) ? "*" : "");
        text += line + column(info.Node.Port, portWidth) + column(info.Node.Serial, serialWidth) + info.Path + "\n";
    }
    // The note names the --path selection when one was given, otherwise the port or serial
    // selection.
    if (match < 0)
        text += "No interface matches " +
                (c.Global.Path.empty() ? SelectionText(c.Global) : DeviceIds(c.Global) + " at " + c.Global.Path) +
                ".\n";
    c.Report.Text = text;
    return CLI_EXIT_OK;
}

namespace {

// The raw descriptor of the selected interface's node.
int DeviceDescriptor(CliContext& c, std::vector<uint8_t>& descriptor, std::string& source)
{
    std::vector<HidInterfaceInfo> interfaces;
    if (!EnumerateHidInterfaces(c.Backends, interfaces))
        return c.Fail(FailureKind::Refused, "cannot list the HID interfaces of this machine");
    const long match = MatchingInterface(interfaces, c.Global);
    if (match < 0)
        return c.Fail(FailureKind::NoDevice,
                      (c.Global.Path.empty() ? "no HID interface with " + DeviceIds(c.Global) + " found"
                                             : c.Global.Path + " is not a HID interface with " +
                                                   DeviceIds(c.Global)) +
                          " (see 'pellaro list')");
    const HidNodeInfo& node = interfaces[static_cast<size_t>(match)].Node;
    source = node.Path;
    // A descriptor the enumeration already holds is used as it is; only when it is empty is the
    // node opened and asked for one.
    if (!node.Descriptor.empty()) {
        descriptor = node.Descriptor;
        return CLI_EXIT_OK;
    }
    HidOpenError error = HidOpenError::None;
    std::unique_ptr<CHidConnection> connection = c.Backends.Open(node.Path, error);
    if (!connection) {
        // A permission failure gets a formatted explanation naming the path and the IDs. A missing
        // node is reported as gone, and any other error as refused.
        if (error == HidOpenError::PermissionDenied) {
            char text[512];
            FormatPermissionProblem(text, sizeof text, node.Path.c_str(), c.Global.VendorId,
                                    c.Global.ProductId);
            return c.Fail(FailureKind::Permission, text);
        }
        return c.Fail(error == HidOpenError::NotFound ? FailureKind::Gone : FailureKind::Refused,
                      "cannot open " + node.Path);
    }
    if (!connection->GetReportDescriptor(descriptor) || descriptor.empty())
        return c.Fail(FailureKind::Refused, "cannot read the report descriptor of " + node.Path);
    return CLI_EXIT_OK;
}

int FileDescriptor(CliContext& c, const std::string& path, std::vector<uint8_t>& descriptor)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return c.Fail(FailureKind::File, "cannot open " + path + ": " + std::strerror(errno),
                      CLI_EXIT_USAGE);
    // Reading one byte past the limit shows an oversized file with a single read. The vector is
    // then cut back to what was read.
    descriptor.resize(kMaxDescriptorFile + 1);
    const size_t got = std::fread(descriptor.data(), 1, descriptor.size(), file);
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    descriptor.resize(got);
    if (readError)
        return c.Fail(FailureKind::File, "cannot read " + path, CLI_EXIT_USAGE);
    if (got == 0)
        return c.Fail(FailureKind::Usage, path + " is empty");
    if (got > kMaxDescriptorFile)
        return c.Fail(FailureKind::Usage, path + " is larger than a report descriptor can be (" +
                                              std::to_string(kMaxDescriptorFile) + " bytes)");
    return CLI_EXIT_OK;
}

struct CapRow
{
    uint32_t ReportId, UsagePage, UsageMin, UsageMax;
    bool IsRange;
    uint32_t BitSize, ReportCount, LinkCollection;
};

// The value or button caps of one report type, in slot order.
std::vector<CapRow> CapRows(const HidPreparsedData& data, HidReportType type, bool buttons)
{
    HidCaps caps;
    HidGetCaps(&data, &caps);
    std::vector<CapRow> rows;
    // The count comes from the caps of the chosen report type and kind. Any type other than input
    // or output is counted as feature.
    const uint16_t number = buttons ? (type == HidP_Input    ? caps.NumberInputButtonCaps
                                       : type == HidP_Output ? caps.NumberOutputButtonCaps
                                                             : caps.NumberFeatureButtonCaps)
                                    : (type == HidP_Input    ? caps.NumberInputValueCaps
                                       : type == HidP_Output ? caps.NumberOutputValueCaps
                                                             : caps.NumberFeatureValueCaps);
    if (number == 0)
        return rows;
    if (buttons) {
        std::vector<HidButtonCaps> list(number);
        uint16_t count = number;
        // count goes in as the room in the list and comes back as the number of caps filled, which
        // bounds the loop below.
        HidGetButtonCaps(type, list.data(), &count, &data);
        // Button caps carry no bit size of their own: take it from the stored
        // caps, which the query returns in the same order.
        std::vector<uint16_t> bitSizes;
        // The Nth stored button cap of this type gives the bit size of the Nth row, in the same
        // order the query returns them.
        for (const HidStoredCap& stored : data.StoredCaps[type])
            if (stored.IsButtonCap)
                bitSizes.push_back(stored.BitSize);
        for (uint16_t i = 0; i < count; ++i) {
            const HidButtonCaps& b = list[i];
            rows.push_back({b.ReportID, b.UsagePage, b.Range.UsageMin, b.Range.UsageMax, b.IsRange,
                            i < bitSizes.size() ? bitSizes[i] : 0u, b.ReportCount, b.LinkCollection});
        }
    } else {
        std::vector<HidValueCaps> list(number);
        uint16_t count = number;
        HidGetValueCaps(type, list.data(), &count, &data);
        for (uint16_t i = 0; i < count; ++i) {
            const HidValueCaps& v = list[i];
            rows.push_back({v.ReportID, v.UsagePage, v.Range.UsageMin, v.Range.UsageMax, v.IsRange,
                            v.BitSize, v.ReportCount, v.LinkCollection});
        }
    }
    return rows;
}

// The order of this table is the order of the arrays in CapsJson and of the sections in CapsText.
const struct
{
    HidReportType Type;
    bool Buttons;
    const char* Key;
    const char* Title;
} kCapLists[] = {
    {HidP_Input, false, "input_value_caps", "input value caps"},
    {HidP_Input, true, "input_button_caps", "input button caps"},
    {HidP_Output, false, "output_value_caps", "output value caps"},
    {HidP_Output, true, "output_button_caps", "output button caps"},
    {HidP_Feature, false, "feature_value_caps", "feature value caps"},
    {HidP_Feature, true, "feature_button_caps", "feature button caps"},
};

void CapsJson(CJsonWriter& json, const HidPreparsedData& data)
{
    HidCaps caps;
    HidGetCaps(&data, &caps);
    // The object is left open for the six arrays of kCapLists and closed after them.
    json.BeginObject()
        .Field("usage_page", static_cast<uint32_t>(caps.UsagePage))
        .Field("usage", static_cast<uint32_t>(caps.Usage))
        .Field("input_report_byte_length", static_cast<uint32_t>(caps.InputReportByteLength))
        .Field("output_report_byte_length", static_cast<uint32_t>(caps.OutputReportByteLength))
        .Field("feature_report_byte_length", static_cast<uint32_t>(caps.FeatureReportByteLength));
    for (const auto& list : kCapLists) {
        json.Key(list.Key).BeginArray();
        for (const CapRow& r : CapRows(data, list.Type, list.Buttons))
            json.BeginObject()
                .Field("report_id", r.ReportId)
                .Field("usage_page", r.UsagePage)
                .Field("usage_min", r.UsageMin)
                .Field("usage_max", r.UsageMax)
                .Field("is_range", r.IsRange)
                .Field("bit_size", r.BitSize)
                .Field("report_count", r.ReportCount)
                .Field("link_collection", r.LinkCollection)
                .EndObject();
        json.EndArray();
    }
    json.EndObject();
}

// `number` is the 1-based collection number shown in the heading.
std::string CapsText(size_t number, const HidPreparsedData& data)
{
    HidCaps caps;
    HidGetCaps(&data, &caps);
    char line[256];
    std::snprintf(line, sizeof line,
                  "Collection %u: usage page 0x%04X, usage 0x%04X\n"
                  "  report byte lengths: input %u, output %u, feature %u\n",
                  static_cast<unsigned>(number), caps.UsagePage, caps.Usage,
                  caps.InputReportByteLength, caps.OutputReportByteLength,
                  caps.FeatureReportByteLength);
    std::string text = line;
    for (const auto& list : kCapLists) {
        const std::vector<CapRow> rows = CapRows(data, list.Type, list.Buttons);
        // A type with no caps gets a single "none" line, so every section appears in the text.
        text += std::string("  ") + list.Title + (rows.empty() ? ": none\n" : ":\n");
        for (size_t i = 0; i < rows.size(); ++i) {
            const CapRow& r = rows[i];
            char usage[48];
            // A range shows its minimum and maximum usage; a single usage shows only UsageMin.
            if (r.IsRange)
                std::snprintf(usage, sizeof usage, "usages 0x%04X-0x%04X", r.UsageMin, r.UsageMax);
            else
                std::snprintf(usage, sizeof usage, "usage 0x%04X", r.UsageMin);
            std::snprintf(line, sizeof line,
                          "    %s %u: report ID %u, usage page 0x%04X, %s, bit size %u, report "
                          "count %u, link collection %u\n",
                          list.Buttons ? "#" : "slot", static_cast<unsigned>(i), r.ReportId,
                          r.UsagePage, usage, r.BitSize, r.ReportCount, r.LinkCollection);
            text += line;
        }
    }
    return text;
}

} // namespace

int RunCaps(CliContext& c)
{
    std::vector<uint8_t> descriptor;
    const bool fromFile = c.Args.Has("--descriptor");
    // When --descriptor is absent, DeviceDescriptor overwrites source with the node's path.
    std::string source = c.Args.Value("--descriptor");
    const int status = fromFile ? FileDescriptor(c, source, descriptor)
                                : DeviceDescriptor(c, descriptor, source);
    if (status != CLI_EXIT_OK)
        return status;

    std::vector<HidPreparsedData> collections;
    size_t errorOffset = 0;
    const HidParseResult parsed =
        ParseReportDescriptor(descriptor.data(), descriptor.size(), collections, &errorOffset);
    // A parse failure counts as a usage error for a file the user supplied, and as refused for a
    // device. The message gives the byte offset where parsing stopped.
    if (parsed != HidParseResult::Ok)
        return c.Fail(fromFile ? FailureKind::Usage : FailureKind::Refused,
                      "the report descriptor of " + source + " cannot be parsed: " +
                          HidParseResultText(parsed) + " at byte " + std::to_string(errorOffset));

    CJsonWriter& json = c.Report.Json;
    json.BeginArray();
    // The JSON holds one object per top-level collection, in parse order, matching the numbered
    // collections in the text.
    for (const HidPreparsedData& data : collections)
        CapsJson(json, data);
    json.EndArray();
    std::string text = "Report descriptor of " + source + ": " + std::to_string(descriptor.size()) +
                       " bytes, " + std::to_string(collections.size()) + " top-level collection" +
                       (collections.size() == 1 ? "" : "s") + "\n";
    for (size_t i = 0; i < collections.size(); ++i)
        text += CapsText(i + 1, collections[i]);
    c.Report.Text = text;
    return CLI_EXIT_OK;
}
