#include "HidUsbBackend.h"

#include "HidSysfs.h"
#include "HidUdevMonitor.h"

#include <libusb.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr uint8_t kHidClass = 3;
// bmRequestType of the requests sent.
constexpr uint8_t kStandardInInterface = 0x81;   // device to host, standard, interface
constexpr uint8_t kClassOutInterface = 0x21;     // host to device, class, interface
constexpr uint8_t kClassInInterface = 0xA1;      // device to host, class, interface
constexpr uint8_t kGetReport = 0x01;
constexpr uint8_t kSetReport = 0x09;
constexpr uint16_t kReportTypeInput = 0x0100;
constexpr uint16_t kReportTypeOutput = 0x0200;
constexpr uint8_t kHidReportDescriptorType = 0x22;
constexpr size_t kMaxReportDescriptor = 4096;   // what the kernel keeps at most

// "usb:BUS-P1.P2:CONFIG.INTERFACE", the interface's sysfs name behind "usb:".
struct UsbInterfaceAddress
{
    std::string DeviceName;   // "1-1.2"
    uint8_t Config = 0;
    uint8_t Interface = 0;
};

std::string DeviceName(libusb_device* device)
{
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    if (n <= 0)
        return {};   // a root hub
    std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < n; ++i) {
        if (i)
            name += '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

std::string InterfaceName(const UsbInterfaceAddress& a)
{
    return a.DeviceName + ":" + std::to_string(a.Config) + "." + std::to_string(a.Interface);
}

bool ParsePath(const std::string& path, UsbInterfaceAddress& a)
{
    if (path.rfind("usb:", 0) != 0)
        return false;
    const size_t colon = path.find(':', 4);
    if (colon == std::string::npos || colon == 4)
        return false;
    a.DeviceName = path.substr(4, colon - 4);
    unsigned config = 0, interface = 0;
    char tail = 0;
    if (std::sscanf(path.c_str() + colon + 1, "%u.%u%c", &config, &interface, &tail) != 2 ||
        config > 255 || interface > 255)
        return false;
    a.Config = static_cast<uint8_t>(config);
    a.Interface = static_cast<uint8_t>(interface);
    return true;
}

// The report descriptor the kernel read at bind, when usbhid holds the
// interface: /sys/bus/usb/devices/<interface>/<hid device>/report_descriptor.
bool ReadSysfsReportDescriptor(const std::string& interfaceName, std::vector<uint8_t>& descriptor)
{
    const std::string dir = "/sys/bus/usb/devices/" + interfaceName;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    std::string hidDevice;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "0003:", 5) == 0) {
            hidDevice = e->d_name;
            break;
        }
    }
    closedir(d);
    if (hidDevice.empty())
        return false;
    std::ifstream in(dir + "/" + hidDevice + "/report_descriptor", std::ios::binary);
    if (!in)
        return false;
    descriptor.assign(kMaxReportDescriptor, 0);
    in.read(reinterpret_cast<char*>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
    descriptor.resize(static_cast<size_t>(in.gcount()));
    return !descriptor.empty();
}

// The USB devices the kernel has now, each with its address on the bus
// ("1-1@2 1-1.4@7 usb1@1"): it differs after any plug, unplug or replug.
std::string UsbDeviceList()
{
    std::vector<std::string> names;
    if (DIR* d = opendir("/sys/bus/usb/devices")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.' && !std::strchr(e->d_name, ':'))
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string& name : names) {
        std::string address;
        ReadSysfsText("/sys/bus/usb/devices/" + name + "/devnum", address);
        list += name + "@" + address + " ";
    }
    return list;
}

int ErrnoOf(int libusbError)
{
    switch (libusbError) {
    case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND: return ENODEV;
    case LIBUSB_ERROR_ACCESS: return EACCES;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    case LIBUSB_ERROR_OVERFLOW: return EOVERFLOW;
    default: return EIO;
    }
}

// Finds the device of `a` in the list; null when it is not there.
libusb_device* FindDevice(libusb_device** list, ssize_t count, const std::string& deviceName)
{
    for (ssize_t i = 0; i < count; ++i) {
        if (DeviceName(list[i]) == deviceName)
            return list[i];
    }
    return nullptr;
}

// Control transfers go to usbfs as URBs on the device node the connection
// opened itself (libusb wraps the same file for the interface handling):
// libusb refuses control transfers with more than 4096 data bytes on Linux,
// and the device's flash reports have 4100.
class CUsbConnection : public CHidConnection
{
public:
    CUsbConnection(std::shared_ptr<libusb_context> context, int fd, libusb_device_handle* handle,
                   const UsbInterfaceAddress& address, const HidAttributes& attributes,
                   std::vector<uint8_t> descriptor, uint16_t descriptorLength)
        : m_context(std::move(context)), m_fd(fd), m_handle(handle), m_address(address),
          m_attributes(attributes), m_descriptor(std::move(descriptor)),
          m_nDescriptorLength(descriptorLength),
          m_urb(sizeof(usbdevfs_urb)),
          m_buffer(LIBUSB_CONTROL_SETUP_SIZE + CHidUsbBackend::kMaxControlLength)
    {
    }

    ~CUsbConnection() override
    {
        if (m_bClaimed)
            libusb_release_interface(m_handle, m_address.Interface);
        if (m_bDetached)
            libusb_attach_kernel_driver(m_handle, m_address.Interface);
        libusb_close(m_handle);   // a wrapped handle leaves the file open
        ::close(m_fd);            // closing releases the lock too
    }

    // One program at a time on the USB device (another one using this
    // transport opens the same device file).
    bool Lock(int& error) override { return LockExclusively(m_fd, error); }

    bool GetAttributes(HidAttributes& attributes) override
    {
        attributes = m_attributes;
        return true;
    }

    bool GetReportDescriptor(std::vector<uint8_t>& descriptor) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_descriptor.empty()) {
            // usbhid did not hold the interface, so the kernel kept no copy:
            // ask the device.
            const uint16_t length = m_nDescriptorLength ? m_nDescriptorLength : kMaxReportDescriptor;
            uint32_t got = 0;
            int error = 0;
            if (!Transfer(kStandardInInterface, LIBUSB_REQUEST_GET_DESCRIPTOR,
                          static_cast<uint16_t>(kHidReportDescriptorType << 8), nullptr, length, got, error))
                return false;
            m_descriptor.assign(m_buffer.data() + LIBUSB_CONTROL_SETUP_SIZE,
                                m_buffer.data() + LIBUSB_CONTROL_SETUP_SIZE + got);
        }
        descriptor = m_descriptor;
        return true;
    }

    bool SetOutputReport(const uint8_t* report, uint32_t length, int& error) override
    {
        error = 0;
        const bool ok = SendOutputReport(report, length, error);
        if (!ok && error == 0)
            error = EIO;
        return ok;
    }

    bool GetInputReport(uint8_t* buffer, uint32_t lengthArgument, uint32_t bufferSize,
                        uint32_t& received, int& error) override
    {
        error = 0;
        const bool ok = FetchInputReport(buffer, lengthArgument, bufferSize, received, error);
        if (!ok && error == 0)
            error = EIO;
        return ok;
    }

private:
    // The two requests; false with the reason (a system error number) in `error`.
    bool SendOutputReport(const uint8_t* report, uint32_t length, int& error)
    {
        if (!report || length == 0) {
            error = EINVAL;
            return false;
        }
        // Without report IDs the ID byte (0) is not part of the data stage.
        const bool noId = report[0] == 0;
        const uint8_t* data = noId ? report + 1 : report;
        const uint32_t size = noId ? length - 1 : length;
        if (size > CHidUsbBackend::kMaxControlLength) {
            error = EMSGSIZE;
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        uint32_t sent = 0;
        return Transfer(kClassOutInterface, kSetReport, static_cast<uint16_t>(kReportTypeOutput | report[0]),
                        data, static_cast<uint16_t>(size), sent, error);
    }

    bool FetchInputReport(uint8_t* buffer, uint32_t lengthArgument, uint32_t bufferSize,
                          uint32_t& received, int& error)
    {
        received = 0;
        if (!buffer || bufferSize == 0 || lengthArgument == 0) {
            error = EINVAL;
            return false;
        }
        // wLength is the length argument unchanged; it has to fit the control
        // pipe and the caller's buffer.
        if (lengthArgument > CHidUsbBackend::kMaxControlLength || lengthArgument > bufferSize) {
            error = EMSGSIZE;
            return false;
        }
        const uint8_t id = buffer[0];
        // Without report IDs the answer follows the ID byte, as on the original platform.
        const uint32_t offset = id == 0 ? 1 : 0;
        const uint32_t wLength = lengthArgument - offset;
        std::lock_guard<std::mutex> lock(m_mutex);
        uint32_t got = 0;
        if (!Transfer(kClassInInterface, kGetReport, static_cast<uint16_t>(kReportTypeInput | id), nullptr,
                      static_cast<uint16_t>(wLength), got, error))
            return false;
        std::memcpy(buffer + offset, m_buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, got);
        received = got + offset;
        return true;
    }

    // Takes the interface from its kernel driver on first use.
    bool Claim(int& error)
    {
        if (m_bClaimed)
            return true;
        const int active = libusb_kernel_driver_active(m_handle, m_address.Interface);
        if (active == 1) {
            const int r = libusb_detach_kernel_driver(m_handle, m_address.Interface);
            if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND) {
                error = ErrnoOf(r);
                return false;
            }
            m_bDetached = r == 0;
        }
        const int r = libusb_claim_interface(m_handle, m_address.Interface);
        if (r != 0) {
            if (m_bDetached) {
                libusb_attach_kernel_driver(m_handle, m_address.Interface);
                m_bDetached = false;
            }
            error = ErrnoOf(r);
            return false;
        }
        m_bClaimed = true;
        return true;
    }

    // Waits for the URB under way; false with the reason in `error` on timeout or loss.
    bool Reap(usbdevfs_urb* urb, int& error)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(CHidUsbBackend::kTimeoutMs);
        for (;;) {
            void* reaped = nullptr;
            if (ioctl(m_fd, USBDEVFS_REAPURBNDELAY, &reaped) == 0) {
                if (reaped == urb)
                    return true;
                continue;   // not ours: nothing else is ever submitted on this file
            }
            if (errno != EAGAIN && errno != EINTR) {
                error = errno;   // ENODEV when the device is gone
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                // Take the request back, then collect it.
                ioctl(m_fd, USBDEVFS_DISCARDURB, urb);
                void* back = nullptr;
                while (ioctl(m_fd, USBDEVFS_REAPURB, &back) == 0 && back != urb) {
                }
                error = ETIMEDOUT;
                return false;
            }
            pollfd p{m_fd, POLLOUT, 0};
            const int n = poll(&p, 1, static_cast<int>(left));
            if (n > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLOUT)) {
                error = ENODEV;
                return false;
            }
        }
    }

    // Whether usbfs reports the device disconnected within a short while.
    bool HungUp() const
    {
        pollfd p{m_fd, 0, 0};
        return poll(&p, 1, kHangUpWaitMs) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
    }
    static constexpr int kHangUpWaitMs = 250;

    // One control transfer with the connection's own URB and buffer; an OUT
    // data stage comes from `out`, an IN answer stays in m_buffer after the
    // setup bytes. Caller holds m_mutex.
    bool Transfer(uint8_t requestType, uint8_t request, uint16_t value, const uint8_t* out,
                  uint16_t length, uint32_t& transferred, int& error)
    {
        transferred = 0;
        if (!Claim(error))
            return false;
        uint8_t* setup = m_buffer.data();
        libusb_fill_control_setup(setup, requestType, request, value, m_address.Interface, length);
        if (out && length)
            std::memcpy(setup + LIBUSB_CONTROL_SETUP_SIZE, out, length);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(m_urb.data());
        std::memset(urb, 0, sizeof(usbdevfs_urb));
        urb->type = USBDEVFS_URB_TYPE_CONTROL;
        urb->endpoint = 0;
        urb->buffer = setup;
        urb->buffer_length = LIBUSB_CONTROL_SETUP_SIZE + length;
        if (ioctl(m_fd, USBDEVFS_SUBMITURB, urb) != 0) {
            error = errno;   // ENODEV when the device is gone
            return false;
        }
        if (!Reap(urb, error))
            return false;
        if (urb->status != 0) {
            const int status = -urb->status;
            // EPIPE: stalled. A device pulled out in the middle of a transfer
            // often ends it with a link error (EPROTO, EILSEQ) before the hub
            // reports the disconnect: say "gone" when the file hangs up soon after.
            error = status == ESHUTDOWN || status == ENODEV || (status != EPIPE && HungUp()) ? ENODEV : status;
            return false;
        }
        transferred = static_cast<uint32_t>(std::max(0, urb->actual_length));
        return true;
    }

    std::shared_ptr<libusb_context> m_context;
    int m_fd;
    libusb_device_handle* m_handle;
    UsbInterfaceAddress m_address;
    HidAttributes m_attributes;
    std::vector<uint8_t> m_descriptor;
    uint16_t m_nDescriptorLength;
    std::mutex m_mutex;
    std::vector<uint8_t> m_urb;      // usbdevfs_urb ends in a flexible array: kept in a buffer
    std::vector<uint8_t> m_buffer;   // setup packet and data stage, allocated once
    bool m_bClaimed = false;
    bool m_bDetached = false;
};

// The report descriptor length from the HID class descriptor that follows
// the interface descriptor; 0 when there is none.
uint16_t ReportDescriptorLength(const libusb_interface_descriptor& alt)
{
    const unsigned char* p = alt.extra;
    int left = alt.extra_length;
    while (left >= 2 && p[0] >= 2 && p[0] <= left) {
        if (p[1] == 0x21 && p[0] >= 9) {   // HID descriptor
            const uint8_t count = p[5];
            for (uint8_t i = 0; i < count && 6 + 3 * i + 2 < p[0]; ++i) {
                const unsigned char* d = p + 6 + 3 * i;
                if (d[0] == kHidReportDescriptorType)
                    return static_cast<uint16_t>(d[1] | d[2] << 8);
            }
        }
        left -= p[0];
        p += p[0];
    }
    return 0;
}

} // namespace

CHidUsbBackend::CHidUsbBackend()
{
    // Read before libusb looks: a device that comes in between makes the
    // next call look again, which does no harm.
    m_bRescan = ::access("/run/udev/control", F_OK) != 0;
    if (m_bRescan)
        m_devices = UsbDeviceList();
    libusb_context* context = nullptr;
    const int r = libusb_init(&context);
    if (r == 0) {
        m_context.reset(context, [](libusb_context* c) { libusb_exit(c); });
        m_bAvailable = true;
    } else {
        m_nStartError = ErrnoOf(r);
    }
}

std::shared_ptr<libusb_context> CHidUsbBackend::Context()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_context || !m_bRescan)
        return m_context;
    std::string devices = UsbDeviceList();
    libusb_context* context = nullptr;
    if (devices != m_devices && libusb_init(&context) == 0) {
        m_context.reset(context, [](libusb_context* c) { libusb_exit(c); });
        m_devices = std::move(devices);
    }
    return m_context;
}

CHidUsbBackend::~CHidUsbBackend() = default;

bool CHidUsbBackend::Enumerate(std::vector<HidNodeInfo>& nodes)
{
    nodes.clear();
    const std::shared_ptr<libusb_context> context = Context();
    if (!context)
        return false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    if (count < 0)
        return false;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = list[i];
        const std::string name = DeviceName(device);
        libusb_device_descriptor dd{};
        libusb_config_descriptor* config = nullptr;
        if (name.empty() || libusb_get_device_descriptor(device, &dd) != 0 ||
            libusb_get_active_config_descriptor(device, &config) != 0)
            continue;
        // The kernel's copy of the serial number: nothing is asked of the device.
        std::string serial;
        ReadSysfsText("/sys/bus/usb/devices/" + name + "/serial", serial);
        for (uint8_t n = 0; n < config->bNumInterfaces; ++n) {
            const libusb_interface& interface = config->interface[n];
            if (interface.num_altsetting < 1 || interface.altsetting[0].bInterfaceClass != kHidClass)
                continue;
            UsbInterfaceAddress a{name, config->bConfigurationValue, interface.altsetting[0].bInterfaceNumber};
            HidNodeInfo node;
            node.Path = "usb:" + InterfaceName(a);
            node.HasAttributes = true;
            node.Attributes.VendorID = dd.idVendor;
            node.Attributes.ProductID = dd.idProduct;
            node.Attributes.VersionNumber = dd.bcdDevice;
            ReadSysfsReportDescriptor(InterfaceName(a), node.Descriptor);
            node.Port = name;
            node.Serial = serial;
            nodes.push_back(std::move(node));
        }
        libusb_free_config_descriptor(config);
    }
    libusb_free_device_list(list, 1);
    std::sort(nodes.begin(), nodes.end(),
              [](const HidNodeInfo& x, const HidNodeInfo& y) { return x.Path < y.Path; });
    return true;
}

std::unique_ptr<CHidConnection> CHidUsbBackend::Open(const std::string& path, HidOpenError& error)
{
    error = HidOpenError::NotFound;
    UsbInterfaceAddress a;
    const std::shared_ptr<libusb_context> context = Context();
    if (!context || !ParsePath(path, a))
        return nullptr;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    if (count < 0)
        return nullptr;
    std::unique_ptr<CHidConnection> connection;
    libusb_device* device = FindDevice(list, count, a.DeviceName);
    libusb_device_descriptor dd{};
    libusb_config_descriptor* config = nullptr;
    if (device && libusb_get_device_descriptor(device, &dd) == 0 &&
        libusb_get_active_config_descriptor(device, &config) == 0) {
        const libusb_interface_descriptor* alt = nullptr;
        for (uint8_t n = 0; n < config->bNumInterfaces; ++n) {
            const libusb_interface& interface = config->interface[n];
            if (interface.num_altsetting > 0 &&
                interface.altsetting[0].bInterfaceNumber == a.Interface &&
                interface.altsetting[0].bInterfaceClass == kHidClass)
                alt = &interface.altsetting[0];
        }
        if (alt && config->bConfigurationValue == a.Config) {
            const uint16_t descriptorLength = ReportDescriptorLength(*alt);
            // Opening the device node touches no interface; the HID interface
            // is taken from usbhid only when the first request goes out.
            char node[64];
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                          libusb_get_device_address(device));
            const int fd = ::open(node, O_RDWR | O_CLOEXEC);
            libusb_device_handle* handle = nullptr;
            const int r = fd < 0 ? (errno == EACCES || errno == EPERM ? LIBUSB_ERROR_ACCESS : LIBUSB_ERROR_NO_DEVICE)
                                 : libusb_wrap_sys_device(context.get(), fd, &handle);
            if (r != 0 && fd >= 0)
                ::close(fd);
            if (r == 0) {
                HidAttributes attributes;
                attributes.VendorID = dd.idVendor;
                attributes.ProductID = dd.idProduct;
                attributes.VersionNumber = dd.bcdDevice;
                std::vector<uint8_t> descriptor;
                ReadSysfsReportDescriptor(InterfaceName(a), descriptor);
                connection = std::make_unique<CUsbConnection>(context, fd, handle, a, attributes,
                                                              std::move(descriptor), descriptorLength);
                error = HidOpenError::None;
            } else {
                error = r == LIBUSB_ERROR_ACCESS ? HidOpenError::PermissionDenied : HidOpenError::Other;
            }
        }
    }
    if (config)
        libusb_free_config_descriptor(config);
    libusb_free_device_list(list, 1);
    return connection;
}

bool CHidUsbBackend::HasInterruptOut(const std::string& path)
{
    UsbInterfaceAddress a;
    const std::shared_ptr<libusb_context> context = Context();
    if (!context || !ParsePath(path, a))
        return false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    if (count < 0)
        return false;
    bool found = false;
    libusb_device* device = FindDevice(list, count, a.DeviceName);
    libusb_config_descriptor* config = nullptr;
    if (device && libusb_get_active_config_descriptor(device, &config) == 0) {
        for (uint8_t n = 0; n < config->bNumInterfaces; ++n) {
            const libusb_interface& interface = config->interface[n];
            if (interface.num_altsetting < 1 || interface.altsetting[0].bInterfaceNumber != a.Interface)
                continue;
            const libusb_interface_descriptor& alt = interface.altsetting[0];
            for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT &&
                    (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_INTERRUPT)
                    found = true;
            }
        }
        libusb_free_config_descriptor(config);
    }
    libusb_free_device_list(list, 1);
    return found;
}

std::unique_ptr<CHidHotplugMonitor> CHidUsbBackend::CreateHotplugMonitor()
{
    return CHidUdevMonitor::Create();
}
