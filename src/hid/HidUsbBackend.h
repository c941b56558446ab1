// Linux backend on the USB control pipe: every Output report
// goes out as SET_REPORT and every Input request as GET_REPORT on endpoint 0,
// with the length argument as wLength unchanged, whatever endpoints the HID
// interface has. This is what the original platform does; hidraw instead
// sends Output reports to an interrupt OUT endpoint when there is one, where
// nothing orders them against the GET_REPORT that follows.
//
// A node is one HID interface of a USB device, named
// "usb:BUS-PORTS:CONFIG.INTERFACE" after its sysfs name (e.g. "usb:1-1:1.1").
// Enumeration reads only the descriptors the kernel keeps; nothing is opened.
// Open takes the HID interface from its kernel driver (usbhid) for as long as
// the connection lives and gives it back afterwards; the device's other
// interfaces are never touched. The report descriptor is read from the device
// with GET_DESCRIPTOR when the kernel holds no copy. Requests time out after
// 5 s, as usbhid's do.
//
// libusb-1.0 finds the devices and detaches, claims, releases and reattaches
// the interface; the control transfers themselves are usbfs URBs on the same
// device file, because libusb refuses more than 4096 data bytes per control
// transfer on Linux and the flash reports carry 4100.
//
// A failed request gives its reason as the system error number: ETIMEDOUT
// (no answer), EPIPE (the device stalled the request), ENODEV (the device is
// gone), EACCES, EBUSY (claiming the interface), EMSGSIZE (a length the
// control pipe or the buffer cannot carry), or what usbfs reported.
#pragma once

#include "HidBackend.h"

#include <memory>
#include <mutex>
#include <string>

struct libusb_context;

class CHidUsbBackend : public CHidBackend
{
public:
    CHidUsbBackend();
    ~CHidUsbBackend() override;

    // False when libusb cannot start (StartError() says why, a system error
    // number): then Enumerate fails and Open finds nothing.
    bool Available() const { return m_bAvailable; }
    int StartError() const { return m_nStartError; }

    bool Enumerate(std::vector<HidNodeInfo>& nodes) override;
    std::unique_ptr<CHidConnection> Open(const std::string& path, HidOpenError& error) override;
    // Kernel device events for hidraw and usb (CHidUdevMonitor).
    std::unique_ptr<CHidHotplugMonitor> CreateHotplugMonitor() override;

    // Whether the HID interface of `path` has an interrupt OUT endpoint (read
    // from the kernel's copy of the descriptors). False for an unknown path.
    bool HasInterruptOut(const std::string& path);

    static constexpr unsigned kTimeoutMs = 5000;
    // wLength is 16 bits.
    static constexpr uint32_t kMaxControlLength = 0xFFFF;

private:
    // The context to find devices in. libusb keeps its device list current
    // from the udev daemon's events; where none runs (an initramfs, a
    // container) the list stays what it found at start, so there a new
    // context, which looks afresh, replaces it whenever the kernel's USB
    // devices have changed since. Connections keep the one they were opened in.
    std::shared_ptr<libusb_context> Context();

    std::mutex m_mutex;
    std::shared_ptr<libusb_context> m_context;
    bool m_bAvailable = false;
    int m_nStartError = 0;  // set once, before anyone can ask
    bool m_bRescan = false;     // no udev daemon
    std::string m_devices;      // the kernel's USB devices when m_context looked
};
