// Discovery, open, report tables and the dispatcher, over the simulated backend.
#include "HidDevice.h"
#include "HidDispatch.h"
#include "HidSimBackend.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <cstring>

namespace {

// Report descriptor of a vendor collection with the given value reports
// (report ID, Report Count) per direction, 8-bit fields.
struct ValueReport
{
    // Report ID of the report. When no usage range is given it also serves as the report's single
    // usage, so a record's usage and report ID match.
    uint8_t Id;
    // Report Count of 8-bit fields. The report's byte length is this plus one for the report ID
    // byte, so 4099 gives 4100.
    uint16_t Count;
    uint8_t UsageMin = 0;   // non-zero: declare Usage Minimum..Maximum instead of one usage
    // Read only when `UsageMin` is non-zero, so a range can never start at usage 0.
    uint8_t UsageMax = 0;
};

// Appends one short item: the low two bits of the prefix byte carry the data size, with 4 bytes
// coded as 3, and the value follows low byte first. For example, `AddItem(d, 0x04, 0xFF00, 2)`
// appends 0x06, 0x00, 0xFF.
void AddItem(std::vector<uint8_t>& d, uint8_t prefix, uint32_t value, int size)
{
    d.push_back(static_cast<uint8_t>(prefix | (size == 4 ? 3 : size)));
    for (int i = 0; i < size; ++i)
        d.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Builds one Application collection whose globals are set once and stay in force for every report:
// 8-bit fields and logical range 0..255. Each entry then adds its own Report ID, usage, count and
// main item, with all outputs before all inputs. `usage` becomes the collection's `Caps.Usage`,
// which lets tests tell collections apart.
std::vector<uint8_t> VendorDescriptor(const std::vector<ValueReport>& outputs,
                                      const std::vector<ValueReport>& inputs, uint16_t usage = 1)
{
    std::vector<uint8_t> d;
    AddItem(d, 0x04, 0xFF00, 2);   // Usage Page (vendor)
    AddItem(d, 0x08, usage, 1);    // Usage
    AddItem(d, 0xA0, 0x01, 1);     // Collection (Application)
    AddItem(d, 0x74, 8, 1);        // Report Size 8
    AddItem(d, 0x14, 0, 1);        // Logical Minimum 0
    // Logical values are signed, so 255 needs two bytes; a single 0xFF byte would read as -1.
    AddItem(d, 0x24, 255, 2);      // Logical Maximum 255
    auto add = [&](const ValueReport& r, uint8_t mainPrefix) {
        AddItem(d, 0x84, r.Id, 1);   // Report ID
        // A non-zero `UsageMin` declares Usage Minimum..Maximum, which the device expands into one
        // item per usage.
        if (r.UsageMin) {
            AddItem(d, 0x18, r.UsageMin, 1);
            AddItem(d, 0x28, r.UsageMax, 1);
        } else {
            AddItem(d, 0x08, r.Id, 1);
        }
        // Always two bytes, so counts up to 65535 can be written.
        AddItem(d, 0x94, r.Count, 2);   // Report Count
        AddItem(d, mainPrefix, 0x02, 1); // Data,Var,Abs
    };
    for (const ValueReport& r : outputs)
        add(r, 0x90);
    for (const ValueReport& r : inputs)
        add(r, 0x80);
    // End Collection carries no data, so the bare prefix byte is enough.
    d.push_back(0xC0);
    return d;
}

// Simulated node that records the arguments of the last requests, so tests can check what the
// dispatcher passed through unchanged. `AcceptRequests` and `IsPresent` switch the outcome of
// later calls.
class CFakeNode : public CHidSimNode
{
public:
    CFakeNode(uint16_t vid, uint16_t pid, std::vector<uint8_t> descriptor)
        : m_descriptor(std::move(descriptor))
    {
        m_attributes.VendorID = vid;
        m_attributes.ProductID = pid;
    }
    HidAttributes Attributes() const override { return m_attributes; }
    std::vector<uint8_t> ReportDescriptor() const override { return m_descriptor; }
    bool HandleOutputReport(const uint8_t* report, uint32_t length) override
    {
        // The whole report is kept, including byte 0.
        LastOutput.assign(report, report + length);
        return AcceptRequests;
    }
    bool HandleInputRequest(uint8_t* buffer, uint32_t lengthArgument, uint32_t bufferSize,
                            uint32_t& received) override
    {
        // The length argument is recorded apart from the buffer size, because the dispatcher is
        // expected to pass the caller's length even when it exceeds the report length.
        LastInputLength = lengthArgument;
        LastInputBufferSize = bufferSize;
        // Byte 0 is read before anything is written, so it shows the report ID the caller placed
        // there.
        LastInputReportId = buffer[0];
        // `received` is cleared before a possible refusal, so a failed request reports no bytes.
        received = 0;
        if (!AcceptRequests)
            return false;
        // A one-byte answer overwrites byte 0. A later refused request still finds the report ID
        // there only if the caller writes it again before each request.
        buffer[0] = 0xA5;
        received = 1;
        return true;
    }
    bool Present() const override { return IsPresent; }

    // When false, both request handlers report failure without answering.
    bool AcceptRequests = true;
    // Returned by `Present()`. False makes the node look unplugged to the dispatcher.
    bool IsPresent = true;
    std::vector<uint8_t> LastOutput;
    // `LastInputLength`, `LastInputBufferSize` and `LastInputReportId` hold only the most recent
    // input request's arguments. Each call overwrites them, even when it is refused.
    uint32_t LastInputLength = 0;
    uint32_t LastInputBufferSize = 0;
    uint8_t LastInputReportId = 0;

private:
    HidAttributes m_attributes;
    std::vector<uint8_t> m_descriptor;
};

// Three value reports with IDs 1..3. With the ID byte their lengths are 4100, 16 and 64.
const std::vector<ValueReport> kOutputs = {{1, 4099}, {2, 15}, {3, 63}};
const std::vector<ValueReport> kInputs = {{1, 4099}, {2, 15}, {3, 63}};

// Fixture holding a simulated backend plus the record array and search state of the last search.
// Records are released before each new search and at teardown, so nothing stays open between
// tests.
class HidDeviceTest : public ::testing::Test
{
protected:
    void TearDown() override { ReleaseRecords(); }
    void ReleaseRecords()
    {
        m_records.reset();   // every record releases what it owns
        m_count = 0;
    }
    // The node is shared with the backend, so a test can keep the returned pointer and flip its
    // flags after it has been added.
    std::shared_ptr<CFakeNode> Add(uint16_t vid, uint16_t pid, std::vector<uint8_t> descriptor)
    {
        auto node = std::make_shared<CFakeNode>(vid, pid, std::move(descriptor));
        m_backend.AddNode(node);
        return node;
    }
    // Adds `n` nodes with another vendor ID, product IDs counting up from 0xC000 and usage 2, so
    // none of them matches the default search.
    void AddOthers(int n)
    {
        for (int i = 0; i < n; ++i)
            Add(0x046D, static_cast<uint16_t>(0xC000 + i), VendorDescriptor({{1, 7}}, {{1, 7}}, 2));
    }
    // The default IDs are those of the matching node the tests add. The defaults let most tests
    // call `Search()` bare.
    BOOL Search(uint16_t vid = 0x32ED, uint16_t pid = 0x3200)
    {
        // Frees the previous array first, so its open records are released before
        // `FindMatchingHidDevice` replaces them.
        ReleaseRecords();
        // A fresh state keeps the device index and problem text of an earlier search from carrying
        // over.
        m_search = HidSearchState();
        m_search.m_wVendorId = vid;
        m_search.m_wProductId = pid;
        // The return value says whether the search ran, not whether it matched. A match shows up
        // only in `m_nDeviceIndex` and `m_bDeviceMatched`.
        return FindMatchingHidDevice(m_backend, &m_search, &m_records, &m_count);
    }

    CHidSimBackend m_backend;
    HidSearchState m_search;
    std::unique_ptr<HidDevice[]> m_records;
    uint32_t m_count = 0;
};

// Three non-matching interfaces: the search still succeeds and fills an array, but no record in it
// is opened.
TEST_F(HidDeviceTest, NoMatchLeavesEveryRecordClosed)
{
    AddOthers(3);
    ASSERT_TRUE(Search());
    EXPECT_EQ(m_search.m_nDeviceIndex, HID_NO_DEVICE_INDEX);
    EXPECT_FALSE(m_search.m_bDeviceMatched);
    ASSERT_NE(m_records, nullptr);
    for (uint32_t i = 0; i < m_count; ++i) {
        EXPECT_EQ(m_records[i].Handle, nullptr);
        EXPECT_EQ(m_records[i].DevicePath, nullptr);
        EXPECT_EQ(m_records[i].InputReportBuf, nullptr);
    }
}

// The matching node is added fourth, so its index 3 follows enumeration order and only that record
// is open.
TEST_F(HidDeviceTest, FourthInterfaceGivesIndexThreeAndItsSlots)
{
    AddOthers(3);
    Add(0x32ED, 0x3200, VendorDescriptor(kOutputs, kInputs));
    ASSERT_TRUE(Search());
    ASSERT_EQ(m_search.m_nDeviceIndex, 3u);
    const HidDevice& d = m_records[3];
    ASSERT_TRUE(HidDeviceIsOpen(&d));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_FALSE(HidDeviceIsOpen(&m_records[i]));
    EXPECT_EQ(d.Caps.UsagePage, 0xFF00);
    ASSERT_EQ(d.Caps.NumberOutputValueCaps, 3);
    const uint16_t lengths[3] = {4100, 16, 64};
    for (int slot = 0; slot < 3; ++slot) {
        // `ReportCount` counts only the data bytes. Adding the ID byte gives the report length,
        // for example 4099 + 1 = 4100.
        EXPECT_EQ(d.OutputValueCaps[slot].ReportCount + 1, lengths[slot]);
        EXPECT_EQ(d.OutputValueCaps[slot].ReportID, slot + 1);
        EXPECT_EQ(d.InputValueCaps[slot].ReportCount + 1, lengths[slot]);
    }
    EXPECT_EQ(d.Caps.OutputReportByteLength, 4100);
    // The receive buffer holds the longest claimed request (slot length with a
    // command code in bits 8..15) as well as the longest report.
    EXPECT_GE(d.InputReportBufLength, 0x0CFFu);
    // With these slots 4100 is the larger of the two bounds. Both are checked so the buffer meets
    // each rule on its own.
    EXPECT_GE(d.InputReportBufLength, 4100u);
    EXPECT_EQ(d.OutputReportBufLength, 4100u);
    EXPECT_EQ(d.Attributes.VendorID, 0x32ED);
    // Three value caps without ranges give one output item each.
    EXPECT_EQ(d.OutputItemCount, 3u);
    EXPECT_EQ(d.OutputItems[0].Status, HIDP_STATUS_SUCCESS);
}

// Both nodes match. The usage 5 of the first shows that the earlier interface wins.
TEST_F(HidDeviceTest, FirstOfTwoMatchingInterfacesIsTaken)
{
    Add(0x32ED, 0x3200, VendorDescriptor({{1, 7}}, {{1, 7}}, 5));
    Add(0x32ED, 0x3200, VendorDescriptor(kOutputs, kInputs));
    ASSERT_TRUE(Search());
    EXPECT_EQ(m_search.m_nDeviceIndex, 0u);
    EXPECT_EQ(m_records[0].Caps.Usage, 5);
}

// 25 non-matching nodes and one match give 26 records. This is more than 20, so the array has to
// grow.
TEST_F(HidDeviceTest, ArrayGrowsPastTwentyRecords)
{
    AddOthers(25);
    Add(0x32ED, 0x3200, VendorDescriptor(kOutputs, kInputs));
    ASSERT_TRUE(Search());
    EXPECT_EQ(m_search.m_nDeviceIndex, 25u);
    EXPECT_EQ(m_count, 26u);
    EXPECT_TRUE(HidDeviceIsOpen(&m_records[25]));
}

// Two collections concatenated in one descriptor become two interfaces, with suffixes `&col01` and
// `&col02` on the node path. Index 0 belongs to the unrelated node added first.
TEST_F(HidDeviceTest, EachTopLevelCollectionIsAnInterfaceOfItsOwn)
{
    std::vector<uint8_t> two = VendorDescriptor({{1, 7}}, {{1, 7}}, 7);
    const std::vector<uint8_t> second = VendorDescriptor(kOutputs, kInputs, 9);
    two.insert(two.end(), second.begin(), second.end());
    AddOthers(1);
    Add(0x32ED, 0x3200, two);

    std::vector<HidInterfaceInfo> interfaces;
    ASSERT_TRUE(EnumerateHidInterfaces(m_backend, interfaces));
    ASSERT_EQ(interfaces.size(), 3u);
    EXPECT_EQ(interfaces[1].Path, "sim:1&col01");
    EXPECT_EQ(interfaces[2].Path, "sim:1&col02");

    ASSERT_TRUE(Search());
    ASSERT_EQ(m_search.m_nDeviceIndex, 1u);   // the first collection of the device
    EXPECT_EQ(m_records[1].Caps.Usage, 7);

    // Opened directly by path outside the record array, so the test has to release it itself.
    HidDevice second2;
    ASSERT_TRUE(OpenHidInterface(m_backend, "sim:1&col02", FALSE, FALSE, FALSE, FALSE, &second2, &m_search));
    EXPECT_EQ(second2.Caps.Usage, 9);
    EXPECT_EQ(second2.Caps.NumberOutputValueCaps, 3);
    ReleaseHidDevice(&second2);
}

// The output usage range 1..4 with four fields expands into four items with usages 1 to 4, all in
// report 1.
TEST_F(HidDeviceTest, RangeValueCapExpandsIntoOneItemPerUsage)
{
    Add(0x32ED, 0x3200, VendorDescriptor({{1, 4, 1, 4}}, {{2, 63}}));
    ASSERT_TRUE(Search());
    const HidDevice& d = m_records[0];
    ASSERT_EQ(d.OutputItemCount, 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(d.OutputItems[i].IsButton, 0);
        EXPECT_EQ(d.OutputItems[i].Usage, i + 1);
        EXPECT_EQ(d.OutputItems[i].ReportID, 1u);
    }
    EXPECT_EQ(d.InputValueCaps[0].ReportCount + 1, 64);
}

// Moving a record moves its handle and buffers, so the moved-from record reads as closed. Release
// clears handle, caps and path, and a second release changes nothing.
TEST_F(HidDeviceTest, ReleaseIsIdempotentAndKeepsCaps)
{
    Add(0x32ED, 0x3200, VendorDescriptor(kOutputs, kInputs));
    ASSERT_TRUE(Search());
    HidDevice taken = std::move(m_records[0]);   // the ownership moves with the record
    EXPECT_FALSE(HidDeviceIsOpen(&m_records[0]));
    ASSERT_TRUE(HidDeviceIsOpen(&taken));
    ReleaseHidDevice(&taken);
    EXPECT_EQ(taken.Handle, nullptr);
    EXPECT_EQ(taken.OutputValueCaps, nullptr);
    ReleaseHidDevice(&taken);
    EXPECT_EQ(taken.DevicePath, nullptr);
}

TEST_F(HidDeviceTest, MatchingInterfaceWithoutAccessIsExplained)
{
    AddOthers(1);
    Add(0x32ED, 0x3200, VendorDescriptor(kOutputs, kInputs));
    // Node 1 is the matching one. Denying it makes the search find no usable device and set a
    // problem text that names a rules file.
    m_backend.DenyOpen(1);
    ASSERT_TRUE(Search());
    EXPECT_EQ(m_search.m_nDeviceIndex, HID_NO_DEVICE_INDEX);
    EXPECT_NE(std::strstr(m_search.m_szProblem, "70-pellaro.rules"), nullptr) << m_search.m_szProblem;
    // An unrelated node without access says nothing.
    m_backend.DenyOpen(0);
    ASSERT_TRUE(Search(0x1234, 0x5678));
    EXPECT_STREQ(m_search.m_szProblem, "");
}

TEST_F(HidDeviceTest, DispatcherPassesLengthsUnchangedAndReportsFailures)
{
    auto node = Add(0x32ED, 0x3200, VendorDescriptor(kOutputs, kInputs));
    ASSERT_TRUE(Search());
    HidDevice& d = m_records[0];

    HidCallParams params{};
    params.DeviceHandle = d.Handle.get();
    params.ReportID = 2;
    params.ReportBuffer = d.InputReportBuf.get();
    // 0x0441 is larger than report 2's 16 bytes. The node must still receive exactly this length.
    params.ReportLength = 0x0441;
    params.ReportBufferSize = d.InputReportBufLength;
    // Preset to non-zero values: success clears `Failed` but leaves `HidStatus` as it was.
    HidCallStatus status{7, 0xBEEF};
    // Known codes return 1 whether or not the request succeeds. Success or failure shows only in
    // `status.Failed`.
    EXPECT_EQ(DispatchHidCall(GetInputReport, &params, &status), 1);
    EXPECT_EQ(status.Failed, 0u);
    EXPECT_EQ(status.HidStatus, 0xBEEFu);
    EXPECT_EQ(node->LastInputLength, 0x0441u);
    EXPECT_EQ(node->LastInputReportId, 2);
    EXPECT_EQ(params.ReportReceived, 1u);

    node->AcceptRequests = false;
    // After the first call the node had written 0xA5 into byte 0. Finding 2 there afterwards shows
    // that the dispatcher rewrites the report ID before the request.
    EXPECT_EQ(DispatchHidCall(GetInputReport, &params, &status), 1);
    EXPECT_EQ(status.Failed, 1u);
    EXPECT_EQ(params.ReportErrno, EPIPE);   // a refusing device stalls the request
    EXPECT_EQ(d.InputReportBuf[0], 2);   // the report ID stays in byte 0

    // Unknown codes touch nothing but the outcome.
    d.InputReportBuf[0] = 0x77;
    // For codes 0, 2 and 11 the dispatcher returns 0 and clears `Failed`. It leaves `HidStatus`
    // and the buffer untouched, which the sentinels 0x1234 and 0x77 let the loop check.
    status = {1, 0x1234};
    for (int code : {0, 2, 11}) {
        status.Failed = 1;
        EXPECT_EQ(DispatchHidCall(code, &params, &status), 0);
        EXPECT_EQ(status.Failed, 0u);
        EXPECT_EQ(status.HidStatus, 0x1234u);
        EXPECT_EQ(d.InputReportBuf[0], 0x77);
    }

    // An Output report to a device that has gone away.
    node->AcceptRequests = true;
    // Requests are accepted again, so the failure can come only from the absent node, reported as
    // ENODEV.
    node->IsPresent = false;
    params.ReportBuffer = d.OutputReportBuf.get();
    params.ReportLength = 16;
    params.ReportBufferSize = d.OutputReportBufLength;
    EXPECT_EQ(DispatchHidCall(SetOutputReport, &params, &status), 1);
    EXPECT_EQ(status.Failed, 1u);
    EXPECT_EQ(params.ReportErrno, ENODEV);

    // A length beyond the buffer is refused, never sent.
    node->IsPresent = true;
    // One byte over the output buffer gives EMSGSIZE while the node would accept it. So the
    // refusal comes from the length check.
    params.ReportLength = d.OutputReportBufLength + 1;
    EXPECT_EQ(DispatchHidCall(SetOutputReport, &params, &status), 1);
    EXPECT_EQ(status.Failed, 1u);
    EXPECT_EQ(params.ReportErrno, EMSGSIZE);
}

} // namespace

#include "SimDevice.h"
#include "SimOptions.h"

namespace {

// Builds the simulated machine from options and searches it like a backend. The device must appear
// as the fourth interface, with the same three slot lengths as the fake nodes.
TEST(SimulatedMachineTest, DeviceIsTheFourthInterfaceWithItsSlots)
{
    SimOptions options;
    options.Enabled = true;
    std::string error;
    std::unique_ptr<CSimMachine> machine;
    ASSERT_TRUE(BuildSimulatedMachine(options, error, machine)) << error;
    ASSERT_EQ(machine->Devices().size(), 1u);
    CSimDevice* device = machine->Devices()[0];
    device->SetLogging(true);   // the front ends' simulated devices keep no log otherwise

    HidSearchState search;
    search.m_wVendorId = 0x32ED;
    search.m_wProductId = 0x3200;
    std::unique_ptr<HidDevice[]> records;
    uint32_t count = 0;
    ASSERT_TRUE(FindMatchingHidDevice(*machine, &search, &records, &count));
    ASSERT_EQ(search.m_nDeviceIndex, 3u);
    // The matching record is moved out and the array freed, so only `taken` stays open for the
    // request below.
    HidDevice taken = std::move(records[3]);
    records.reset();
    EXPECT_EQ(taken.Caps.UsagePage, 0xFF00);
    // At least three value caps per direction are required. Only the first three output slots are
    // checked by length.
    ASSERT_GE(taken.Caps.NumberOutputValueCaps, 3);
    ASSERT_GE(taken.Caps.NumberInputValueCaps, 3);
    EXPECT_EQ(taken.OutputValueCaps[0].ReportCount + 1, 4100);
    EXPECT_EQ(taken.OutputValueCaps[1].ReportCount + 1, 16);
    EXPECT_EQ(taken.OutputValueCaps[2].ReportCount + 1, 64);
    EXPECT_GE(taken.InputReportBufLength, 0x0CFFu);

    // A 0x0CFF-byte request reaches the device whole and is answered in the buffer.
    HidCallParams params{};
    params.DeviceHandle = taken.Handle.get();
    params.ReportID = 3;
    params.ReportBuffer = taken.InputReportBuf.get();
    // 64 | 0xB00 = 0x0B40. This length is below the 0x0CFF bound of the receive buffer, and the
    // log shows it arrives unchanged.
    params.ReportLength = 64 | 0xB00;
    params.ReportBufferSize = taken.InputReportBufLength;
    HidCallStatus status{};
    EXPECT_EQ(DispatchHidCall(GetInputReport, &params, &status), 1);
    EXPECT_EQ(status.Failed, 0u);
    EXPECT_EQ(device->Log().back().LengthArgument, 0x0B40u);

    ReleaseHidDevice(&taken);
}

} // namespace
