/*
 * Lists and opens Linux hidraw nodes for the HID layer. Enumerate walks the hidraw class directory
 * under the sysfs root in node-number order and builds each node's info from sysfs alone: IDs from
 * the HID device's uevent, the report descriptor file, and, for USB, the parent device's port
 * name, serial and bcdDevice. Open opens the device node and hands the file to a connection, which
 * sends Output reports and fetches Input reports with hidraw ioctls whose request number carries
 * the length. Failed requests give a system error number, with link errors turned into ENODEV when
 * the node hangs up soon after.
 */
#include "HidrawBackend.h"

#include "HidSysfs.h"
#include "HidUdevMonitor.h"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/hidraw.h>
#include <memory>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Reads in 1 KiB chunks until end of file or `limit` bytes, whichever comes first: with a limit of
// 4096 and a 5000-byte file, four chunks are read and 4096 bytes kept. Fails only when the file
// cannot be opened; an empty file gives true with no bytes.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.clear();
    char chunk[1024];
    while (in && bytes.size() < limit) {
        in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, limit - bytes.size())));
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    }
    return true;
}

// Sysfs text files are capped at 64 KiB.
bool ReadTextFile(const std::string& path, std::string& text)
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes, 64 * 1024))
        return false;
    text.assign(bytes.begin(), bytes.end());
    return true;
}

// "hidrawN" -> N, or -1.
long NodeNumber(const char* name)
{
    // "hidraw" alone and "hidraw1x" give -1, because the number must run to the end of the name;
    // "hidraw12" gives 12.
    if (std::strncmp(name, "hidraw", 6) != 0 || !name[6])
        return -1;
    char* end = nullptr;
    const long n = std::strtol(name + 6, &end, 10);
    return (*end == '\0' && n >= 0) ? n : -1;
}

// A link error can be the device leaving: hidraw marks the node hung up once
// the kernel has seen the disconnect, which may follow the failed request by
// a moment. ENODEV then, the error itself otherwise.
int GoneOr(int fd, int error)
{
    // Only these link errors are waited on; any other error is returned at once.
    if (error != EPROTO && error != EIO && error != ESHUTDOWN && error != EILSEQ)
        return error;
    // Polls for no events, so only a hang-up, error or invalid-file result ends the wait early; an
    // EINTR recomputes the time left, and once the 300 ms are gone the original error stands.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (;;) {
        pollfd p{fd, 0, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return error;
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return ENODEV;
        if (n < 0 && errno != EINTR)
            return error;
    }
}

// Owns the open hidraw file from Open; every request is a single ioctl on it, and Lock locks that
// same file.
class CHidrawConnection : public CHidConnection
{
public:
    CHidrawConnection(int fd, bool haveVersion, uint16_t version, std::string sysfsDescriptor)
        : m_fd(fd), m_bHaveVersion(haveVersion), m_nVersion(version),
          m_sysfsDescriptor(std::move(sysfsDescriptor))
    {
    }
    ~CHidrawConnection() override { ::close(m_fd); }   // closing releases the lock too

    bool Lock(int& error) override { return LockExclusively(m_fd, error); }

    bool GetAttributes(HidAttributes& attributes) override
    {
        hidraw_devinfo info{};
        if (::ioctl(m_fd, HIDIOCGRAWINFO, &info) < 0)
            return false;
        attributes.VendorID = static_cast<uint16_t>(info.vendor);
        attributes.ProductID = static_cast<uint16_t>(info.product);
        // The version comes only from sysfs at open time; without it the attributes report 0.
        attributes.VersionNumber = m_bHaveVersion ? m_nVersion : 0;
        return true;
    }

    bool GetReportDescriptor(std::vector<uint8_t>& descriptor) override
    {
        // HIDIOCGRDESC takes at most 4095 bytes; a full-size descriptor is read
        // from sysfs instead, which holds the same bytes.
        int size = 0;
        // Descriptors the ioctl cannot carry, or a failed ioctl, fall back to the sysfs path
        // stored at open, read up to HID_MAX_DESCRIPTOR_SIZE bytes.
        if (::ioctl(m_fd, HIDIOCGRDESCSIZE, &size) >= 0 && size > 0 && size < HID_MAX_DESCRIPTOR_SIZE) {
            hidraw_report_descriptor raw{};
            raw.size = static_cast<uint32_t>(size);
            if (::ioctl(m_fd, HIDIOCGRDESC, &raw) >= 0 && raw.size <= sizeof raw.value) {
                descriptor.assign(raw.value, raw.value + raw.size);
                return true;
            }
        }
        return !m_sysfsDescriptor.empty() &&
               ReadWholeFile(m_sysfsDescriptor, descriptor, HID_MAX_DESCRIPTOR_SIZE) &&
               !descriptor.empty();
    }

    bool SetOutputReport(const uint8_t* report, uint32_t length, int& error) override
    {
        error = 0;
        // The whole report, its first (report ID) byte included, goes to the kernel, so `length`
        // counts that byte.
        if (length == 0 || length > CHidrawBackend::kMaxIoctlLength) {
            error = EMSGSIZE;
            return false;
        }
        // The ioctl takes a writable buffer; the kernel only reads it for this request.
        int result = 0;
        // Retried while a signal interrupts the call, so EINTR never reaches the caller.
        do {
            result = ::ioctl(m_fd, CHidrawBackend::OutputRequest(length), const_cast<uint8_t*>(report));
        } while (result < 0 && errno == EINTR);
        if (result < 0) {
            error = GoneOr(m_fd, errno);
            return false;
        }
        return true;
    }

    bool GetInputReport(uint8_t* buffer, uint32_t lengthArgument, uint32_t bufferSize,
                        uint32_t& received, int& error) override
    {
        received = 0;
        error = 0;
        // The kernel writes up to the requested length into the buffer, and the
        // request number has 14 bits for it: anything longer is refused here.
        if (lengthArgument == 0 || lengthArgument > bufferSize ||
            lengthArgument > CHidrawBackend::kMaxIoctlLength) {
            error = EMSGSIZE;
            return false;
        }
        int result = 0;
        do {
            result = ::ioctl(m_fd, CHidrawBackend::InputRequest(lengthArgument), buffer);
        } while (result < 0 && errno == EINTR);
        if (result < 0) {
            error = GoneOr(m_fd, errno);
            return false;
        }
        // The kernel's count is clamped to the requested length: a result of 65 for a 64-byte
        // request gives received = 64.
        received = static_cast<uint32_t>(result) < lengthArgument ? static_cast<uint32_t>(result)
                                                                 : lengthArgument;
        return true;
    }

private:
    int m_fd;
    bool m_bHaveVersion;
    uint16_t m_nVersion;
    std::string m_sysfsDescriptor;
};

} // namespace

CHidrawBackend::CHidrawBackend(std::string sysfsRoot, std::string devRoot)
    : m_sysfsRoot(std::move(sysfsRoot)), m_devRoot(std::move(devRoot))
{
}

unsigned long CHidrawBackend::InputRequest(uint32_t length)
{
    return HIDIOCGINPUT(length);
}

unsigned long CHidrawBackend::OutputRequest(uint32_t length)
{
    return HIDIOCSOUTPUT(length);
}

bool CHidrawBackend::ReadSysfsAttributes(const std::string& nodeName, HidAttributes& attributes) const
{
    // Reads the uevent of the HID device behind the node; a line such as
    // "HID_ID=0003:00001234:00005678" gives vendor 0x1234 and product 0x5678, with larger values
    // cut to 16 bits, and a later matching line overrides an earlier one.
    const std::string device = m_sysfsRoot + "/class/hidraw/" + nodeName + "/device";
    std::string uevent;
    if (!ReadTextFile(device + "/uevent", uevent))
        return false;
    std::istringstream lines(uevent);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        unsigned bus = 0, vendor = 0, product = 0;
        if (line.rfind("HID_ID=", 0) == 0 &&
            std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &vendor, &product) == 3) {
            attributes.VendorID = static_cast<uint16_t>(vendor);
            attributes.ProductID = static_cast<uint16_t>(product);
            found = true;
        }
    }
    if (!found)
        return false;
    // No hidraw ioctl gives the version: it is the USB device's bcdDevice.
    std::string bcd;
    // HasAttributes stays true without a USB parent or bcdDevice file: the version is then 0.
    attributes.VersionNumber = 0;
    const std::string usbDevice = UsbDeviceDirectory(nodeName);
    if (!usbDevice.empty() && ReadSysfsText(usbDevice + "/bcdDevice", bcd))
        attributes.VersionNumber = static_cast<uint16_t>(std::strtoul(bcd.c_str(), nullptr, 16));
    return true;
}

std::string CHidrawBackend::UsbDeviceDirectory(const std::string& nodeName) const
{
    // class/hidraw/hidrawN/device links to the HID device; on USB its parent
    // is the interface and the interface's parent the device. Anything else
    // (uhid, Bluetooth, I2C) has no USB device of its own, even when a USB
    // adapter sits further up.
    const auto resolve = [](const std::string& path) {
        // realpath with a null buffer allocates its result, which std::free releases.
        std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
        return resolved ? std::string(resolved.get()) : std::string();
    };
    const std::string root = resolve(m_sysfsRoot);
    const std::string hidDevice = resolve(m_sysfsRoot + "/class/hidraw/" + nodeName + "/device");
    if (root.empty() || hidDevice.empty())
        return {};
    // The trailing slash keeps a root of "/sys" from matching "/sysfs/..."; parent gives an empty
    // string once the cut would reach into the root, so the walk never climbs above the tree. For
    // /sys/devices/.../1-1:1.0/0003:1234:5678.0001, interface is .../1-1:1.0 and device .../1-1.
    const std::string prefix = root == "/" ? root : root + "/";
    const auto parent = [&prefix](const std::string& path) {
        const size_t slash = path.rfind('/');
        return (slash == std::string::npos || slash < prefix.size()) ? std::string() : path.substr(0, slash);
    };
    if (hidDevice.compare(0, prefix.size(), prefix) != 0)
        return {};   // the link leads out of this sysfs tree
    const std::string interface = parent(hidDevice);
    const std::string device = interface.empty() ? std::string() : parent(interface);
    // Both levels must report the USB device types and the device's directory name must look like
    // a port name, or the node has no USB device.
    if (device.empty() || ReadSysfsDevType(interface) != "usb_interface" ||
        ReadSysfsDevType(device) != "usb_device" || !IsUsbPortName(device.substr(device.rfind('/') + 1)))
        return {};
    return device;
}

bool CHidrawBackend::Enumerate(std::vector<HidNodeInfo>& nodes)
{
    nodes.clear();
    const std::string classDir = m_sysfsRoot + "/class/hidraw";
    DIR* dir = ::opendir(classDir.c_str());
    if (!dir)
        return errno == ENOENT;   // no hidraw class at all: simply no devices
    std::vector<std::pair<long, std::string>> names;
    while (dirent* entry = ::readdir(dir)) {
        const long n = NodeNumber(entry->d_name);
        if (n >= 0)
            names.emplace_back(n, entry->d_name);
    }
    ::closedir(dir);
    // Pairs sort by number first, so hidraw2 comes before hidraw10, which a sort by name would
    // reverse.
    std::sort(names.begin(), names.end());
    for (const auto& [number, name] : names) {
        (void)number;
        HidNodeInfo info;
        info.Path = m_devRoot + "/" + name;
        // A missing descriptor file leaves Descriptor empty without failing the node.
        info.HasAttributes = ReadSysfsAttributes(name, info.Attributes);
        ReadWholeFile(classDir + "/" + name + "/device/report_descriptor", info.Descriptor,
                      HID_MAX_DESCRIPTOR_SIZE);
        const std::string usbDevice = UsbDeviceDirectory(name);
        if (!usbDevice.empty()) {
            info.Port = usbDevice.substr(usbDevice.rfind('/') + 1);
            ReadSysfsText(usbDevice + "/serial", info.Serial);
        }
        nodes.push_back(std::move(info));
    }
    return true;
}

std::unique_ptr<CHidConnection> CHidrawBackend::Open(const std::string& path, HidOpenError& error)
{
    // Opening needs read and write access; EACCES and EPERM both map to PermissionDenied, ENOENT
    // to NotFound.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = (errno == EACCES || errno == EPERM) ? HidOpenError::PermissionDenied
                : (errno == ENOENT)                 ? HidOpenError::NotFound
                                                    : HidOpenError::Other;
        return nullptr;
    }
    error = HidOpenError::None;
    HidAttributes attributes;
    // The last path component names the node, so a path under the device root maps onto
    // class/hidraw/<name> in sysfs for the version and descriptor.
    const std::string name = path.substr(path.rfind('/') + 1);
    // haveVersion is true whenever the uevent gave IDs, even if bcdDevice was missing and the
    // version is 0.
    const bool haveVersion = ReadSysfsAttributes(name, attributes);
    return std::make_unique<CHidrawConnection>(
        fd, haveVersion, attributes.VersionNumber,
        m_sysfsRoot + "/class/hidraw/" + name + "/device/report_descriptor");
}

// Same udev monitor as the USB backend; null when it cannot be set up.
std::unique_ptr<CHidHotplugMonitor> CHidrawBackend::CreateHotplugMonitor()
{
    return CHidUdevMonitor::Create();
}
