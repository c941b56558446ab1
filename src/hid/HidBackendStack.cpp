/*
 * Builds the backend that serves a run and forwards the CHidBackend calls to it. The constructor
 * starts with an owned hidraw backend on top. Build can then replace it with a replay, a made
 * backend or a chosen hardware transport, and can wrap a recording around whichever serves. Serve
 * is the only place that changes what serves: it updates m_pServing and the transport name, then
 * either retargets the recording or moves m_pTop. Enumerate, Open and CreateHotplugMonitor all
 * read m_pTop. ChooseTransport can run again later on hardware; it makes the USB backend on first
 * need and keeps it.
 */
#include "HidBackendStack.h"

#include "HidRecording.h"
#include "HidUsbBackend.h"
#include "HidrawBackend.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Everything after the last '/', or the whole path when there is none: "/dev/hidraw3" gives
// "hidraw3", the name handed to HidrawUsbInterface under the "/sys" root.
std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// m_pTop starts on the owned hidraw backend, so Enumerate and Open work even if Build is never
// called.
CHidBackendStack::CHidBackendStack() : m_hidraw(std::make_unique<CHidrawBackend>())
{
    m_pHidraw = m_hidraw.get();
    m_pServing = m_pHidraw;
    m_pTop.store(m_pHidraw);
}

CHidBackendStack::~CHidBackendStack() = default;

bool CHidBackendStack::Build(const HidBackendOptions& options, std::string& error)
{
    error.clear();
    m_failedStep = HidStackStep::None;
    // fail records the step before returning false, so every early exit leaves FailedStep set;
    // layers stored before that point stay in place.
    const auto fail = [this](HidStackStep step) {
        m_failedStep = step;
        return false;
    };
    // A second Build leaves the layers already built untouched and reports itself as a Make
    // failure.
    if (m_bBuilt) {
        error = "the HID backends are built already";
        return fail(HidStackStep::Make);
    }
    m_bBuilt = true;
    m_wanted = options.Transport;
    if (options.Hidraw) {
        m_pHidraw = options.Hidraw;
        Serve(*m_pHidraw, HidTransportName(HidTransport::Hidraw));
        m_hidraw.reset();
    }

    // Only the first of replay, MakeBackend and ChooseAtBuild applies; with none of them, hidraw
    // serves until ChooseTransport is called.
    if (!options.ReplayFile.empty()) {
        auto replay = std::make_unique<CHidReplayBackend>();
        // A failed load stores nothing: the replay object is destroyed and the previous backend
        // still serves.
        if (!replay->Load(options.ReplayFile, error))
            return fail(HidStackStep::Replay);
        m_pReplay = std::move(replay);
        Serve(*m_pReplay, "replay");
    } else if (options.MakeBackend) {
        std::unique_ptr<CHidBackend> made = options.MakeBackend(error);
        if (!made)
            return fail(HidStackStep::Make);
        m_pMade = std::move(made);
        Serve(*m_pMade, options.MadeName);
    } else if (options.ChooseAtBuild) {
        // Nothing is replayed or made on this path, so ChooseTransport really chooses, and it
        // serves through its choice itself; only a null Backend matters here.
        const HidTransportChoice choice = ChooseTransport(options.VendorId, options.ProductId);
        if (!choice.Backend) {
            error = choice.Error;
            return fail(HidStackStep::Transport);
        }
    }

    // The recording wraps whatever serves at this point and takes over m_pTop; from then on Serve
    // retargets the recording instead of moving m_pTop.
    if (!options.RecordFile.empty()) {
        auto recording =
            std::make_unique<CHidRecordingBackend>(*m_pServing, m_transportName, options.ToolVersion);
        if (!recording->Open(options.RecordFile)) {
            error = std::strerror(errno);
            return fail(HidStackStep::Record);
        }
        m_pRecording = std::move(recording);
        m_pTop.store(m_pRecording.get());
    }
    return true;
}

// m_pServing always names the backend below the recording; m_pTop is that backend itself only
// while no recording exists.
void CHidBackendStack::Serve(CHidBackend& backend, const std::string& transportName)
{
    m_pServing = &backend;
    m_transportName = transportName;
    if (m_pRecording) {
        m_pRecording->SetInner(backend);
        m_pRecording->SetTransport(transportName);
    } else {
        m_pTop.store(&backend);
    }
}

// The USB backend is made once and kept even when libusb fails to start. Its start error is saved
// at creation, so later calls repeat the same message without trying again.
CHidBackend* CHidBackendStack::UsbBackend(std::string& error)
{
    if (!m_usb) {
        m_usb = std::make_unique<CHidUsbBackend>();
        if (!m_usb->Available())
            m_nUsbErrno = m_usb->StartError();
    }
    if (!m_usb->Available()) {
        error = std::string("the USB control pipe cannot be used: libusb does not start (") +
                std::strerror(m_nUsbErrno) + ")";
        return nullptr;
    }
    return m_usb.get();
}

HidTransportChoice CHidBackendStack::ChooseTransport(uint16_t vendorId, uint16_t productId)
{
    HidTransportChoice choice;
    // With a replay or made backend serving, the choice just names it and Serve rebinds the same
    // backend.
    if (!ServesHardware()) {
        choice.Backend = m_pServing;
        return choice;
    }
    if (m_wanted == HidTransport::Hidraw) {
        choice.Backend = m_pHidraw;
    } else if (m_wanted == HidTransport::Usb) {
        choice.Transport = HidTransport::Usb;
        choice.Backend = UsbBackend(choice.Error);
    } else {
        // Auto: the first hidraw node with the IDs decides, the nodes in
        // number order, their IDs from sysfs.
        choice.Backend = m_pHidraw;
        // A local hidraw backend lists the kernel's nodes directly, even when options.Hidraw
        // stands in for m_pHidraw.
        CHidrawBackend hidraw;
        std::vector<HidNodeInfo> nodes;
        hidraw.Enumerate(nodes);
        const auto first = std::find_if(nodes.begin(), nodes.end(), [&](const HidNodeInfo& node) {
            return node.HasAttributes && node.Attributes.VendorID == vendorId &&
                   node.Attributes.ProductID == productId;
        });
        // Empty when no node carries the IDs.
        const std::string usbInterface =
            first == nodes.end() ? std::string() : HidrawUsbInterface("/sys", BaseName(first->Path));
        // Hidraw is left only when a matching node exists, its USB interface has an interrupt OUT
        // endpoint, and usbhid does not already send Output on the control pipe.
        if (first != nodes.end() && UsbInterfaceHasInterruptOut(usbInterface) &&
            !UsbhidSendsOutputOnControlPipe(vendorId, productId)) {
            std::string error;
            // When libusb cannot start, Auto stays on hidraw and Why carries the reason, instead
            // of failing the choice.
            if (CHidBackend* usb = UsbBackend(error)) {
                char ids[16];
                // Nine characters plus NUL fit in the 16 bytes: vendor 0x32ED and product 0x3200
                // give "32ED:3200".
                std::snprintf(ids, sizeof ids, "%04X:%04X", vendorId, productId);
                choice.Transport = HidTransport::Usb;
                choice.Backend = usb;
                choice.Why = std::string("using the USB control pipe for ") + ids + ": its HID interface " +
                             usbInterface +
                             " has an interrupt OUT endpoint, where hidraw would send Output reports "
                             "unordered with the requests that fetch their answers (usbhid quirk "
                             "0x40000 would avoid that)";
            } else {
                choice.Why = "the HID interface " + usbInterface + " has an interrupt OUT endpoint, but " +
                             error + "; staying on hidraw";
            }
        }
    }
    // m_choice keeps every outcome, including a USB choice whose Backend is null; Serve runs only
    // with a backend, so a failed choice leaves the previous backend serving.
    m_choice = choice;
    if (choice.Backend)
        Serve(*choice.Backend, HidTransportName(choice.Transport));
    return choice;
}

bool CHidBackendStack::Enumerate(std::vector<HidNodeInfo>& nodes)
{
    // m_pTop is the recording when one exists, otherwise the serving backend.
    return m_pTop.load()->Enumerate(nodes);
}

std::unique_ptr<CHidConnection> CHidBackendStack::Open(const std::string& path, HidOpenError& error)
{
    return m_pTop.load()->Open(path, error);
}

std::unique_ptr<CHidHotplugMonitor> CHidBackendStack::CreateHotplugMonitor()
{
    return m_pTop.load()->CreateHotplugMonitor();
}
