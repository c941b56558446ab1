// A device whose answers the fuzzer chooses: between the session and the
// simulated device sits a node that refuses requests, answers short or long,
// or changes answered bytes, as the input says, while every command runs.
// Invariant: no command reports success on a wrong answer it could have
// detected. A refused request fails its command; an answer shorter than what
// the command reads fails it with kind short-answer (when it was the first
// thing that went wrong); a changed data byte fails a compare with kind
// differs; a command that succeeds without a changed byte returns what the
// device holds.
#include "DeviceSession.h"
#include "Diagnostics.h"
#include "HidSimBackend.h"
#include "SimDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

enum class Anomaly
{
    None,
    Refused,
    Short,
};

// Passes requests to the simulated device and tampers with them as the
// input says: one byte per request picks what happens.
class CTamperingNode : public CHidSimNode
{
public:
    explicit CTamperingNode(std::shared_ptr<CSimDevice> device) : m_device(std::move(device)) {}

    void Feed(const uint8_t* data, size_t size)
    {
        m_pData = data;
        m_nLeft = size;
    }
    // Starts a command that reads `needed` bytes from each answer.
    void BeginCommand(uint32_t needed)
    {
        m_nNeeded = needed;
        m_first = Anomaly::None;
        m_bRefused = false;
        m_bShort = false;
        m_bChanged = false;
    }

    HidAttributes Attributes() const override { return m_device->Attributes(); }
    std::vector<uint8_t> ReportDescriptor() const override { return m_device->ReportDescriptor(); }
    bool HandleOutputReport(const uint8_t* report, uint32_t length) override
    {
        if (Next() % 8 == 1) {
            Note(Anomaly::Refused);
            m_nError = Next() % 2 ? EPIPE : ETIMEDOUT;
            return false;
        }
        m_nError = 0;
        return m_device->HandleOutputReport(report, length);
    }
    bool HandleInputRequest(uint8_t* buffer, uint32_t lengthArgument, uint32_t bufferSize,
                            uint32_t& received) override
    {
        m_nError = 0;
        if (!m_device->HandleInputRequest(buffer, lengthArgument, bufferSize, received))
            return false;
        switch (Next() % 8) {
        case 1:   // refused after all
            Note(Anomaly::Refused);
            m_nError = Next() % 2 ? EPIPE : ETIMEDOUT;
            return false;
        case 2: {   // short
            received = std::min<uint32_t>(received, Next() % (received + 1));
            break;
        }
        case 3: {   // long: more bytes than asked, up to the buffer
            const uint32_t extra = Next() * 17u;
            const uint32_t end = std::min<uint32_t>(bufferSize, received + extra);
            for (uint32_t i = received; i < end; ++i)
                buffer[i] = static_cast<uint8_t>(0xEE ^ i);
            received = end;
            break;
        }
        case 4: {   // one byte changed
            if (received == 0)
                break;
            const uint32_t at = ((static_cast<uint32_t>(Next()) << 8) | Next()) % received;
            const uint8_t flip = static_cast<uint8_t>(Next() | 1);
            buffer[at] ^= flip;
            if (at < m_nNeeded)
                m_bChanged = true;
            break;
        }
        default:
            break;
        }
        if (received < m_nNeeded) {
            Note(Anomaly::Short);
            m_bShort = true;
        }
        return true;
    }
    int LastRequestError() const override { return m_nError ? m_nError : m_device->LastRequestError(); }

    Anomaly First() const { return m_first; }
    bool Refused() const { return m_bRefused; }
    bool Short() const { return m_bShort; }
    bool Changed() const { return m_bChanged; }
    bool Tampered() const { return m_bRefused || m_bShort || m_bChanged; }

private:
    uint8_t Next()
    {
        if (m_nLeft == 0)
            return 0;
        --m_nLeft;
        return *m_pData++;
    }
    void Note(Anomaly anomaly)
    {
        if (anomaly == Anomaly::Refused)
            m_bRefused = true;
        if (m_first == Anomaly::None)
            m_first = anomaly;
    }

    std::shared_ptr<CSimDevice> m_device;
    const uint8_t* m_pData = nullptr;
    size_t m_nLeft = 0;
    uint32_t m_nNeeded = 0;
    Anomaly m_first = Anomaly::None;
    bool m_bRefused = false;
    bool m_bShort = false;
    bool m_bChanged = false;
    int m_nError = 0;
};

// Collects what a dump writes.
class CCollector : public CFlashFileWriter
{
public:
    uint32_t WriteFlashFile(const uint8_t* data, uint32_t count) override
    {
        Bytes.insert(Bytes.end(), data, data + count);
        return count;
    }
    std::vector<uint8_t> Bytes;
};

struct Rig
{
    Rig()
    {
        SimDeviceOptions options;
        options.LogRequests = false;
        options.ChipRow = 12;   // 2 MB
        device = std::shared_ptr<CSimDevice>(CSimDevice::Create(options).release());
        Check(device != nullptr);
        device->SetLogging(false);
        node = std::make_shared<CTamperingNode>(device);
        backend.AddNode(node);
        uint32_t index = 0;
        Check(session.OpenDevice(0x32ED, 0x3200, &index) == OpenDeviceResult::Opened);
        flash.resize(kFlashBytes);
        for (uint32_t i = 0; i < kFlashBytes; ++i)
            flash[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
        device->PokeFlash(0, flash.data(), kFlashBytes);
        std::array<uint8_t, kSimHdmiInfoBytes> hdmi{};
        for (uint32_t i = 0; i < kSimHdmiInfoBytes; ++i)
            hdmi[i] = static_cast<uint8_t>(0x30 + i);
        device->SetHdmiInfo(hdmi);
        device->SetGpioExternalLevel(1, 1);
        device->SetIicByte(0, 0x5A);
        device->SetIicByte(1, 0xA5);
    }

    static constexpr uint32_t kFlashBytes = 3 * 4096;
    CHidSimBackend backend;
    std::shared_ptr<CSimDevice> device;
    std::shared_ptr<CTamperingNode> node;
    CDeviceSession session{backend};
    std::vector<uint8_t> flash;
};

// The common rule: a refused request fails the command; an answer shorter than
// what it reads fails it, as a short answer when that came first.
void CheckOutcome(const CTamperingNode& node, bool ok, const FailureRecord& failure)
{
    if (node.Refused() || node.Short())
        Check(!ok);
    if (!ok && node.First() == Anomaly::Short)
        Check(failure.Kind == FailureKind::ShortAnswer);
    if (!ok && node.First() == Anomaly::Refused)
        Check(failure.Kind == FailureKind::Stalled || failure.Kind == FailureKind::Timeout);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CNullDiagnosticsSink quiet;   // the diagnostics lines are not what is checked
    SetDiagnosticsSink(&quiet);
    static Rig rig;
    CDeviceSession& s = rig.session;
    CTamperingNode& node = *rig.node;
    node.Feed(data, size);
    rig.device->SetRegister(0x100, 0xA5A51234);

    // Register read and write.
    uint32_t value = 0;
    node.BeginCommand(4);
    bool ok = s.RegisterAccess(OP_REG_READ, 0x100, &value) != 0;
    CheckOutcome(node, ok, s.LastFailure());
    if (ok && !node.Changed())
        Check(value == 0xA5A51234);
    value = 0x01020304;
    node.BeginCommand(0);
    ok = s.RegisterAccess(OP_REG_WRITE, 0x100, &value) != 0;
    CheckOutcome(node, ok, s.LastFailure());
    if (ok)
        Check(rig.device->Register(0x100) == 0x01020304);

    // GPIO read of an input driven high.
    uint8_t level = 0;
    node.BeginCommand(1);
    ok = s.GpioAccess(OP_GPIO_READ, 1, &level) != 0;
    CheckOutcome(node, ok, s.LastFailure());
    if (ok && !node.Changed())
        Check(level == 1);

    // IIC read of the peripheral's first bytes (pointer set by the written byte).
    uint8_t iic[64] = {0};
    const uint8_t readCount = 2;
    node.BeginCommand(readCount + 1u);
    ok = s.IicAccess(OP_IIC_READ, 0x90, 1, iic, readCount) != 0;
    CheckOutcome(node, ok, s.LastFailure());
    if (ok && !node.Changed())
        Check(iic[0] == 0 && iic[1] == 0x5A && iic[2] == 0xA5);

    // Flash identification.
    uint32_t index = 0xFFFF;
    node.BeginCommand(2);
    ok = s.RequestFlashId(&index) != 0;
    CheckOutcome(node, ok, s.LastFailure());
    if (ok && !node.Changed())
        Check(index == 12);

    // HDMI and DRM information carry on after a failed request, and say so.
    char text[kHdmiInfoTextSize];
    bool requestOk = true;
    node.BeginCommand(kHdmiInfoLength);
    Check(s.GetHdmiInfo(text, &requestOk) != 0);
    CheckOutcome(node, requestOk, s.LastFailure());
    if (requestOk && !node.Changed())
        Check(std::strncmp(text, "30 31 32", 8) == 0);
    uint8_t drm[kDrmInfoLength];
    node.BeginCommand(kDrmInfoLength);
    Check(s.GetDrmInfo(drm, &requestOk) != 0);
    CheckOutcome(node, requestOk, s.LastFailure());

    // One direct flash read.
    uint8_t block[4096];
    const uint32_t length = 1000;
    node.BeginCommand(length);
    ok = s.FlashAccess(AP_FLASH_READ, ACCESS_MODE_DIRECT, 0x100, length, block) != 0;
    CheckOutcome(node, ok, s.LastFailure());
    if (ok && !node.Changed())
        Check(std::memcmp(block, rig.flash.data() + 0x100, length) == 0);

    // A compare of three chunks: any changed data byte is a difference.
    uint32_t done = 0;
    node.BeginCommand(0);
    ok = s.FlashAccess(AP_FLASH_BURST_LATER, ACCESS_MODE_ENTIRE, 0, Rig::kFlashBytes, nullptr) != 0;
    CheckOutcome(node, ok, s.LastFailure());
    if (ok) {
        node.BeginCommand(4096);
        ok = s.BurstFlashTransfer(BURST_COMPARE, Rig::kFlashBytes, rig.flash.data(), 0, &done) == 0;
        const FailureRecord failure = s.LastFailure();
        CheckOutcome(node, ok, failure);
        if (node.Changed()) {
            Check(!ok);
            if (node.First() == Anomaly::None)
                Check(failure.Kind == FailureKind::Differs);
        }
        Check(done <= Rig::kFlashBytes && done % 4096 == 0);
    }

    // A dump of three chunks: what it writes is what the device answered.
    CCollector collector;
    s.SetFileWriter(&collector);
    node.BeginCommand(0);
    ok = s.FlashAccess(AP_FLASH_BURST_LATER, ACCESS_MODE_ENTIRE, 0, Rig::kFlashBytes, nullptr) != 0;
    if (ok) {
        node.BeginCommand(4096);
        ok = s.BurstFlashTransfer(BURST_READ_TO_FILE, Rig::kFlashBytes, nullptr, 0, &done) == 0;
        CheckOutcome(node, ok, s.LastFailure());
        Check(collector.Bytes.size() == done);
        if (!node.Changed() && done > 0)
            Check(std::memcmp(collector.Bytes.data(), rig.flash.data(), done) == 0);
    }
    s.SetFileWriter(nullptr);
    return 0;
}
