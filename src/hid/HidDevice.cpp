/*
 * Finds, opens and closes HID interfaces on top of a CHidBackend, filling HidDevice records.
 * EnumerateHidInterfaces turns each node into one interface, or into one per top-level collection
 * with a "&colNN" path suffix. FindMatchingHidDevice walks those interfaces and opens the ones
 * whose IDs may match, until one does. OpenHidInterface splits the path back into node and
 * collection, then opens the node, parses its descriptor, checks the IDs, locks the device and
 * builds the report tables. Every failure goes through ReleaseHidDevice, so a record is either
 * fully open or blank; during a search the interface list rides on the search state so a failed
 * open can explain a permission problem.
 */
#include "HidDevice.h"

#include "Diagnostics.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The interface of the search under way at `path`, so that an open that fails
// can tell whether the interface it could not open was the wanted device.
const HidInterfaceInfo* FindSearchInterface(const HidSearchState* search, const char* path)
{
    // The list is set only while FindMatchingHidDevice runs; outside it every lookup gives null.
    if (!search || !search->m_pInterfaces)
        return nullptr;
    for (const HidInterfaceInfo& info : *search->m_pInterfaces)
        if (info.Path == path)
            return &info;
    return nullptr;
}

// Interface paths: the node's path, with "&colNN" (from 01) when the node has
// several top-level collections.
void SplitInterfacePath(const std::string& path, std::string& node, size_t& collection)
{
    node = path;
    collection = 0;
    const size_t at = path.rfind("&col");
    // Exactly two digits must end the path: "/dev/hidraw2&col03" gives node "/dev/hidraw2" and
    // collection 2, while "&col00", "&colX1" or "&col123" leave the whole path as the node with
    // collection 0.
    if (at == std::string::npos || at + 6 != path.size())
        return;
    const char hi = path[at + 4], lo = path[at + 5];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9')
        return;
    const size_t n = static_cast<size_t>((hi - '0') * 10 + (lo - '0'));
    if (n == 0)
        return;
    node = path.substr(0, at);
    collection = n - 1;
}

template <typename T>
std::unique_ptr<T[]> AllocZeroed(size_t count)
{
    // A zero count gives null, not an empty array; callers treat null from a nonzero count as an
    // allocation failure. The trailing () zeroes the elements.
    if (count == 0)
        return nullptr;
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

} // namespace

void PrepareHidDevice(HidDevice* device)
{
    // A record that still owned something releases it: nothing leaks.
    *device = HidDevice();
}

bool HidDeviceIsOpen(const HidDevice* device)
{
    // An open record holds all three; OpenHidInterface sets them in order and releases the record
    // on any failure after.
    return device && device->Handle && device->PreparsedData && device->DevicePath;
}

void FormatPermissionProblem(char* text, size_t size, const char* node, uint16_t vendorId,
                             uint16_t productId)
{
    // The shipped rule names the default IDs; other IDs need their own copy of it.
    const bool defaultIds = vendorId == 0x32ED && productId == 0x3200;
    // An installed tool finds the rule where the install put it, relative to its
    // own folder; run from the build tree it names the rule in the sources.
    char rule[PATH_MAX] = "";
    // rule is the candidate path and installedRule its resolved form. An absolute
    // PELLARO_INSTALLED_UDEV_RULE is used as it stands; a relative one is joined to the folder of
    // the running executable.
    char installedRule[PATH_MAX] = "";
    if (PELLARO_INSTALLED_UDEV_RULE[0] == '/') {
        std::snprintf(rule, sizeof rule, "%s", PELLARO_INSTALLED_UDEV_RULE);
    } else {
        char exe[PATH_MAX];
        // readlink writes no terminator, so one byte is kept free for the NUL; when it fails, rule
        // stays empty.
        const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (length > 0)
            exe[length] = '\0';
        char* slash = length > 0 ? std::strrchr(exe, '/') : nullptr;
        if (slash) {
            *slash = '\0';
            // A truncated path is dropped rather than resolved.
            if (std::snprintf(rule, sizeof rule, "%s/%s", exe, PELLARO_INSTALLED_UDEV_RULE) >=
                static_cast<int>(sizeof rule))
                rule[0] = '\0';
        }
    }
    // realpath fails when no file exists at that path; the message then names
    // packaging/70-pellaro.rules instead of a resolved rule.
    if (rule[0] == '\0' || !realpath(rule, installedRule))
        installedRule[0] = '\0';

    // Three messages: no rule found, a rule found for the default IDs, or a rule found but other
    // IDs.
    if (installedRule[0] == '\0')
        std::snprintf(text, size,
                      "Permission denied opening %s (VID 0x%04X PID 0x%04X): install "
                      "packaging/70-pellaro.rules%s into /etc/udev/rules.d/, then run "
                      "'udevadm control --reload-rules && udevadm trigger' or replug the device",
                      node, vendorId, productId,
                      defaultIds ? "" : " (with idVendor/idProduct changed to these IDs)");
    else if (defaultIds)
        std::snprintf(text, size,
                      "Permission denied opening %s (VID 0x%04X PID 0x%04X): the udev rule %s "
                      "gives access to the user logged in at the seat; run 'udevadm control "
                      "--reload-rules && udevadm trigger' or replug the device (for another "
                      "account add a copy with GROUP= and MODE= to /etc/udev/rules.d/)",
                      node, vendorId, productId, installedRule);
    else
        std::snprintf(text, size,
                      "Permission denied opening %s (VID 0x%04X PID 0x%04X): copy the udev rule "
                      "%s into /etc/udev/rules.d/ under another name with idVendor/idProduct "
                      "changed to these IDs, then run 'udevadm control --reload-rules && "
                      "udevadm trigger' or replug the device",
                      node, vendorId, productId, installedRule);
}

bool EnumerateHidInterfaces(CHidBackend& backend, std::vector<HidInterfaceInfo>& interfaces)
{
    interfaces.clear();
    std::vector<HidNodeInfo> nodes;
    if (!backend.Enumerate(nodes))
        return false;
    std::vector<HidPreparsedData> collections;
    for (HidNodeInfo& node : nodes) {
        collections.clear();
        const bool parsed =
            !node.Descriptor.empty() &&
            ParseReportDescriptor(node.Descriptor.data(), node.Descriptor.size(), collections) ==
                HidParseResult::Ok;
        // A node whose descriptor is missing, fails to parse or has at most one collection stays
        // one interface under its own path; HasCollection tells whether UsagePage and Usage were
        // filled.
        if (!parsed || collections.size() <= 1) {
            HidInterfaceInfo info;
            info.Path = node.Path;
            info.HasCollection = parsed && !collections.empty();
            if (info.HasCollection) {
                info.UsagePage = collections[0].Caps.UsagePage;
                info.Usage = collections[0].Caps.Usage;
            }
            info.Node = node;
            interfaces.push_back(std::move(info));
            continue;
        }
        // Each collection becomes an interface carrying the same node record: three collections
        // give paths ending "&col01", "&col02" and "&col03", which SplitInterfacePath maps back to
        // 0, 1 and 2.
        for (size_t c = 0; c < collections.size(); ++c) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "&col%02u", static_cast<unsigned>(c + 1));
            HidInterfaceInfo info;
            info.Path = node.Path + suffix;
            info.HasCollection = true;
            info.UsagePage = collections[c].Caps.UsagePage;
            info.Usage = collections[c].Caps.Usage;
            info.Node = node;
            interfaces.push_back(std::move(info));
        }
    }
    return true;
}

bool SetHidSearchSelection(HidSearchState* search, const char* port, const char* serial)
{
    // Null means no limit. A string too long for its buffer with the NUL is refused, leaving the
    // previous selection in place rather than truncating it.
    port = port ? port : "";
    serial = serial ? serial : "";
    if (std::strlen(port) >= sizeof search->m_szPort || std::strlen(serial) >= sizeof search->m_szSerial)
        return false;
    std::snprintf(search->m_szPort, sizeof search->m_szPort, "%s", port);
    std::snprintf(search->m_szSerial, sizeof search->m_szSerial, "%s", serial);
    return true;
}

bool HidNodeSelected(const HidSearchState* search, const HidNodeInfo& node)
{
    // Nodes without sysfs attributes pass the ID check here; OpenHidInterface checks their IDs
    // once they are open.
    if (node.HasAttributes && (node.Attributes.VendorID != search->m_wVendorId ||
                               node.Attributes.ProductID != search->m_wProductId))
        return false;
    // A limit the platform cannot check (no port or serial known) is not met.
    if (search->m_szPort[0] && node.Port != search->m_szPort)
        return false;
    if (search->m_szSerial[0] && node.Serial != search->m_szSerial)
        return false;
    return true;
}

BOOL FindMatchingHidDevice(CHidBackend& backend, HidSearchState* search,
                           std::unique_ptr<HidDevice[]>* records, uint32_t* count)
{
    // Every result is reset first, so a failed enumeration or a search without a match leaves no
    // stale index, problem text or records.
    search->m_bDeviceMatched = FALSE;
    search->m_bDeviceBusy = FALSE;
    search->m_nDeviceIndex = HID_NO_DEVICE_INDEX;
    search->m_szProblem[0] = '\0';
    records->reset();
    if (count)
        *count = 0;

    std::vector<HidInterfaceInfo> interfaces;
    if (!EnumerateHidInterfaces(backend, interfaces))
        return FALSE;
    // The search points at this local vector only for the duration of the call; each return path
    // after this clears the pointer before the vector goes away.
    search->m_pInterfaces = &interfaces;

    std::unique_ptr<HidDevice[]> array;
    size_t capacity = 10;
    size_t i = 0;
    bool stop = false;
    while (!stop) {
        // Every pass doubles the capacity: 20 records, then 40, 80 and so on.
        // The records examined so far move into the larger array.
        const size_t newCapacity = capacity * 2;
        // On allocation failure the records stay reset and count stays 0.
        std::unique_ptr<HidDevice[]> grown(new (std::nothrow) HidDevice[newCapacity]);
        if (!grown) {
            search->m_pInterfaces = nullptr;
            return FALSE;
        }
        if (array) {
            for (size_t k = 0; k < i; ++k)
                grown[k] = std::move(array[k]);
        }
        array = std::move(grown);
        capacity = newCapacity;
        // i carries across passes, so each interface is examined once; a skipped or failed
        // interface keeps a closed record but still counts.
        for (; i < capacity; ++i) {
            if (i >= interfaces.size()) {
                stop = true;   // no more interfaces
                break;
            }
            // An interface whose IDs the platform tells without opening it is
            // opened only when they match: unrelated keyboards and security
            // keys are never touched. The record stays closed as a mismatch leaves it.
            if (!HidNodeSelected(search, interfaces[i].Node))
                continue;
            OpenHidInterface(backend, interfaces[i].Path.c_str(), FALSE, FALSE, FALSE, FALSE, &array[i],
                             search);
            // The first interface whose IDs match ends the search even if its lock or tables then
            // failed; m_nDeviceIndex still names it, with m_bDeviceBusy telling the lock case.
            if (search->m_bDeviceMatched) {
                search->m_nDeviceIndex = static_cast<uint32_t>(i);
                // count then includes the matched record: a match at index 2 gives count 3; with
                // no match, count is the number of interfaces.
                ++i;
                stop = true;
                break;
            }
        }
    }
    search->m_pInterfaces = nullptr;
    *records = std::move(array);
    if (count)
        *count = static_cast<uint32_t>(i);
    return TRUE;
}

BOOL OpenHidInterface(CHidBackend& backend, const char* path, BOOL readAccess, BOOL writeAccess,
                      BOOL overlapped, BOOL exclusive, HidDevice* device, HidSearchState* search)
{
    // The record is blanked first, so every FALSE return leaves it closed.
    PrepareHidDevice(device);
    if (!path || !search)
        return FALSE;

    const size_t pathLength = std::strlen(path);
    device->DevicePath.reset(new (std::nothrow) char[pathLength + 1]);
    if (!device->DevicePath)
        return FALSE;
    std::memcpy(device->DevicePath.get(), path, pathLength + 1);

    std::string node;
    size_t collection = 0;
    // The node, not the interface path, is what the backend opens.
    SplitInterfacePath(path, node, collection);

    HidOpenError error = HidOpenError::None;
    device->Handle = backend.Open(node, error);
    if (!device->Handle) {
        // Only a permission failure on an interface whose sysfs IDs match the search gets the udev
        // explanation; other failures stay silent.
        const HidInterfaceInfo* info = FindSearchInterface(search, path);
        if (error == HidOpenError::PermissionDenied && info && info->Node.HasAttributes &&
            info->Node.Attributes.VendorID == search->m_wVendorId &&
            info->Node.Attributes.ProductID == search->m_wProductId) {
            FormatPermissionProblem(search->m_szProblem, sizeof search->m_szProblem, node.c_str(),
                                    search->m_wVendorId, search->m_wProductId);
            DebugOutputF("%s\n", search->m_szProblem);
        }
        ReleaseHidDevice(device);
        return FALSE;
    }
    // The access and sharing options name what the interface is opened for on
    // the original platform; every caller passes FALSE for all four (query
    // access, shared, synchronous) and nothing depends on them here.
    (void)readAccess;
    (void)writeAccess;
    (void)overlapped;
    (void)exclusive;

    // Parsed data of the interface's own top-level collection.
    std::vector<uint8_t> descriptor;
    std::vector<HidPreparsedData> collections;
    // The descriptor is read again from the open node; a collection index beyond what it parses to
    // fails the open.
    if (!device->Handle->GetReportDescriptor(descriptor) ||
        ParseReportDescriptor(descriptor.data(), descriptor.size(), collections) !=
            HidParseResult::Ok ||
        collection >= collections.size()) {
        ReleaseHidDevice(device);
        return FALSE;
    }
    // Only the parsed data of this interface's own collection is kept.
    device->PreparsedData.reset(new (std::nothrow) HidPreparsedData(std::move(collections[collection])));
    if (!device->PreparsedData || !device->Handle->GetAttributes(device->Attributes) ||
        HidGetCaps(device->PreparsedData.get(), &device->Caps) != HIDP_STATUS_SUCCESS) {
        ReleaseHidDevice(device);
        return FALSE;
    }
    // The IDs come from the open device, which also covers nodes whose IDs were unknown before
    // opening.
    if (device->Attributes.VendorID != search->m_wVendorId ||
        device->Attributes.ProductID != search->m_wProductId) {
        ReleaseHidDevice(device);
        return FALSE;
    }
    // Set before the lock, so a busy device still counts as found and stops the search.
    search->m_bDeviceMatched = TRUE;
    // One program at a time: the device is taken for this record until it is released.
    int lockError = 0;
    if (!device->Handle->Lock(lockError)) {
        search->m_bDeviceBusy = TRUE;
        std::snprintf(search->m_szProblem, sizeof search->m_szProblem,
                      "The device at %s (VID 0x%04X PID 0x%04X) is in use by another program: %s",
                      node.c_str(), search->m_wVendorId, search->m_wProductId,
                      std::strerror(lockError));
        DebugOutputF("%s\n", search->m_szProblem);
        ReleaseHidDevice(device);
        return FALSE;
    }
    if (!BuildReportTables(device)) {
        ReleaseHidDevice(device);
        return FALSE;
    }
    return TRUE;
}

namespace {

struct ReportTypeTables
{
    HidReportType Type;
    uint16_t ReportLength;
    uint16_t ButtonCount;
    uint16_t ValueCount;
    std::unique_ptr<uint8_t[]>* ReportBuf;
    uint32_t* ReportBufLength;
    std::unique_ptr<HidButtonCaps[]>* ButtonCaps;
    std::unique_ptr<HidValueCaps[]>* ValueCaps;
    std::unique_ptr<HidItem[]>* Items;
    uint32_t* ItemCount;
};

bool BuildTablesOfType(HidDevice* device, const ReportTypeTables& t)
{
    // The report buffer. The receive buffer also holds the longest length an
    // input request can claim: a slot length with a command code (below 16) in
    // bits 8..15.
    uint32_t bufferLength = t.ReportLength;
    t.ReportBuf->reset();
    *t.ReportBufLength = 0;

    if (t.ButtonCount > 0) {
        *t.ButtonCaps = AllocZeroed<HidButtonCaps>(t.ButtonCount);
        if (!*t.ButtonCaps)
            return false;
    }
    if (t.ValueCount > 0) {
        *t.ValueCaps = AllocZeroed<HidValueCaps>(t.ValueCount);
        if (!*t.ValueCaps)
            return false;
    }
    if (t.ButtonCount > 0) {
        uint16_t n = t.ButtonCount;
        // n goes in as the capacity; the item tables below use the counts from Caps.
        if (HidGetButtonCaps(t.Type, t.ButtonCaps->get(), &n, device->PreparsedData.get()) !=
            HIDP_STATUS_SUCCESS)
            return false;
    }
    if (t.ValueCount > 0) {
        uint16_t n = t.ValueCount;
        if (HidGetValueCaps(t.Type, t.ValueCaps->get(), &n, device->PreparsedData.get()) !=
            HIDP_STATUS_SUCCESS)
            return false;
    }

    if (t.Type == HidP_Input) {
        for (uint16_t i = 0; i < t.ValueCount; ++i) {
            const uint32_t slotLength = static_cast<uint16_t>((*t.ValueCaps)[i].ReportCount + 1);
            const uint32_t claimed = slotLength | 0x0F00u;
            if (claimed > bufferLength)
                bufferLength = claimed;
        }
    }
    if (bufferLength > 0) {
        *t.ReportBuf = AllocZeroed<uint8_t>(bufferLength);
        if (!*t.ReportBuf)
            return false;
        *t.ReportBufLength = bufferLength;
    }

    // Count the value usages; a range counts each of its usages.
    uint32_t usageCount = 0;
    for (uint16_t i = 0; i < t.ValueCount; ++i) {
        const HidValueCaps& v = (*t.ValueCaps)[i];
        // A reversed range fails the whole build; a range of 0x30..0x35 counts 6 usages.
        if (v.IsRange) {
            if (v.Range.UsageMin > v.Range.UsageMax)
                return false;
            usageCount += static_cast<uint32_t>(v.Range.UsageMax - v.Range.UsageMin) + 1;
        } else {
            usageCount += 1;
        }
    }
    // Items hold every button caps entry first, then one item per value usage: 2 button entries, a
    // range 0x30..0x32 and one single value give 2 + 3 + 1 = 6.
    const uint32_t itemCount = t.ButtonCount + usageCount;
    *t.ItemCount = itemCount;
    if (itemCount > 0) {
        *t.Items = AllocZeroed<HidItem>(itemCount);
        if (!*t.Items)
            return false;
    }

    uint32_t k = 0;
    for (uint16_t i = 0; i < t.ButtonCount && k < itemCount; ++i, ++k) {
        const HidButtonCaps& b = (*t.ButtonCaps)[i];
        HidItem& item = (*t.Items)[k];
        item.IsButton = 1;
        item.UsagePage = b.UsagePage;
        item.Status = HIDP_STATUS_SUCCESS;
        item.ReportID = b.ReportID;
        item.UsageMin = b.IsRange ? b.Range.UsageMin : b.NotRange.Usage;
        item.UsageMax = b.IsRange ? b.Range.UsageMax : b.NotRange.Usage;
        // Each button item gets a zeroed usage buffer sized for the longest usage list of its
        // page.
        item.MaxUsageLength = HidMaxUsageListLength(t.Type, b.UsagePage, device->PreparsedData.get());
        if (item.MaxUsageLength > 0) {
            item.Usages = AllocZeroed<uint16_t>(item.MaxUsageLength);
            if (!item.Usages)
                return false;
        }
    }
    for (uint16_t i = 0; i < t.ValueCount; ++i) {
        const HidValueCaps& v = (*t.ValueCaps)[i];
        const uint32_t first = v.IsRange ? v.Range.UsageMin : v.NotRange.Usage;
        const uint32_t last = v.IsRange ? v.Range.UsageMax : v.NotRange.Usage;
        // u is 32-bit, so a range ending at 0xFFFF still terminates; k keeps every write below
        // itemCount.
        for (uint32_t u = first; u <= last && k < itemCount; ++u, ++k) {
            HidItem& item = (*t.Items)[k];
            item.IsButton = 0;
            item.UsagePage = v.UsagePage;
            item.Status = HIDP_STATUS_SUCCESS;
            item.ReportID = v.ReportID;
            item.UsageMin = u;
            item.Usage = static_cast<uint16_t>(u);
        }
    }
    return true;
}

} // namespace

BOOL BuildReportTables(HidDevice* device)
{
    if (!device || !device->PreparsedData)
        return FALSE;
    const HidCaps& caps = device->Caps;
    const ReportTypeTables types[3] = {
        {HidP_Input, caps.InputReportByteLength, caps.NumberInputButtonCaps,
         caps.NumberInputValueCaps, &device->InputReportBuf, &device->InputReportBufLength,
         &device->InputButtonCaps, &device->InputValueCaps, &device->InputItems,
         &device->InputItemCount},
        {HidP_Output, caps.OutputReportByteLength, caps.NumberOutputButtonCaps,
         caps.NumberOutputValueCaps, &device->OutputReportBuf, &device->OutputReportBufLength,
         &device->OutputButtonCaps, &device->OutputValueCaps, &device->OutputItems,
         &device->OutputItemCount},
        {HidP_Feature, caps.FeatureReportByteLength, caps.NumberFeatureButtonCaps,
         caps.NumberFeatureValueCaps, &device->FeatureReportBuf, &device->FeatureReportBufLength,
         &device->FeatureButtonCaps, &device->FeatureValueCaps, &device->FeatureItems,
         &device->FeatureItemCount},
    };
    // Input, Output, then Feature; the first failure returns FALSE, and tables already built stay
    // in the record for ReleaseHidDevice to free.
    for (const ReportTypeTables& t : types)
        if (!BuildTablesOfType(device, t))
            return FALSE;
    return TRUE;
}

void ReleaseHidDevice(HidDevice* device)
{
    if (!device)
        return;
    // The interface is closed first, then its tables and buffers go.
    device->Handle.reset();
    // PrepareHidDevice frees the rest and leaves a blank record, which HidDeviceIsOpen reports as
    // closed.
    PrepareHidDevice(device);
}
