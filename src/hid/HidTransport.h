// Which transport carries the reports on Linux: hidraw (the kernel's HID
// driver), or the USB control pipe (SET_REPORT and GET_REPORT on endpoint 0,
// as the original platform sends every report). They differ for a HID
// interface with an interrupt OUT endpoint: hidraw sends Output reports there,
// where nothing orders them against the GET_REPORT that follows.
#pragma once

#include "HidBackend.h"

#include <cstdint>
#include <string>

enum class HidTransport
{
    Auto,     // hidraw, unless the device's HID interface has an interrupt OUT endpoint
    Hidraw,
    Usb,
};

// "auto", "hidraw" or "usb"; false for anything else.
bool ParseHidTransport(const std::string& text, HidTransport& transport);
const char* HidTransportName(HidTransport transport);

// What a hidraw node sits on, from sysfs: the USB interface's sysfs name
// ("1-1:1.1"), empty when it is not a USB device.
std::string HidrawUsbInterface(const std::string& sysfsRoot, const std::string& nodeName);
// Whether a USB interface (sysfs name) has an interrupt OUT endpoint.
bool UsbInterfaceHasInterruptOut(const std::string& usbInterface);
// Whether usbhid was told to send Output reports on the control pipe for the
// IDs (quirk 0x40000 in its module parameter).
bool UsbhidSendsOutputOnControlPipe(uint16_t vendorId, uint16_t productId);

// The hardware transport chosen for a run (see CHidBackendStack::ChooseTransport).
struct HidTransportChoice
{
    HidTransport Transport = HidTransport::Hidraw;   // what was chosen (never Auto)
    CHidBackend* Backend = nullptr;                  // null when it cannot be used
    std::string Why;     // for Auto choosing usb: the reason, to be said once
    std::string Error;   // when Backend is null
};
