// Framing of command rows into reports and requests, checked on the device's side.
#include "ProtocolFixture.h"

#include <functional>

namespace {

using FramingTest = ProtocolTest;

// The expected bytes are report id 2, then command 0x0A. The address 0x03FF0000 follows
// little-endian in bytes 3..6 (00 00 FF 03), and the value 0xF6000000 in bytes 7..10 (00 00 00
// F6).
TEST_F(FramingTest, RegisterWriteIsTheSixteenByteReport)
{
    Open();
    ASSERT_EQ(m_openResult, OpenDeviceResult::Opened);
    uint32_t value = 0xF6000000;
    ASSERT_TRUE(m_session.RegisterAccess(OP_REG_WRITE, 0x03FF0000, &value));
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].IsOutput);
    EXPECT_EQ(log[0].Bytes, Bytes({0x02, 0x0A, 0x00, 0x00, 0x00, 0xFF, 0x03, 0x00, 0x00, 0x00,
                                   0xF6, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(m_device->Register(0x03FF0000), 0xF6000000u);
}

// A headered input request puts the command code in bits 8..15 of its length argument: a register
// read is 16 | 0x200 = 0x210. A flash read is a 4100-byte data row, so its length carries no code.
TEST_F(FramingTest, InputRequestsCarryTheCodeInTheLength)
{
    Open();
    struct Case
    {
        const char* what;
        std::function<void()> run;
        uint32_t length;
    };
    uint32_t value = 0;
    uint8_t level = 0;
    char hdmi[kHdmiInfoTextSize];
    uint8_t drm[kDrmInfoLength];
    bool ok = false;
    uint8_t buffer[4096];
    uint32_t index = 0;
    const Case cases[] = {
        {"register read", [&] { m_session.RegisterAccess(OP_REG_READ, 0x54, &value); }, 16 | 0x200},
        {"flash id", [&] { m_session.RequestFlashId(&index); }, 16 | 0x400},
        {"gpio read", [&] { m_session.GpioAccess(OP_GPIO_READ, 1, &level); }, 16 | 0xA00},
        {"hdmi", [&] { m_session.GetHdmiInfo(hdmi, &ok); }, 64 | 0xB00},
        {"drm", [&] { m_session.GetDrmInfo(drm, &ok); }, 64 | 0xC00},
        {"flash read", [&] { m_session.FlashAccess(AP_FLASH_READ, ACCESS_MODE_DIRECT, 0x70000, 4096, buffer); }, 4100},
    };
    // The log is cleared per case, so log.back() is that command's input request and not an
    // earlier one.
    for (const Case& c : cases) {
        m_device->ClearLog();
        c.run();
        const auto log = Log();
        ASSERT_FALSE(log.empty()) << c.what;
        EXPECT_FALSE(log.back().IsOutput) << c.what;
        EXPECT_FALSE(log.back().Refused) << c.what;
        EXPECT_EQ(log.back().LengthArgument, c.length) << c.what;
    }
}

// The GPIO set row writes its report id and two header bytes (2, 4, 8) into bytes 0..2 and leaves
// byte 3 as the caller set it. The call is framed in the device's own output buffer.
TEST_F(FramingTest, OutputRowsOverwriteOnlyTheirHeaderBytes)
{
    Open();
    const HidDevice& device = m_session.Device();
    std::vector<uint8_t> payload(16, 0xEE);
    HidCallParams params;
    ASSERT_TRUE(BuildCommandCall(device, &params, g_commandTable[REPORT_GPIO_SET], payload.data(), 16));
    EXPECT_EQ(payload[0], 2);
    EXPECT_EQ(payload[1], 4);
    EXPECT_EQ(payload[2], 8);
    EXPECT_EQ(payload[3], 0xEE);
    EXPECT_EQ(params.ReportLength, 16u);
    EXPECT_EQ(params.ReportBuffer, device.OutputReportBuf.get());

    // A data row (code 16) writes the report ID only.
    std::vector<uint8_t> data(4100, 0xEE);
    // A data row writes report id 1 into byte 0, and its data starts right after.
    ASSERT_TRUE(BuildCommandCall(device, &params, g_commandTable[REPORT_FLASH_WRITE], data.data(), 4100));
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 0xEE);
    EXPECT_EQ(data[2], 0xEE);

    // An input row leaves the payload alone.
    std::vector<uint8_t> untouched(16, 0x11);
    // An input row does not write into the payload. The length still carries the row code, 64 |
    // 0x700, with report id 3.
    ASSERT_TRUE(BuildCommandCall(device, &params, g_commandTable[REPORT_IIC_READ_INPUT], untouched.data(), 16));
    EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0x11));
    EXPECT_EQ(params.ReportLength, 64u | 0x700u);
    EXPECT_EQ(params.ReportID, 3);
}

// Each report count here is one short of the slots the commands need (4100 and 16). The device
// still opens, but as OpenedWithoutBuffers, and commands are blocked.
TEST_F(FramingTest, SlotsAndBuffersTheDeviceLacksAreRefused)
{
    SimDeviceOptions options;
    options.OutputReportCounts = {4099, 15};
    options.InputReportCounts = {4099, 15};
    Open(options);
    EXPECT_EQ(m_openResult, OpenDeviceResult::OpenedWithoutBuffers);
    EXPECT_TRUE(m_diagnostics.Contains("Error initializing flash and RW buffer\n"));
    EXPECT_TRUE(m_session.IsDeviceOpened());
    EXPECT_FALSE(m_session.CanRunCommands());

    const HidDevice& device = m_session.Device();
    HidCallParams params;
    uint8_t payload[64] = {};
    // Both rows need a 64-byte slot that this device does not declare, so framing fails.
    EXPECT_FALSE(BuildCommandCall(device, &params, g_commandTable[REPORT_IIC_WRITE_OUTPUT], payload, 64));
    EXPECT_FALSE(BuildCommandCall(device, &params, g_commandTable[REPORT_HDMI_INFO], payload, 64));

    // No command runs on a missing payload buffer, and nothing reaches the device.
    uint32_t value = 1;
    uint8_t data[4] = {0x12, 0x34};
    // The preset text shows that a failed query leaves the caller's buffer unchanged.
    char hdmi[kHdmiInfoTextSize] = "unchanged";
    bool ok = true;
    EXPECT_FALSE(m_session.RegisterAccess(OP_REG_WRITE, 0x10, &value));
    EXPECT_FALSE(m_session.IicAccess(OP_IIC_WRITE, 0x90, 2, data, 0));
    EXPECT_FALSE(m_session.GetHdmiInfo(hdmi, &ok));
    EXPECT_STREQ(hdmi, "unchanged");
    EXPECT_TRUE(Log().empty());
    // The diagnostic names the first command that failed, the register write.
    EXPECT_TRUE(m_diagnostics.Contains("Unknown error: Couldn't execute REPORT_REG_WRITE function\n"));
}

// A headered input slot of 256 bytes or more cannot carry the command code in
// bits 8..15 of its length: such requests are refused, nothing is sent.
TEST_F(FramingTest, LongHeaderedInputSlotsAreRefused)
{
    // An input count of 299 makes a headered slot of 256 bytes or more, which the register read
    // would use.
    SimDeviceOptions options;
    options.InputReportCounts = {4099, 299, 63};
    Open(options);
    ASSERT_EQ(m_openResult, OpenDeviceResult::Opened);
    uint32_t value = 0;
    EXPECT_FALSE(m_session.RegisterAccess(OP_REG_READ, 0x54, &value));
    const FailureRecord failure = m_session.LastFailure();
    EXPECT_EQ(failure.Kind, FailureKind::DoesNotFit);
    EXPECT_STREQ(failure.Step, "REPORT_REG_READ");
    // The address was set; the request whose length would be corrupted was not sent.
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_TRUE(Log()[0].IsOutput);
    // Slot 2 (64 bytes) and the flash data row (code 17, no header) still work.
    m_device->ClearLog();
    char hdmi[kHdmiInfoTextSize];
    bool ok = false;
    // HDMI info fits the 64-byte slot, and the flash read uses the unheadered 4100-byte data row,
    // so both still work.
    EXPECT_TRUE(m_session.GetHdmiInfo(hdmi, &ok));
    EXPECT_TRUE(ok);
    uint8_t block[4096];
    EXPECT_TRUE(m_session.FlashAccess(AP_FLASH_READ, ACCESS_MODE_DIRECT, 0x70000, 4096, block));
}

} // namespace
