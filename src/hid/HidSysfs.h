// Small readers for what sysfs tells about a device. Its text comes from the
// device (a serial number is whatever the device put in its string
// descriptor), so it is read bounded and kept to printable characters.
#pragma once

#include <cstddef>
#include <string>

// The longest device text kept: a USB string descriptor holds at most 126
// characters.
constexpr size_t kMaxSysfsText = 126;

// Reads a one-line text attribute: the trailing newline dropped, only
// printable ASCII characters kept, at most kMaxSysfsText of them. False when
// the file cannot be read (then `text` is empty).
bool ReadSysfsText(const std::string& path, std::string& text);

// The DEVTYPE of a sysfs device directory's uevent ("usb_device",
// "usb_interface"); empty when there is none.
std::string ReadSysfsDevType(const std::string& deviceDir);

// Whether `name` is a USB device's sysfs name: bus, '-', then the port
// numbers from the root hub joined by '.' ("1-1.4"). Root hubs ("usb1") and
// interfaces ("1-1.4:1.0") are not.
bool IsUsbPortName(const std::string& name);
