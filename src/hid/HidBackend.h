// The seam between the HID layer and a platform: enumerate the HID nodes of
// the machine, open one, read its attributes and raw report descriptor, send
// an Output report and get an Input report. A node is what the platform hands
// out (a hidraw device on Linux); the layer above splits a node's descriptor
// into top-level collections and presents each as an interface of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct HidAttributes
{
    uint16_t VendorID = 0;
    uint16_t ProductID = 0;
    uint16_t VersionNumber = 0;
};

// Why a node could not be opened.
enum class HidOpenError
{
    None,
    NotFound,
    PermissionDenied,
    Other,
};

// One enumerated node: its path, what the platform tells without opening it.
struct HidNodeInfo
{
    std::string Path;
    bool HasAttributes = false;   // attributes known without opening (sysfs)
    HidAttributes Attributes;
    std::vector<uint8_t> Descriptor;   // may be empty when it cannot be read unopened
    // Where the device sits and which unit it is, as the platform tells them
    // without opening it; empty when it cannot. Port: the USB port path
    // ("1-1.4", bus and the port numbers from the root hub), the same for a
    // socket across replugs. Serial: the device's serial number string.
    std::string Port;
    std::string Serial;
};

// An open node. Reports are whole reports, byte 0 the report ID.
class CHidConnection
{
public:
    virtual ~CHidConnection() = default;
    virtual bool GetAttributes(HidAttributes& attributes) = 0;
    virtual bool GetReportDescriptor(std::vector<uint8_t>& descriptor) = 0;
    // SET_REPORT(Output) semantics: `length` bytes from `report`. On failure
    // `error` gets the system error number that says why (ENODEV: unplugged,
    // ETIMEDOUT: no answer in time, EPIPE: stalled by the device, ...).
    virtual bool SetOutputReport(const uint8_t* report, uint32_t length, int& error) = 0;
    // GET_REPORT(Input): byte 0 of `buffer` holds the report ID on entry. The
    // length argument is passed on unchanged as a full 32-bit value (the device
    // may read a command code from bits 8..15 of it). `bufferSize` is the real
    // size of `buffer`: nothing is ever written beyond it, and a length argument
    // larger than the buffer or than the platform can carry fails the request.
    // `received` gets the number of bytes the device answered (from byte 0):
    // the bytes after them still hold what an earlier request left. On failure
    // `error` gets the system error number, as for Output reports.
    virtual bool GetInputReport(uint8_t* buffer, uint32_t lengthArgument, uint32_t bufferSize,
                                uint32_t& received, int& error) = 0;
    // Words for the last failed request beyond its errno (a replay names the
    // call that differs); null when there are none.
    virtual const char* ErrorDetail() const { return nullptr; }
    // Takes the device for this connection alone, until the connection is
    // closed: another process (or connection) trying the same gets EBUSY.
    virtual bool Lock(int& error)
    {
        error = 0;
        return true;
    }
};

// Tells when devices may have come or gone, without polling: the caller
// enumerates again after each change it is told of.
class CHidHotplugMonitor
{
public:
    virtual ~CHidHotplugMonitor() = default;
    // Waits until a node may have been added or removed, at most timeoutMs
    // (0: only what is pending). True when something changed since the last
    // call (or since the monitor was made), false when the time ran out.
    virtual bool WaitForChange(int timeoutMs) = 0;
};

class CHidBackend
{
public:
    virtual ~CHidBackend() = default;
    // Nodes in a stable order. False when the platform's device list is not
    // available at all.
    virtual bool Enumerate(std::vector<HidNodeInfo>& nodes) = 0;
    virtual std::unique_ptr<CHidConnection> Open(const std::string& path, HidOpenError& error) = 0;
    // A watch on this backend's nodes coming and going; null when the platform
    // cannot tell (the caller then enumerates again now and then).
    virtual std::unique_ptr<CHidHotplugMonitor> CreateHotplugMonitor() { return nullptr; }
};

// Takes an exclusive lock on an open file for as long as it stays open, without
// waiting: false with EBUSY in `error` when another program holds it.
bool LockExclusively(int fd, int& error);
