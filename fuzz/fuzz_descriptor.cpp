// Report descriptors: the parser, the caps queries over every collection it
// builds, and a device with that descriptor opened and commanded through the
// layers above (interfaces per collection, report slots, command framing).
#include "DeviceSession.h"
#include "Diagnostics.h"
#include "HidCaps.h"
#include "HidSimBackend.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// A device whose descriptor is the input; it refuses every report.
class CFuzzedNode : public CHidSimNode
{
public:
    // The node keeps its own copy of the input bytes, and ReportDescriptor returns that copy by
    // value on each call.
    CFuzzedNode(const uint8_t* data, size_t size) : m_descriptor(data, data + size) {}
    // These IDs are the ones OpenDevice asks for below, so the session finds this node.
    HidAttributes Attributes() const override { return {0x32ED, 0x3200, 0x0100}; }
    std::vector<uint8_t> ReportDescriptor() const override { return m_descriptor; }
    bool HandleOutputReport(const uint8_t*, uint32_t) override { return false; }
    // Every input request fails with nothing received, so every session read below has to report
    // failure.
    bool HandleInputRequest(uint8_t*, uint32_t, uint32_t, uint32_t& received) override
    {
        received = 0;
        return false;
    }

private:
    std::vector<uint8_t> m_descriptor;
};

// Aborts the process on a false condition, which the fuzzer reports as a crash; unlike assert, it
// stays active in every build.
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Tests one collection's caps queries against the counts HidGetCaps announces. It covers the value
// and button lists of report types 0 to 2, a value buffer one short of the count, a report type
// out of range and a null collection.
void QueryCaps(const HidPreparsedData& tlc)
{
    HidCaps caps;
    Check(HidGetCaps(&tlc, &caps) == HIDP_STATUS_SUCCESS);
    const uint16_t valueCounts[3] = {caps.NumberInputValueCaps, caps.NumberOutputValueCaps,
                                     caps.NumberFeatureValueCaps};
    const uint16_t buttonCounts[3] = {caps.NumberInputButtonCaps, caps.NumberOutputButtonCaps,
                                      caps.NumberFeatureButtonCaps};
    for (uint32_t t = 0; t < 3; ++t) {
        const auto type = static_cast<HidReportType>(t);
        // Exactly as many caps as announced; one fewer is too small.
        std::vector<HidValueCaps> values(valueCounts[t] + 1u);
        // The buffer holds one more entry than announced, so success must shrink count to the
        // exact number. For example, 2 announced gives a buffer of 3 and a count of 2 back.
        uint16_t count = static_cast<uint16_t>(values.size());
        const uint32_t status = HidGetValueCaps(type, values.data(), &count, &tlc);
        // When nothing is announced the query may fail; when any caps are announced it must
        // succeed.
        Check(valueCounts[t] == 0 || status == HIDP_STATUS_SUCCESS);
        if (status == HIDP_STATUS_SUCCESS)
            Check(count == valueCounts[t]);
        // This is skipped at zero, where the count minus one would wrap to 65535.
        if (valueCounts[t] > 0) {
            count = static_cast<uint16_t>(valueCounts[t] - 1);
            Check(HidGetValueCaps(type, values.data(), &count, &tlc) == HIDP_STATUS_BUFFER_TOO_SMALL);
        }
        std::vector<HidButtonCaps> buttons(buttonCounts[t] + 1u);
        count = static_cast<uint16_t>(buttons.size());
        const uint32_t buttonStatus = HidGetButtonCaps(type, buttons.data(), &count, &tlc);
        Check(buttonCounts[t] == 0 || buttonStatus == HIDP_STATUS_SUCCESS);
        if (buttonStatus == HIDP_STATUS_SUCCESS)
            Check(count == buttonCounts[t]);
        // Called only so the query runs for every report type; its result is not checked.
        HidMaxUsageListLength(type, 0, &tlc);
    }
    uint16_t count = 4;
    HidValueCaps spare[4];
    // Report type 3 is one past the three types the loop covers.
    Check(HidGetValueCaps(static_cast<HidReportType>(3), spare, &count, &tlc) ==
          HIDP_STATUS_INVALID_REPORT_TYPE);
    count = 4;
    Check(HidGetValueCaps(HidP_Input, spare, &count, nullptr) == HIDP_STATUS_INVALID_PREPARSED_DATA);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CNullDiagnosticsSink quiet;   // the diagnostics lines are not what is checked
    SetDiagnosticsSink(&quiet);
    std::vector<HidPreparsedData> collections;
    size_t errorOffset = 0;
    const HidParseResult result = ParseReportDescriptor(data, size, collections, &errorOffset);
    // A failed parse must leave no collections and an error offset no greater than the input size.
    if (result != HidParseResult::Ok) {
        Check(collections.empty());
        Check(errorOffset <= size);
        return 0;
    }
    Check(!collections.empty());
    for (const HidPreparsedData& tlc : collections)
        QueryCaps(tlc);

    // The same descriptor as a device: open it and send every kind of command.
    // The device refuses them all; nothing may be sent beyond a report's bounds.
    CHidSimBackend backend;
    // The backend serves this node, which reports the same descriptor to the session.
    backend.AddNode(std::make_shared<CFuzzedNode>(data, size));
    {
        CDeviceSession session(backend);
        uint32_t index = 0;
        const OpenDeviceResult opened = session.OpenDevice(0x32ED, 0x3200, &index);
        // Any other open result goes straight to CloseDevice.
        if (opened == OpenDeviceResult::Opened || opened == OpenDeviceResult::OpenedWithoutBuffers) {
            uint32_t value = 1;
            // Each command must report failure, here as 0, because the node refuses every output
            // report and every read.
            Check(session.RegisterAccess(OP_REG_WRITE, 0x100, &value) == 0);
            Check(session.RegisterAccess(OP_REG_READ, 0x100, &value) == 0);
            uint8_t iic[256] = {1, 2, 3};
            Check(session.IicAccess(OP_IIC_WRITE, 0x90, 3, iic, 0) == 0);
            Check(session.IicAccess(OP_IIC_READ, 0x90, 1, iic, 200) == 0);
            uint8_t level = 1;
            Check(session.GpioAccess(OP_GPIO_READ, 1, &level) == 0);
            char text[kHdmiInfoTextSize];
            bool ok = true;
            // ok starts true, so the check proves that GetHdmiInfo cleared it.
            session.GetHdmiInfo(text, &ok);
            Check(!ok);
            uint8_t drm[kDrmInfoLength];
            ok = true;
            session.GetDrmInfo(drm, &ok);
            Check(!ok);
            uint8_t block[8192];
            Check(session.FlashAccess(AP_FLASH_READ, ACCESS_MODE_DIRECT, 0, 4096, block) == 0);
            Check(session.FlashAccess(AP_FLASH_WRITE, ACCESS_MODE_DIRECT, 0, 4096, block) == 0);
            uint32_t done = 0;
            // Unlike the calls above, the burst transfer reports failure as a nonzero value; it is
            // given the whole 8192-byte block.
            Check(session.BurstFlashTransfer(BURST_WRITE, sizeof block, block, 0, &done) != 0);
        }
        // Called whether or not the open succeeded.
        session.CloseDevice();
    }
    return 0;
}
