// The one place that builds what serves the HID layer of a run: a recording
// replayed, a backend the front end makes (the simulated machine), or the
// hardware over hidraw or the USB control pipe; and, when asked, a recording
// of the traffic wrapped around whichever of them serves.
//
// The stack is a backend itself. Each front end builds one from its options
// and hands it to the sessions it makes; they reach the layer on top through
// it. Nothing else in the process knows which backend serves.
#pragma once

#include "HidBackend.h"
#include "HidTransport.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class CHidRecordingBackend;
class CHidReplayBackend;
class CHidUsbBackend;

// Makes the backend that serves instead of the hardware; null with the reason
// in `error`. The simulated machine lives above this layer: the front end
// hands in how to make it.
using HidBackendMaker = std::function<std::unique_ptr<CHidBackend>(std::string& error)>;

struct HidBackendOptions
{
    // What serves, the first that is given: a recording to replay, a backend
    // made by MakeBackend, or the hardware over Transport.
    std::string ReplayFile;
    HidBackendMaker MakeBackend;
    std::string MadeName = "simulated";   // the transport a made backend is named by
    HidTransport Transport = HidTransport::Auto;
    // Hardware: Build chooses the transport for the device with these IDs.
    // Otherwise hidraw serves until ChooseTransport is called (the dialog
    // chooses at each Open Device, for the IDs typed in).
    bool ChooseAtBuild = false;
    uint16_t VendorId = 0;
    uint16_t ProductId = 0;
    // Stands in for the kernel's HID nodes (tests); null: the hidraw backend.
    CHidBackend* Hidraw = nullptr;
    // Whatever serves, its traffic also goes into this file ("": none).
    std::string RecordFile;
    std::string ToolVersion;   // for the recording's first line
};

// The step of Build that failed.
enum class HidStackStep
{
    None,
    Replay,      // the recording to replay cannot be used
    Make,        // MakeBackend failed
    Transport,   // the hardware transport asked for cannot be used
    Record,      // the recording cannot be written (error: the system's reason)
};

class CHidBackendStack : public CHidBackend
{
public:
    // Until Build, the stack serves the kernel's HID nodes.
    CHidBackendStack();
    ~CHidBackendStack() override;
    CHidBackendStack(const CHidBackendStack&) = delete;
    CHidBackendStack& operator=(const CHidBackendStack&) = delete;

    // Builds the layers the options ask for, once, before any device is
    // opened through the stack. False with the reason in `error` and the step
    // in FailedStep(); the layers built before the failing step stay.
    bool Build(const HidBackendOptions& options, std::string& error);
    HidStackStep FailedStep() const { return m_failedStep; }

    // True when the hardware serves (no replay, nothing made).
    bool ServesHardware() const { return m_pReplay == nullptr && m_pMade == nullptr; }
    // The recording that serves the run; null when none does.
    CHidReplayBackend* Replay() const { return m_pReplay.get(); }
    // "replay", the made backend's name, "hidraw" or "usb".
    const std::string& TransportName() const { return m_transportName; }
    // The last choice of the hardware transport (see ChooseTransport).
    const HidTransportChoice& Choice() const { return m_choice; }

    // On the hardware: chooses hidraw or the USB control pipe, as the options
    // ask, for the device with these IDs, and serves through it from now on
    // (the recording, if any, stays around it). Auto takes hidraw unless the
    // first hidraw node with the IDs is on a USB HID interface with an
    // interrupt OUT endpoint and usbhid does not already send its Output
    // reports on the control pipe; then the control pipe. When the choice
    // cannot be used (Backend null) nothing changes. Connections opened
    // before stay with the backend they were opened on; nothing else may use
    // the stack while it chooses. Elsewhere: nothing to choose.
    HidTransportChoice ChooseTransport(uint16_t vendorId, uint16_t productId);

    // CHidBackend: the layer on top answers.
    bool Enumerate(std::vector<HidNodeInfo>& nodes) override;
    std::unique_ptr<CHidConnection> Open(const std::string& path, HidOpenError& error) override;
    std::unique_ptr<CHidHotplugMonitor> CreateHotplugMonitor() override;

private:
    CHidBackend* UsbBackend(std::string& error);
    void Serve(CHidBackend& backend, const std::string& transportName);

    HidTransport m_wanted = HidTransport::Auto;
    std::unique_ptr<CHidBackend> m_hidraw;   // null when HidBackendOptions::Hidraw stands in
    CHidBackend* m_pHidraw = nullptr;
    std::unique_ptr<CHidUsbBackend> m_usb;   // made when first chosen
    int m_nUsbErrno = 0;                     // why it could not start
    std::unique_ptr<CHidReplayBackend> m_pReplay;
    std::unique_ptr<CHidBackend> m_pMade;
    std::unique_ptr<CHidRecordingBackend> m_pRecording;
    CHidBackend* m_pServing = nullptr;       // below the recording
    std::atomic<CHidBackend*> m_pTop{nullptr};
    std::string m_transportName = "hidraw";
    HidTransportChoice m_choice;
    HidStackStep m_failedStep = HidStackStep::None;
    bool m_bBuilt = false;
};
