/*
 * Helpers for choosing the HID transport on Linux. They parse and name the transport setting and
 * read sysfs to find the USB interface under a hidraw node. They also check whether that interface
 * has an interrupt OUT endpoint, and whether usbhid's quirks parameter sends a device's Output
 * reports on the control pipe.
 */
#include "HidTransport.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace {

// A missing or unreadable file gives an empty string, which matches none of the values the callers
// compare against.
std::string ReadLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool ParseHidTransport(const std::string& text, HidTransport& transport)
{
    if (text == "auto")
        transport = HidTransport::Auto;
    else if (text == "hidraw")
        transport = HidTransport::Hidraw;
    else if (text == "usb")
        transport = HidTransport::Usb;
    else
        return false;
    return true;
}

const char* HidTransportName(HidTransport transport)
{
    switch (transport) {
    case HidTransport::Auto: return "auto";
    case HidTransport::Hidraw: return "hidraw";
    case HidTransport::Usb: return "usb";
    }
    // Reached only for a value outside the enum's three named members.
    return "hidraw";
}

std::string HidrawUsbInterface(const std::string& sysfsRoot, const std::string& nodeName)
{
    // .../1-1:1.1/0003:32ED:3200.0001 is the HID device; its parent the USB interface.
    char resolved[PATH_MAX];
    const std::string device = sysfsRoot + "/class/hidraw/" + nodeName + "/device";
    // realpath follows the device symlink into the device tree. The parent directory there names
    // what the HID device sits on, and that name must carry both '-' and ':' to count as a USB
    // interface.
    if (!::realpath(device.c_str(), resolved))
        return std::string();
    std::string path = resolved;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    const std::string parent = BaseName(path.substr(0, slash));
    // USB interfaces are named BUS-PORTS:CONFIG.INTERFACE.
    if (parent.find('-') == std::string::npos || parent.find(':') == std::string::npos)
        return std::string();
    return parent;
}

bool UsbInterfaceHasInterruptOut(const std::string& usbInterface)
{
    if (usbInterface.empty())
        return false;
    const std::string dir = "/sys/bus/usb/devices/" + usbInterface;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    // Every ep_ entry is checked; an endpoint counts only when its type file reads exactly
    // Interrupt and its direction file exactly out.
    while (dirent* entry = ::readdir(d)) {
        if (std::strncmp(entry->d_name, "ep_", 3) != 0)
            continue;
        const std::string ep = dir + "/" + entry->d_name;
        if (ReadLine(ep + "/type") == "Interrupt" && ReadLine(ep + "/direction") == "out")
            found = true;
    }
    ::closedir(d);
    return found;
}

bool UsbhidSendsOutputOnControlPipe(uint16_t vendorId, uint16_t productId)
{
    // "0xVVVV:0xPPPP:0xQUIRKS" entries, separated by commas.
    std::stringstream quirks(ReadLine("/sys/module/usbhid/parameters/quirks"));
    std::string entry;
    while (std::getline(quirks, entry, ',')) {
        unsigned vendor = 0, product = 0, flags = 0;
        // %x also accepts a 0x prefix. Entries that do not yield three numbers are skipped, and a
        // device matches only when both IDs are equal and the quirk bit is set.
        if (std::sscanf(entry.c_str(), "%x:%x:%x", &vendor, &product, &flags) == 3 &&
            vendor == vendorId && product == productId && (flags & 0x40000u))
            return true;
    }
    return false;
}
