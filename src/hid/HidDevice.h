// The record of one opened HID interface, the search for the device among the
// machine's HID interfaces, opening an interface and building its report
// tables, and releasing it.
#pragma once

#include "HidBackend.h"
#include "HidCaps.h"

#include <cstdint>
#include <memory>
#include <vector>

// A handle of an open interface, as the HID calls take it; the record owns
// the connection behind it. INVALID_HID_HANDLE when closed.
typedef CHidConnection* HidHandle;
#define INVALID_HID_HANDLE nullptr

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

constexpr uint32_t HID_NO_DEVICE_INDEX = 0xFFFF;

// One entry of an item table.
struct HidItem
{
    uint8_t IsButton = 0;
    uint16_t UsagePage = 0;
    uint32_t Status = 0;
    uint32_t ReportID = 0;
    uint32_t UsageMin = 0, UsageMax = 0;   // value entries keep their usage in UsageMin too
    uint32_t MaxUsageLength = 0;
    std::unique_ptr<uint16_t[]> Usages;    // MaxUsageLength zeroed entries (buttons)
    uint16_t Usage = 0;
};

// The record of one opened interface. It owns what its members point to; a
// default record is in the closed state. Moving a record moves the ownership.
struct HidDevice
{
    std::unique_ptr<char[]> DevicePath;
    std::unique_ptr<CHidConnection> Handle;
    std::unique_ptr<HidPreparsedData> PreparsedData;
    HidCaps Caps{};
    HidAttributes Attributes;

    std::unique_ptr<uint8_t[]> InputReportBuf;
    std::unique_ptr<HidItem[]> InputItems;
    uint32_t InputItemCount = 0;
    std::unique_ptr<HidButtonCaps[]> InputButtonCaps;
    std::unique_ptr<HidValueCaps[]> InputValueCaps;

    std::unique_ptr<uint8_t[]> OutputReportBuf;
    std::unique_ptr<HidItem[]> OutputItems;
    uint32_t OutputItemCount = 0;
    std::unique_ptr<HidButtonCaps[]> OutputButtonCaps;
    std::unique_ptr<HidValueCaps[]> OutputValueCaps;

    std::unique_ptr<uint8_t[]> FeatureReportBuf;
    std::unique_ptr<HidItem[]> FeatureItems;
    uint32_t FeatureItemCount = 0;
    std::unique_ptr<HidButtonCaps[]> FeatureButtonCaps;
    std::unique_ptr<HidValueCaps[]> FeatureValueCaps;

    // Real sizes of the three report buffers. The receive buffer is larger than
    // the longest input report: an input request may claim up to its slot length
    // with a command code in bits 8..15, and the whole claimed length is valid.
    uint32_t InputReportBufLength = 0;
    uint32_t OutputReportBufLength = 0;
    uint32_t FeatureReportBufLength = 0;
};

struct HidInterfaceInfo;

// The state of one search for a device: the IDs it looks for, whether and
// where it matched, and what a user must be told (a matching interface the
// user may not open). Each device session keeps its own.
struct HidSearchState
{
    uint16_t m_wVendorId = 0;
    uint16_t m_wProductId = 0;
    BOOL m_bDeviceMatched = FALSE;
    BOOL m_bDeviceBusy = FALSE;   // the matching interface is held by another program
    uint32_t m_nDeviceIndex = HID_NO_DEVICE_INDEX;   // 0xFFFF: none
    char m_szProblem[512] = "";
    // Only a device at this USB port path, or with this serial number ("": any).
    char m_szPort[64] = "";
    char m_szSerial[128] = "";
    // The interfaces of the search under way (for the permission check).
    const std::vector<HidInterfaceInfo>* m_pInterfaces = nullptr;
};

// Sets the port and serial the search is limited to (null or "": any); false
// when one is too long to keep.
bool SetHidSearchSelection(HidSearchState* search, const char* port, const char* serial);
// True when the node is one the search may take: its IDs (when told without
// opening) and the port and serial the search is limited to.
bool HidNodeSelected(const HidSearchState* search, const HidNodeInfo& node);

// Puts the record into the closed state, releasing nothing (see ReleaseHidDevice).
void PrepareHidDevice(HidDevice* device);
// True when the record holds an open interface with its tables built.
bool HidDeviceIsOpen(const HidDevice* device);

// Enumerates the HID interfaces of `backend` and opens each into the next
// record of a growing array (capacity 10, doubled at the start of every pass)
// until one matches search->m_wVendorId/m_wProductId. On true *records holds the array
// (the matched record open, the others closed) and search->m_nDeviceIndex the
// matched index or 0xFFFF; *count receives the number of records examined.
// On false *records is empty.
BOOL FindMatchingHidDevice(CHidBackend& backend, HidSearchState* search,
                           std::unique_ptr<HidDevice[]>* records, uint32_t* count = nullptr);

// Opens one interface of `backend` into `device` when its IDs are those of the
// search (search->m_bDeviceMatched is set when they are, even if its tables
// could then not be built). The four options (read access, write access,
// overlapped, exclusive) keep the original platform's signature: every caller
// passes FALSE, and the open is the same whatever they say (each backend opens
// for reports both ways; taking the device for one program is Lock's work).
BOOL OpenHidInterface(CHidBackend& backend, const char* path, BOOL readAccess, BOOL writeAccess,
                      BOOL overlapped, BOOL exclusive, HidDevice* device, HidSearchState* search);
BOOL BuildReportTables(HidDevice* device);
// Closes the interface and frees everything the record owns; safe to repeat.
void ReleaseHidDevice(HidDevice* device);

// The text that tells a user how to get access to a node (names the udev rule).
void FormatPermissionProblem(char* text, size_t size, const char* node, uint16_t vendorId,
                             uint16_t productId);

// One HID interface as the enumeration presents it (one per top-level
// collection of a node, as Windows does).
struct HidInterfaceInfo
{
    std::string Path;
    HidNodeInfo Node;
    bool HasCollection = false;   // the node's descriptor could be parsed
    uint16_t UsagePage = 0;
    uint16_t Usage = 0;
};
// Lists the interfaces of `backend` in enumeration order; false when it cannot enumerate.
bool EnumerateHidInterfaces(CHidBackend& backend, std::vector<HidInterfaceInfo>& interfaces);
