// No memory is allocated per exchange: the buffers are allocated when the
// device is opened. Counts every allocation of the process while commands run
// against a simulated device whose request log is switched off.
#include "AllocationCounter.h"
#include "ProtocolFixture.h"

namespace {

using AllocationTest = ProtocolTest;

TEST_F(AllocationTest, ExchangesAllocateNothing)
{
    Open();
    m_device->SetLogging(false);
    m_device->SetRegister(0x100, 0);   // the device's own register map allocates on first use
    std::vector<uint8_t> image(64 * 1024, 0x5A);
    uint8_t block[4096];
    uint32_t value = 0x12345678;
    uint32_t done = 0;
    uint8_t iic[8] = {0x10, 0x20};
    char version[kFirmwareVersionTextSize];

    const size_t before = CountedAllocations();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(m_session.RegisterAccess(OP_REG_WRITE, 0x100, &value));
        ASSERT_TRUE(m_session.RegisterAccess(OP_REG_READ, 0x100, &value));
        ASSERT_TRUE(m_session.IicAccess(OP_IIC_WRITE, 0x90, 2, iic, 0));
        ASSERT_TRUE(m_session.GetFirmwareVersion(version));
    }
    ASSERT_TRUE(m_session.FlashAccess(AP_FLASH_READ, ACCESS_MODE_DIRECT, 0x70000, 4096, block));
    ASSERT_TRUE(m_session.FlashAccess(AP_FLASH_BURST_LATER, ACCESS_MODE_ENTIRE, 0, 65536, nullptr));
    ASSERT_EQ(m_session.BurstFlashTransfer(BURST_WRITE, 65536, image.data(), 0, &done), 0u);
    EXPECT_EQ(CountedAllocations() - before, 0u);
}

} // namespace
