// A session opened on a simulated device, with the diagnostics captured.
#pragma once

#include "DeviceSession.h"
#include "Diagnostics.h"
#include "HidSimBackend.h"
#include "SimDevice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class ProtocolTest : public ::testing::Test
{
protected:
    // Creates the simulated device from the options, registers it with the backend and opens it by
    // the options' vendor and product ids. The open result is stored, not asserted, so tests can
    // check outcomes such as OpenedWithoutBuffers. The log is cleared last, so a test's log holds
    // only the traffic that the test itself causes.
    void Open(const SimDeviceOptions& options = SimDeviceOptions())
    {
        std::string error;
        std::unique_ptr<CSimDevice> device = CSimDevice::Create(options, error);
        ASSERT_TRUE(device) << error;
        m_device = std::shared_ptr<CSimDevice>(std::move(device));
        m_backend.AddNode(m_device);
        uint32_t index = 0;
        m_openResult = m_session.OpenDevice(options.VendorId, options.ProductId, &index);
        m_device->ClearLog();
    }
    // Closes the session after every test, whether or not Open ran or succeeded.
    void TearDown() override
    {
        m_session.CloseDevice();
    }
    std::vector<SimLogEntry> Log() const { return m_device->Log(); }
    // Truncates each int to its low byte (0x1FF becomes 0xFF), so expected reports can be written
    // as plain integer literals.
    static std::vector<uint8_t> Bytes(std::initializer_list<int> list)
    {
        std::vector<uint8_t> v;
        for (int b : list)
            v.push_back(static_cast<uint8_t>(b));
        return v;
    }

    CDiagnosticsCapture m_diagnostics;
    CHidSimBackend m_backend;
    std::shared_ptr<CSimDevice> m_device;
    // Declared after m_backend, so it is built with an already constructed backend and destroyed
    // before it.
    CDeviceSession m_session{m_backend};
    // Stays SearchFailed until Open runs.
    OpenDeviceResult m_openResult = OpenDeviceResult::SearchFailed;
};

// Records what a burst reports, as the dialog's status, count and total
// fields and its progress bar would show it.
class CRecordingObserver : public CTransferObserver
{
public:
    // Appends rather than overwrites, so each vector keeps the full history of a burst. A begin
    // pushes the total, resets the count to "0" and the bar to position 0 of the range total. Any
    // phase other than Write or Compare is shown as Read.
    void OnTransferBegin(TransferPhase phase, uint32_t total) override
    {
        Total.push_back(std::to_string(total));
        Current.push_back("0");
        Range.push_back(total);
        Positions.push_back(0);
        Status.push_back(phase == TransferPhase::Write     ? "Status: Write"
                         : phase == TransferPhase::Compare ? "Status: Compare"
                                                           : "Status: Read");
    }
    // One entry per progress call: the count as text and the bar position as a number.
    void OnTransferProgress(uint32_t done) override
    {
        Current.push_back(std::to_string(done));
        Positions.push_back(done);
    }
    void OnTransferComplete() override { Status.push_back("Status: Wait"); }

    std::vector<std::string> Status, Total, Current;
    std::vector<uint32_t> Range, Positions;
};
