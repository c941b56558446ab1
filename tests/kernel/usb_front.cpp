// The simulated device served over real USB: a userspace USB device on the
// kernel's raw gadget interface (with dummy_hcd as the controller), so that
// the host side of the same kernel (usbhid, hidraw, usbfs) sees a USB device
// and binds its own drivers to it. Every HID request reaches CSimDevice
// unchanged: SET_REPORT data as the Output report, the full wLength of a
// GET_REPORT as the length argument, and Output reports arriving on the
// optional interrupt OUT endpoint.
//
// Every request is logged to a file with its SETUP fields, and the front can
// misbehave on purpose: stall, never answer, answer late, answer short or
// unplug at the K-th HID request.
//
//   pellaro-usb-front --log FILE [--speed high|full] [--int-out 0|64|1024]
//                     [--chip N] [--flash FILE] [--stall K] [--hang K] [--late K:MS]
//                     [--short K:N] [--unplug-after K] [--hid-interface-only]
//                     [--serial TEXT] [--udc N]
#include "SimDevice.h"

#include <linux/usb/ch9.h>
#include <linux/usb/raw_gadget.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The cap on every buffer that holds one transfer; a SETUP wLength reaches at most 65535, so one
// transfer always fits.
constexpr uint32_t kMaxTransfer = 65536;   // the largest wLength, plus room
// The HID interface keeps number 1 even with --hid-interface-only, when it is the only interface
// in the configuration.
constexpr uint8_t kHidInterface = 1;       // interface 0 stands for the video function

// Command-line settings; each K in StallAt, HangAt, LateAt, ShortAt and UnplugAfter counts HID
// requests from 1, so the default 0 never matches a request.
struct FrontOptions
{
    std::string LogPath;
    uint8_t Speed = USB_SPEED_HIGH;
    uint16_t IntOutPacket = 0;   // 0: no interrupt OUT endpoint
    uint32_t ChipRow = kSimDefaultChipRow;
    std::string FlashFile;   // empty: the flash starts erased, in memory
    uint32_t StallAt = 0;
    uint32_t HangAt = 0;
    uint32_t LateAt = 0;
    uint32_t LateMs = 0;
    uint32_t ShortAt = 0;
    uint32_t ShortBytes = 0;
    uint32_t UnplugAfter = 0;
    bool HidOnly = false;   // no vendor interface before the HID one
    std::string Serial = "RIG0001";   // the serial number string (printable ASCII)
    uint32_t Udc = 0;                 // the gadget controller: dummy_udc.N
};

// The raw gadget structures end in a flexible array: keep each in a buffer
// allocated once, with room for the largest transfer.
class CRawIo
{
public:
    // One block holds the ioctl header followed by kMaxTransfer bytes of payload, so Data() points
    // just past the header.
    CRawIo() : m_buffer(sizeof(usb_raw_ep_io) + kMaxTransfer) {}
    usb_raw_ep_io& Io() { return *reinterpret_cast<usb_raw_ep_io*>(m_buffer.data()); }
    uint8_t* Data() { return m_buffer.data() + sizeof(usb_raw_ep_io); }

private:
    std::vector<uint8_t> m_buffer;
};

// Opened by main before the front starts; Die checks it because it can run before the file is
// open.
FILE* g_log = nullptr;
// Log is called from the control loop and from the interrupt OUT thread, so each line is written
// under this lock.
std::mutex g_logMutex;
const auto g_start = std::chrono::steady_clock::now();

// Each line is prefixed with seconds since start-up, to the millisecond. The flush after every
// line keeps the file complete when the process leaves through std::_Exit, which does not flush
// stdio.
void Log(const char* format, ...)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    std::fprintf(g_log, "%9.3f ", t);
    va_list args;
    va_start(args, format);
    std::vfprintf(g_log, format, args);
    va_end(args);
    std::fputc('\n', g_log);
    std::fflush(g_log);
}

[[noreturn]] void Die(const char* what)
{
    // errno is saved first because fprintf and Log may change it before strerror reads it.
    const int e = errno;
    std::fprintf(stderr, "pellaro-usb-front: %s: %s\n", what, std::strerror(e));
    if (g_log)
        Log("fatal %s: %s", what, std::strerror(e));
    std::exit(1);
}

// Base 0 accepts decimal, 0x hexadecimal and leading-0 octal. Empty text, trailing characters,
// range errors and values above 32 bits all fail.
bool ParseNumber(const char* text, uint32_t& value)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (errno || end == text || *end || v > 0xFFFFFFFFul)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Splits at the first colon: "3:250" gives a = 3 and b = 250. Text without a colon or with a bad
// half fails.
bool ParsePair(const char* text, uint32_t& a, uint32_t& b)
{
    const char* colon = std::strchr(text, ':');
    if (!colon)
        return false;
    const std::string first(text, colon);
    return ParseNumber(first.c_str(), a) && ParseNumber(colon + 1, b);
}

// Returns false for any unknown option, bad value or missing --log, and main then prints the
// usage. Every option except --hid-interface-only consumes the next argument.
bool ParseOptions(int argc, char** argv, FrontOptions& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--hid-interface-only") {
            o.HidOnly = true;
            continue;
        }
        // A value-taking option as the last argument has no value and fails the parse.
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        uint32_t n = 0;
        if (a == "--log") {
            o.LogPath = v;
        } else if (a == "--speed") {
            if (std::strcmp(v, "high") == 0)
                o.Speed = USB_SPEED_HIGH;
            else if (std::strcmp(v, "full") == 0)
                o.Speed = USB_SPEED_FULL;
            else
                return false;
        } else if (a == "--int-out") {
            // Only the three packet sizes in the usage text are accepted; 0 means no interrupt OUT
            // endpoint.
            if (!ParseNumber(v, n) || (n != 0 && n != 64 && n != 1024))
                return false;
            o.IntOutPacket = static_cast<uint16_t>(n);
        } else if (a == "--chip") {
            if (!ParseNumber(v, o.ChipRow))
                return false;
        } else if (a == "--flash") {
            o.FlashFile = v;
        } else if (a == "--stall") {
            if (!ParseNumber(v, o.StallAt))
                return false;
        } else if (a == "--hang") {
            if (!ParseNumber(v, o.HangAt))
                return false;
        } else if (a == "--late") {
            if (!ParsePair(v, o.LateAt, o.LateMs))
                return false;
        } else if (a == "--short") {
            if (!ParsePair(v, o.ShortAt, o.ShortBytes))
                return false;
        } else if (a == "--unplug-after") {
            if (!ParseNumber(v, o.UnplugAfter))
                return false;
        } else if (a == "--serial") {
            // A string descriptor holds at most 126 UTF-16 characters.
            o.Serial = v;
            // The limit keeps the descriptor at 2 + 2 × 126 = 254 bytes, inside its one-byte
            // bLength; the printable-ASCII check lets each character become one UTF-16 unit.
            if (o.Serial.size() > 126 ||
                !std::all_of(o.Serial.begin(), o.Serial.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
                return false;
        } else if (a == "--udc") {
            // The controller number goes into the name dummy_udc.N, so only one digit is allowed.
            if (!ParseNumber(v, o.Udc) || o.Udc > 9)
                return false;
        } else {
            return false;
        }
    }
    // The log is required because it is the only record of the requests.
    if (o.LogPath.empty())
        return false;
    // A full-speed interrupt endpoint carries at most 64 bytes per packet.
    return !(o.Speed == USB_SPEED_FULL && o.IntOutPacket > 64);
}

// USB descriptor fields are little-endian: 0x0200 is pushed as 0x00, 0x02.
void Put16(std::vector<uint8_t>& d, uint16_t v)
{
    d.push_back(static_cast<uint8_t>(v));
    d.push_back(static_cast<uint8_t>(v >> 8));
}

// Runs the raw gadget: Run opens and starts it, then fetches control events in one thread and
// dispatches them through HandleControl. SetConfiguration starts a second thread for the interrupt
// OUT endpoint. Both threads share m_nRequests, so --stall, --hang and the other K values count
// control and interrupt requests together.
class CUsbFront
{
public:
    CUsbFront(const FrontOptions& options, CSimDevice& device)
        : m_options(options), m_device(device), m_reportDescriptor(device.ReportDescriptor())
    {
    }

    void Run();

private:
    void ChooseEndpoints();
    std::vector<uint8_t> DeviceDescriptor() const;
    std::vector<uint8_t> ConfigDescriptor(uint8_t type) const;
    std::vector<uint8_t> StringDescriptor(uint8_t index) const;
    usb_endpoint_descriptor EndpointDescriptor(bool in) const;

    void HandleControl(const usb_ctrlrequest& c);
    bool HandleStandard(const usb_ctrlrequest& c);
    void HandleHidRequest(const usb_ctrlrequest& c);
    void SetConfiguration(const usb_ctrlrequest& c);

    // ep0 answers
    void Ep0Write(const uint8_t* data, uint32_t length, uint16_t wLength);
    int Ep0Read(uint16_t length);
    void Ep0Stall();

    // What HID request number n (from 1) gets instead of a plain answer.
    enum class Misbehaviour { None, Stall, Hang, Late, Short };
    Misbehaviour Planned(uint32_t n) const;
    // Leaves the bus once the request that --unplug-after names has been served.
    void AfterRequest(uint32_t n);

    void OutEndpointLoop();

    FrontOptions m_options;
    CSimDevice& m_device;
    // Copied once at construction; its size goes into the HID descriptors and its bytes are served
    // for report-descriptor requests.
    std::vector<uint8_t> m_reportDescriptor;
    int m_fd = -1;
    CRawIo m_ep0;
    CRawIo m_outIo;
    std::vector<uint8_t> m_outReport;
    // The GET_REPORT answer buffer; byte 0 is set to the report ID before the device fills the
    // rest.
    std::vector<uint8_t> m_answer = std::vector<uint8_t>(kMaxTransfer);

    // Addresses chosen by ChooseEndpoints, with the direction bit included on IN.
    uint8_t m_inAddress = 0;
    uint8_t m_outAddress = 0;
    // Handles returned by USB_RAW_IOCTL_EP_ENABLE, used as the ep field of endpoint reads.
    int m_inHandle = -1;
    int m_outHandle = -1;
    bool m_bConfigured = false;
    // Atomic because the control loop and the OUT thread both increment it.
    std::atomic<uint32_t> m_nRequests{0};
    std::thread m_outThread;
};

std::vector<uint8_t> CUsbFront::DeviceDescriptor() const
{
    // The 18 bytes are 2 + 2 (bcdUSB) + 4 + 2 + 2 + 2 + 4. The IDs and release number come from
    // the simulated device's HID attributes.
    const HidAttributes a = m_device.Attributes();
    std::vector<uint8_t> d = {18, USB_DT_DEVICE};
    Put16(d, 0x0200);                       // bcdUSB
    d.insert(d.end(), {0, 0, 0, 64});       // class, subclass, protocol, ep0 packet
    Put16(d, a.VendorID);
    Put16(d, a.ProductID);
    Put16(d, a.VersionNumber);
    // String indexes 1, 2 and 3 are the manufacturer, product and serial that StringDescriptor
    // serves.
    d.insert(d.end(), {1, 2, 3, 1});        // strings, one configuration
    return d;
}

usb_endpoint_descriptor CUsbFront::EndpointDescriptor(bool in) const
{
    usb_endpoint_descriptor e{};
    e.bLength = USB_DT_ENDPOINT_SIZE;
    e.bDescriptorType = USB_DT_ENDPOINT;
    e.bEndpointAddress = in ? m_inAddress : m_outAddress;
    e.bmAttributes = USB_ENDPOINT_XFER_INT;
    // The IN endpoint takes the largest interrupt packet its speed allows; the OUT endpoint takes
    // the --int-out size, already checked against the speed.
    const uint16_t packet = in ? (m_options.Speed == USB_SPEED_HIGH ? 1024 : 64) : m_options.IntOutPacket;
    e.wMaxPacketSize = packet;   // little-endian host
    // High speed counts 2^(4-1) = 8 microframes of 125 µs; full speed counts whole frames of 1 ms.
    e.bInterval = m_options.Speed == USB_SPEED_HIGH ? 4 : 1;   // 1 ms either way
    return e;
}

std::vector<uint8_t> CUsbFront::ConfigDescriptor(uint8_t type) const
{
    // Header fields: length 9, type, total length (set at the end), interface count, configuration
    // value 1, no string, bus-powered attribute and maximum power 50 (in 2 mA units, so 100 mA).
    std::vector<uint8_t> d = {9, type, 0, 0, static_cast<uint8_t>(m_options.HidOnly ? 1 : 2), 1, 0, 0x80, 50};
    if (!m_options.HidOnly) {
        // A vendor interface without endpoints in place of the video function:
        // nothing binds to it and nothing may touch it.
        d.insert(d.end(), {9, USB_DT_INTERFACE, 0, 0, 0, 0xFF, 0, 0, 0});
    }
    // The interface advertises the OUT endpoint only when --int-out is nonzero.
    const uint8_t endpoints = m_options.IntOutPacket ? 2 : 1;
    d.insert(d.end(), {9, USB_DT_INTERFACE, kHidInterface, 0, endpoints, 3, 0, 0, 0});
    // HID descriptor: bcdHID 1.11, country 0, one class descriptor of type 0x22 (report) whose
    // length follows.
    d.insert(d.end(), {9, 0x21});   // HID descriptor
    Put16(d, 0x0111);
    d.insert(d.end(), {0, 1, 0x22});
    Put16(d, static_cast<uint16_t>(m_reportDescriptor.size()));
    // Endpoints are written field by field from EndpointDescriptor, so they match what
    // SetConfiguration later enables.
    for (bool in : {true, false}) {
        if (!in && !m_options.IntOutPacket)
            continue;
        const usb_endpoint_descriptor e = EndpointDescriptor(in);
        d.insert(d.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, e.bEndpointAddress, e.bmAttributes});
        Put16(d, e.wMaxPacketSize);
        d.push_back(e.bInterval);
    }
    // Patches wTotalLength: 9 + 9 + 9 + 7 = 34 bytes with only the HID interface and IN endpoint,
    // 43 with the vendor interface added, and 50 with both the vendor interface and the OUT
    // endpoint.
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

std::vector<uint8_t> CUsbFront::StringDescriptor(uint8_t index) const
{
    // Index 0 lists the supported languages, here only 0x0409 (US English).
    if (index == 0)
        return {4, USB_DT_STRING, 0x09, 0x04};
    // Any index other than 0, 1 and 2 gives the serial; HandleStandard passes only indexes up to
    // 3.
    const char* text = index == 1   ? "Pellaro"
                       : index == 2 ? "USB Capture Bridge (test front)"
                                    : m_options.Serial.c_str();
    std::vector<uint8_t> d = {0, USB_DT_STRING};
    for (const char* p = text; *p; ++p)
        Put16(d, static_cast<uint8_t>(*p));
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

// Reads the UDC's endpoint list and picks the first interrupt-capable endpoint in each direction,
// numbering any endpoint that accepts any address from 1 upward. Dies with ENODEV if a needed
// direction is missing.
void CUsbFront::ChooseEndpoints()
{
    usb_raw_eps_info info{};
    const int count = ioctl(m_fd, USB_RAW_IOCTL_EPS_INFO, &info);
    if (count < 0)
        Die("USB_RAW_IOCTL_EPS_INFO");
    uint8_t nextFree = 1;
    auto pick = [&](bool in) -> uint8_t {
        for (int i = 0; i < count; ++i) {
            const usb_raw_ep_info& e = info.eps[i];
            if (!e.caps.type_int || !(in ? e.caps.dir_in : e.caps.dir_out))
                continue;
            uint8_t number = 0;
            if (e.addr == USB_RAW_EP_ADDR_ANY) {
                number = nextFree++;
            } else {
                number = static_cast<uint8_t>(e.addr);
            }
            // The OUT endpoint may not reuse the IN endpoint's number; m_inAddress is still 0
            // while IN is picked, so this test only affects the OUT pick.
            if (number == (m_inAddress & 0x0F) && !in)
                continue;
            return static_cast<uint8_t>(number | (in ? USB_DIR_IN : 0));
        }
        errno = ENODEV;
        Die(in ? "no interrupt IN endpoint on this UDC" : "no interrupt OUT endpoint on this UDC");
    };
    m_inAddress = pick(true);
    // If IN got a fixed number, automatic numbering continues above it: IN at 3 makes the next
    // automatic number 4.
    if (nextFree <= (m_inAddress & 0x0F))
        nextFree = static_cast<uint8_t>((m_inAddress & 0x0F) + 1);
    if (m_options.IntOutPacket)
        m_outAddress = pick(false);
}

void CUsbFront::Ep0Write(const uint8_t* data, uint32_t length, uint16_t wLength)
{
    // Never sends more than the host asked for: a 34-byte configuration descriptor requested with
    // wLength 9 goes out as its first 9 bytes.
    length = std::min<uint32_t>(length, wLength);
    m_ep0.Io().ep = 0;
    // A short answer that fills its last packet needs a zero-length packet to end it.
    m_ep0.Io().flags = (length < wLength && length % 64 == 0) ? USB_RAW_IO_FLAGS_ZERO : 0;
    m_ep0.Io().length = length;
    if (length)
        std::memcpy(m_ep0.Data(), data, length);
    if (ioctl(m_fd, USB_RAW_IOCTL_EP0_WRITE, &m_ep0.Io()) < 0)
        Log("  ep0 write failed: %s", std::strerror(errno));
}

// With length 0 this completes the status stage of a request that has no data stage. Returns the
// byte count or a negative value, which is logged.
int CUsbFront::Ep0Read(uint16_t length)
{
    m_ep0.Io().ep = 0;
    m_ep0.Io().flags = 0;
    m_ep0.Io().length = length;
    const int n = ioctl(m_fd, USB_RAW_IOCTL_EP0_READ, &m_ep0.Io());
    if (n < 0)
        Log("  ep0 read failed: %s", std::strerror(errno));
    return n;
}

// A stall ends the request with an error for the host.
void CUsbFront::Ep0Stall()
{
    if (ioctl(m_fd, USB_RAW_IOCTL_EP0_STALL, 0) < 0)
        Log("  ep0 stall failed: %s", std::strerror(errno));
}

// Only the first SET_CONFIGURATION with value 1 enables endpoints, signals configuration and
// starts the OUT thread. Repeats and value 0 are just acknowledged, so the endpoints and thread
// are set up at most once.
void CUsbFront::SetConfiguration(const usb_ctrlrequest& c)
{
    if (!m_bConfigured && c.wValue == 1) {
        usb_endpoint_descriptor in = EndpointDescriptor(true);
        m_inHandle = ioctl(m_fd, USB_RAW_IOCTL_EP_ENABLE, &in);
        if (m_inHandle < 0)
            Die("enable interrupt IN endpoint");
        if (m_options.IntOutPacket) {
            usb_endpoint_descriptor out = EndpointDescriptor(false);
            m_outHandle = ioctl(m_fd, USB_RAW_IOCTL_EP_ENABLE, &out);
            if (m_outHandle < 0)
                Die("enable interrupt OUT endpoint");
        }
        // The value matches the maximum-power field of the configuration descriptor.
        if (ioctl(m_fd, USB_RAW_IOCTL_VBUS_DRAW, 50) < 0)
            Die("USB_RAW_IOCTL_VBUS_DRAW");
        if (ioctl(m_fd, USB_RAW_IOCTL_CONFIGURE, 0) < 0)
            Die("USB_RAW_IOCTL_CONFIGURE");
        m_bConfigured = true;
        if (m_options.IntOutPacket)
            m_outThread = std::thread([this] { OutEndpointLoop(); });
    }
    // The status stage that acknowledges the request, in every case.
    Ep0Read(0);
}

// Returns false for anything it does not serve, and HandleControl then stalls.
bool CUsbFront::HandleStandard(const usb_ctrlrequest& c)
{
    // For GET_DESCRIPTOR, wValue carries the descriptor type in its high byte and the index in its
    // low byte.
    const uint8_t type = static_cast<uint8_t>(c.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(c.wValue);
    switch (c.bRequest) {
    case USB_REQ_GET_DESCRIPTOR: {
        std::vector<uint8_t> d;
        if (type == USB_DT_DEVICE) {
            d = DeviceDescriptor();
        } else if (type == USB_DT_CONFIG) {
            d = ConfigDescriptor(USB_DT_CONFIG);
        } else if (type == USB_DT_STRING && index <= 3) {
            d = StringDescriptor(index);
        } else if (type == USB_DT_DEVICE_QUALIFIER && m_options.Speed == USB_SPEED_HIGH) {
            // Qualifier fields: bcdUSB 2.0, no class, 64-byte ep0, one other-speed configuration,
            // reserved byte.
            d = {10, USB_DT_DEVICE_QUALIFIER, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
        } else if (type == 0x22 && (c.bRequestType & USB_RECIP_MASK) == USB_RECIP_INTERFACE &&
                   c.wIndex == kHidInterface) {
            d = m_reportDescriptor;
        } else if (type == 0x21 && (c.bRequestType & USB_RECIP_MASK) == USB_RECIP_INTERFACE) {
            // The same HID descriptor as the one inside ConfigDescriptor, written out byte by
            // byte.
            d = {9, 0x21, 0x11, 0x01, 0, 1, 0x22};
            Put16(d, static_cast<uint16_t>(m_reportDescriptor.size()));
        } else {
            return false;
        }
        Ep0Write(d.data(), static_cast<uint32_t>(d.size()), c.wLength);
        return true;
    }
    case USB_REQ_SET_CONFIGURATION:
        SetConfiguration(c);
        return true;
    case USB_REQ_GET_CONFIGURATION: {
        // 1 once SetConfiguration has configured the device, 0 before.
        const uint8_t v = m_bConfigured ? 1 : 0;
        Ep0Write(&v, 1, c.wLength);
        return true;
    }
    // Only alternate setting 0 exists; the request is acknowledged without any state change.
    case USB_REQ_SET_INTERFACE:
        Ep0Read(0);
        return true;
    case USB_REQ_GET_INTERFACE: {
        const uint8_t v = 0;
        Ep0Write(&v, 1, c.wLength);
        return true;
    }
    case USB_REQ_GET_STATUS: {
        // Two zero status bytes.
        const uint8_t v[2] = {0, 0};
        Ep0Write(v, 2, c.wLength);
        return true;
    }
    // Feature requests are acknowledged and have no effect.
    case USB_REQ_CLEAR_FEATURE:
    case USB_REQ_SET_FEATURE:
        Ep0Read(0);
        return true;
    default:
        return false;
    }
}

// Checks run in a fixed order, so when several K values name the same request, stall wins over
// hang, hang over late, and late over short.
CUsbFront::Misbehaviour CUsbFront::Planned(uint32_t n) const
{
    if (n == m_options.StallAt)
        return Misbehaviour::Stall;
    if (n == m_options.HangAt)
        return Misbehaviour::Hang;
    if (n == m_options.LateAt)
        return Misbehaviour::Late;
    if (n == m_options.ShortAt)
        return Misbehaviour::Short;
    return Misbehaviour::None;
}

// Request n counts from 1, so --unplug-after 5 leaves right after the fifth HID request, whether
// it was answered, stalled or refused.
void CUsbFront::AfterRequest(uint32_t n)
{
    if (m_options.UnplugAfter && n >= m_options.UnplugAfter) {
        Log("unplug after request %u", n);
        // Closing the raw gadget file takes the device off the bus.
        std::_Exit(0);
    }
}

void CUsbFront::HandleHidRequest(const usb_ctrlrequest& c)
{
    // Request numbers are shared with the OUT thread through the atomic counter.
    const uint32_t n = ++m_nRequests;
    const uint8_t reportType = static_cast<uint8_t>(c.wValue >> 8);
    // For GET_REPORT and SET_REPORT, wValue holds the report type in its high byte and the report
    // ID in its low byte.
    const uint8_t reportId = static_cast<uint8_t>(c.wValue);
    const bool isSet = c.bRequest == 0x09;
    const char* name = isSet ? "SET_REPORT" : "GET_REPORT";
    const Misbehaviour what = Planned(n);

    if (what == Misbehaviour::Stall) {
        Log("req %u %s bRequestType=0x%02x bRequest=0x%02x wValue=0x%04x wIndex=0x%04x wLength=0x%04x -> stalled",
            n, name, c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength);
        Ep0Stall();
        AfterRequest(n);
        return;
    }
    if (what == Misbehaviour::Hang) {
        Log("req %u %s bRequestType=0x%02x bRequest=0x%02x wValue=0x%04x wIndex=0x%04x wLength=0x%04x -> never answered",
            n, name, c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength);
        // Raw gadget refuses further requests while one is open; stay silent
        // well past the host's timeout, then go away.
        std::this_thread::sleep_for(std::chrono::seconds(8));
        Log("unplug after the unanswered request");
        // _Exit skips destructors and stdio flushing; Log has already flushed its lines.
        std::_Exit(0);
    }
    // A late answer is only delayed; it is then served as usual, and the log marks it.
    if (what == Misbehaviour::Late)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_options.LateMs));

    if (isSet) {
        // Reads the whole data stage of up to wLength bytes into the ep0 buffer, which also
        // completes the request for the host.
        const int got = Ep0Read(c.wLength);
        bool ok = false;
        // Only Output reports (type 2) reach the device; Feature or other types are read and
        // logged as refused.
        if (got >= 0 && reportType == 2) {
            // The report with its ID byte first, as the host sent it.
            ok = m_device.HandleOutputReport(m_ep0.Data(), static_cast<uint32_t>(got));
        }
        // The data stage has been taken either way (the host sees success);
        // only the word tells whether the device acted on the report.
        Log("req %u %s bRequestType=0x%02x bRequest=0x%02x wValue=0x%04x wIndex=0x%04x wLength=0x%04x -> %s %d bytes%s",
            n, name, c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength, ok ? "took" : "REFUSED", got,
            what == Misbehaviour::Late ? ", late" : "");
        AfterRequest(n);
        return;
    }

    // Only Input reports (type 1) are answered; any other type is stalled.
    uint32_t answered = 0;
    bool ok = false;
    if (reportType == 1) {
        m_answer[0] = reportId;
        // wLength is at most 65535 and the buffer holds 65536 bytes, so room equals wLength; a
        // wLength of 0 leaves room 0 and the request is refused.
        const uint32_t room = std::min<uint32_t>(c.wLength, static_cast<uint32_t>(m_answer.size()));
        ok = room > 0 && m_device.HandleInputRequest(m_answer.data(), c.wLength, room, answered);
    }
    if (!ok) {
        // What a device does with a request it cannot serve.
        Log("req %u %s bRequestType=0x%02x bRequest=0x%02x wValue=0x%04x wIndex=0x%04x wLength=0x%04x -> refused, stalled",
            n, name, c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength);
        Ep0Stall();
        AfterRequest(n);
        return;
    }
    // Example: --short 3:10 with a 64-byte answer sends 10 bytes on request 3; since 10 is below
    // wLength and not a multiple of 64, no zero-length packet follows.
    if (what == Misbehaviour::Short && answered > m_options.ShortBytes)
        answered = m_options.ShortBytes;
    Log("req %u %s bRequestType=0x%02x bRequest=0x%02x wValue=0x%04x wIndex=0x%04x wLength=0x%04x -> answered %u bytes%s%s",
        n, name, c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength, answered,
        what == Misbehaviour::Short ? ", short" : "", what == Misbehaviour::Late ? ", late" : "");
    Ep0Write(m_answer.data(), answered, c.wLength);
    AfterRequest(n);
}

// Standard requests go to HandleStandard, and class requests to interface 1 go to the HID
// handlers. Everything else is logged and stalled.
void CUsbFront::HandleControl(const usb_ctrlrequest& c)
{
    const uint8_t kind = c.bRequestType & USB_TYPE_MASK;
    if (kind == USB_TYPE_STANDARD) {
        if (!HandleStandard(c)) {
            Log("std bRequestType=0x%02x bRequest=0x%02x wValue=0x%04x wIndex=0x%04x wLength=0x%04x -> stalled",
                c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength);
            Ep0Stall();
        } else {
            Log("std bRequestType=0x%02x bRequest=0x%02x wValue=0x%04x wIndex=0x%04x wLength=0x%04x",
                c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength);
        }
        return;
    }
    if (kind == USB_TYPE_CLASS && (c.bRequestType & USB_RECIP_MASK) == USB_RECIP_INTERFACE &&
        c.wIndex == kHidInterface) {
        if (c.bRequest == 0x01 || c.bRequest == 0x09) {   // GET_REPORT, SET_REPORT
            HandleHidRequest(c);
            return;
        }
        // SET_IDLE and SET_PROTOCOL are acknowledged, not counted as HID requests and not passed
        // to the device.
        if (c.bRequest == 0x0A || c.bRequest == 0x0B) {   // SET_IDLE, SET_PROTOCOL
            Log("hid bRequestType=0x%02x bRequest=0x%02x wValue=0x%04x wIndex=0x%04x wLength=0x%04x",
                c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength);
            Ep0Read(0);
            return;
        }
    }
    Log("other bRequestType=0x%02x bRequest=0x%02x wValue=0x%04x wIndex=0x%04x wLength=0x%04x -> stalled",
        c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength);
    Ep0Stall();
}

void CUsbFront::OutEndpointLoop()
{
    // Output reports arrive as packets; the first byte is the report ID, which
    // gives the report's length. Read packet by packet so that a report that
    // fills its last packet (and so ends without a short packet) is complete
    // when its bytes are.
    const uint32_t packet = m_options.IntOutPacket;
    // Reserved once; clear() below keeps the capacity between reports.
    m_outReport.reserve(kMaxTransfer);
    for (;;) {
        m_outReport.clear();
        uint32_t expected = 0;
        do {
            m_outIo.Io().ep = static_cast<uint16_t>(m_outHandle);
            m_outIo.Io().flags = 0;
            // One packet per read, so packet boundaries are visible and a short packet can end the
            // report.
            m_outIo.Io().length = packet;
            const int got = ioctl(m_fd, USB_RAW_IOCTL_EP_READ, &m_outIo.Io());
            if (got < 0) {
                Log("interrupt OUT read failed: %s", std::strerror(errno));
                return;
            }
            if (got == 0)
                continue;
            m_outReport.insert(m_outReport.end(), m_outIo.Data(), m_outIo.Data() + got);
            if (expected == 0) {
                // The report ID selects the device's report slot: ID 1 is slot 0. A length of 0
                // from the device means the report ends with the bytes already read.
                const uint32_t slot = m_outReport[0] - 1u;
                expected = m_device.OutputReportLength(slot);
                if (expected == 0)
                    expected = static_cast<uint32_t>(m_outReport.size());   // unknown: take what came
            }
            // Example with 64-byte packets: a 130-byte report arrives as 64, 64 and 2 bytes,
            // ending on the short packet; a 128-byte report ends after two full packets once
            // expected is reached.
            if (static_cast<uint32_t>(got) < packet)
                break;   // a short packet ends the transfer
        } while (m_outReport.size() < expected && m_outReport.size() < kMaxTransfer);

        // Counted with the HID control requests, so the K options can also select an interrupt
        // report.
        const uint32_t n = ++m_nRequests;
        const Misbehaviour what = Planned(n);
        // Only hang is honoured here; stall, late and short do nothing on this endpoint.
        if (what == Misbehaviour::Hang) {
            // The data has been taken already; the device simply never acts on it.
            Log("req %u OUT_REPORT ep=0x%02x id=0x%02x length=%zu -> ignored", n, m_outAddress,
                m_outReport[0], m_outReport.size());
            AfterRequest(n);
            continue;
        }
        const bool ok = m_device.HandleOutputReport(m_outReport.data(), static_cast<uint32_t>(m_outReport.size()));
        // Room for 12 bytes as "xx " plus the terminator; each snprintf writes 3 characters and a
        // NUL within the 37 bytes.
        char head[3 * 12 + 1] = {};
        for (size_t i = 0; i < std::min<size_t>(12, m_outReport.size()); ++i)
            std::snprintf(head + 3 * i, 4, "%02x ", m_outReport[i]);
        Log("req %u OUT_REPORT ep=0x%02x id=0x%02x length=%zu packet=%u bytes=%s-> %s", n, m_outAddress,
            m_outReport[0], m_outReport.size(), packet, head, ok ? "taken" : "REFUSED");
        AfterRequest(n);
    }
}

// Set-up order: open, INIT with driver and device name, RUN, then endpoint discovery, then the
// event loop. The loop leaves only through Die or std::_Exit.
void CUsbFront::Run()
{
    m_fd = open("/dev/raw-gadget", O_RDWR);
    if (m_fd < 0)
        Die("open /dev/raw-gadget");
    usb_raw_init init{};
    std::strcpy(reinterpret_cast<char*>(init.driver_name), "dummy_udc");
    // Selects which dummy controller instance the gadget binds to: --udc 2 gives dummy_udc.2.
    std::snprintf(reinterpret_cast<char*>(init.device_name), sizeof init.device_name, "dummy_udc.%u",
                  m_options.Udc);
    init.speed = m_options.Speed;
    if (ioctl(m_fd, USB_RAW_IOCTL_INIT, &init) < 0)
        Die("USB_RAW_IOCTL_INIT");
    if (ioctl(m_fd, USB_RAW_IOCTL_RUN, 0) < 0)
        Die("USB_RAW_IOCTL_RUN");
    ChooseEndpoints();
    Log("front up: speed=%s int-out=%u in=0x%02x out=0x%02x chip=%u serial=%s udc=%u",
        m_options.Speed == USB_SPEED_HIGH ? "high" : "full", m_options.IntOutPacket, m_inAddress, m_outAddress,
        m_options.ChipRow, m_options.Serial.c_str(), m_options.Udc);

    // Sized for the event header plus one 8-byte SETUP packet, the only payload handled.
    std::vector<uint8_t> buffer(sizeof(usb_raw_event) + sizeof(usb_ctrlrequest));
    auto& event = *reinterpret_cast<usb_raw_event*>(buffer.data());
    for (;;) {
        event.type = 0;
        // length is the buffer room given to the kernel, reset before each fetch because the fetch
        // overwrites it.
        event.length = sizeof(usb_ctrlrequest);
        if (ioctl(m_fd, USB_RAW_IOCTL_EVENT_FETCH, &event) < 0)
            Die("USB_RAW_IOCTL_EVENT_FETCH");
        if (event.type == USB_RAW_EVENT_CONNECT) {
            Log("connect");
            continue;
        }
        // Other events and truncated control events are skipped.
        if (event.type != USB_RAW_EVENT_CONTROL || event.length < sizeof(usb_ctrlrequest))
            continue;
        usb_ctrlrequest c;
        // Copied out of the byte buffer so the SETUP fields are read from an aligned struct.
        std::memcpy(&c, buffer.data() + sizeof(usb_raw_event), sizeof c);
        HandleControl(c);
    }
}

} // namespace

int main(int argc, char** argv)
{
    FrontOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --log FILE [--speed high|full] [--int-out 0|64|1024] [--chip N] [--flash FILE]\n"
                     "       [--stall K] [--hang K] [--late K:MS] [--short K:N] [--unplug-after K]\n"
                     "       [--hid-interface-only] [--serial TEXT] [--udc N]\n",
                     argv[0]);
        // Exit status 2 marks a usage error, 1 a failure at start-up.
        return 2;
    }
    g_log = std::fopen(options.LogPath.c_str(), "w");
    // Die uses fopen's errno and writes only to stderr, since g_log is still null.
    if (!g_log)
        Die(options.LogPath.c_str());

    SimDeviceOptions simOptions;
    simOptions.ChipRow = options.ChipRow;
    simOptions.FlashFile = options.FlashFile;
    // Turned off so the device's own request log does not duplicate this front's log.
    simOptions.LogRequests = false;   // this front keeps its own log
    std::string error;
    auto device = CSimDevice::Create(simOptions, error);
    if (!device) {
        std::fprintf(stderr, "pellaro-usb-front: %s\n", error.c_str());
        return 1;
    }
    // Recognisable information bytes and one input pin driven high.
    std::array<uint8_t, kSimHdmiInfoBytes> hdmi{};
    // Byte i holds 0xA0 + i, so each information byte shows its own position.
    for (size_t i = 0; i < hdmi.size(); ++i)
        hdmi[i] = static_cast<uint8_t>(0xA0 + i);
    device->SetHdmiInfo(hdmi);
    std::array<uint8_t, kSimDrmInfoBytes> drm{};
    for (size_t i = 0; i < drm.size(); ++i)
        drm[i] = static_cast<uint8_t>(i);
    device->SetDrmInfo(drm);
    device->SetGpioExternalLevel(2, 1);
    // Ignored so that a closed pipe on stderr or the log does not kill the front.
    std::signal(SIGPIPE, SIG_IGN);
    CUsbFront front(options, *device);
    // Run never returns; the front ends through Die, an unplug or a hang.
    front.Run();
    return 0;
}
