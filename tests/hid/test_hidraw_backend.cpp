// The hidraw backend against a fake sysfs tree.
#include "HidrawBackend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// Fixture building a fake sysfs tree in a fresh temporary directory, with a `dev` directory for
// the node files. The whole tree is removed after each test.
class HidrawBackendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // `mkdtemp` replaces the trailing Xs in place, so `pattern` then holds the created
        // directory's name.
        char pattern[] = "/tmp/pellaro-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        fs::create_directories(m_root / "dev");
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Lays out class/hidraw/<name>/device -> a HID device directory below a USB
    // interface and a USB device named after its port, as the kernel does.
    // The serial file is left out when `serial` is null.
    void AddNode(const std::string& name, const std::string& hidId, const std::string& bcd,
                 const std::vector<uint8_t>& descriptor, const std::string& port = {},
                 const char* serial = nullptr)
    {
        // Without an explicit port, names 1-1, 1-2 and so on are drawn from a counter, so each
        // node gets its own USB device directory.
        const std::string usbName = port.empty() ? "1-" + std::to_string(++m_nPorts) : port;
        const fs::path usbDevice = m_root / "devices/pci0000:00/0000:00:14.0/usb1" / usbName;
        const fs::path interface = usbDevice / (usbName + ":1.0");
        fs::create_directories(interface);
        // The `DEVTYPE` lines mark the USB device and the USB interface. The backend looks for
        // these when walking up from the HID device.
        std::ofstream(usbDevice / "uevent") << "MAJOR=189\nMINOR=1\nDEVTYPE=usb_device\n";
        std::ofstream(interface / "uevent") << "DEVTYPE=usb_interface\nDRIVER=usbhid\n";
        // `bcdDevice` is hex text that becomes `VersionNumber`, so "0105" gives 0x0105.
        std::ofstream(usbDevice / "bcdDevice") << bcd << "\n";
        if (serial)
            std::ofstream(usbDevice / "serial", std::ios::binary) << serial;
        // Every node's HID directory has the same name, but each lies under its own interface
        // directory.
        AddHidDevice(name, interface / "0003:XXXX.0001", hidId, descriptor);
    }

    // The HID device itself and its class link; its parent is left as it is.
    void AddHidDevice(const std::string& name, const fs::path& hidDevice, const std::string& hidId,
                      const std::vector<uint8_t>& descriptor = {})
    {
        fs::create_directories(hidDevice);
        // `HID_ID` carries bus, vendor and product. The node attributes are read from here even
        // when no USB device lies above.
        std::ofstream(hidDevice / "uevent") << "DRIVER=hid-generic\nHID_ID=" << hidId
                                            << "\nHID_NAME=Test\nHID_PHYS=usb-0000:00:14.0-1/input0\n";
        // The descriptor is written raw. An empty vector leaves an empty file.
        std::ofstream(hidDevice / "report_descriptor", std::ios::binary)
            .write(reinterpret_cast<const char*>(descriptor.data()),
                   static_cast<std::streamsize>(descriptor.size()));
        const fs::path classDir = m_root / "class/hidraw" / name;
        fs::create_directories(classDir);
        // The class entry links to the HID device directory, just as `class/hidraw/<name>/device`
        // does.
        fs::create_directory_symlink(hidDevice, classDir / "device");
        // The node is a plain file, so hidraw ioctls on it fail. The tests rely on this to reach
        // the sysfs fallbacks and refusals.
        std::ofstream(m_root / "dev" / name) << "not a hidraw node";
    }

    int m_nPorts = 0;
    fs::path m_root;
};

// Nodes are created as 10, 2, 0 and must come back as 0, 2, 10. This is numeric order; a plain
// string sort would put hidraw10 before hidraw2.
TEST_F(HidrawBackendTest, EnumeratesNodesInNumericOrderWithAttributes)
{
    AddNode("hidraw10", "0003:0000046D:0000C52F", "2200", {0x06, 0x00, 0xFF});
    AddNode("hidraw2", "0003:000032ED:00003200", "0105", {0x05, 0x01, 0x09, 0x06});
    AddNode("hidraw0", "0003:00001234:00005678", "0001", {});
    CHidrawBackend backend(m_root.string(), (m_root / "dev").string());
    std::vector<HidNodeInfo> nodes;
    ASSERT_TRUE(backend.Enumerate(nodes));
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].Path, (m_root / "dev/hidraw0").string());
    EXPECT_EQ(nodes[1].Path, (m_root / "dev/hidraw2").string());
    EXPECT_EQ(nodes[2].Path, (m_root / "dev/hidraw10").string());
    ASSERT_TRUE(nodes[1].HasAttributes);
    EXPECT_EQ(nodes[1].Attributes.VendorID, 0x32ED);
    EXPECT_EQ(nodes[1].Attributes.ProductID, 0x3200);
    EXPECT_EQ(nodes[1].Attributes.VersionNumber, 0x0105);
    EXPECT_EQ(nodes[1].Descriptor, (std::vector<uint8_t>{0x05, 0x01, 0x09, 0x06}));
}

TEST_F(HidrawBackendTest, PortAndSerialComeFromTheUsbDeviceAsPrintableText)
{
    // `serialFile` is the file content, with null meaning no file. `serial` is the expected result
    // after filtering.
    struct Case { const char* port; const char* serialFile; std::string serial; };
    const std::string longSerial(300, 'S');
    const Case cases[] = {
        {"1-1", "PEL-000123\n", "PEL-000123"},
        {"3-2.4.1", nullptr, ""},                                  // no serial number string
        {"2-1", "A\tB\x01" "C \xc3\xbc D\x7f\n", "ABC  D"},        // controls and UTF-8 dropped
        {"1-4", longSerial.c_str(), std::string(126, 'S')},       // capped
        {"1-5", "two\nlines\n", "two"},
    };
    // Node i is named hidraw<i>, so the enumeration order matches the order of `cases`.
    for (size_t i = 0; i < std::size(cases); ++i)
        AddNode("hidraw" + std::to_string(i), "0003:000032ED:00003200", "0100", {}, cases[i].port,
                cases[i].serialFile);
    CHidrawBackend backend(m_root.string(), (m_root / "dev").string());
    std::vector<HidNodeInfo> nodes;
    ASSERT_TRUE(backend.Enumerate(nodes));
    ASSERT_EQ(nodes.size(), std::size(cases));
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].Port, cases[i].port) << i;
        EXPECT_EQ(nodes[i].Attributes.VersionNumber, 0x0100) << i;
        EXPECT_EQ(nodes[i].Serial, cases[i].serial) << i;
    }
}

// Three HID devices without a usable USB parent, plus a USB node as a control. The first three
// must get attributes from `HID_ID` but no port, serial or version.
TEST_F(HidrawBackendTest, NodesNotOnAUsbInterfaceHaveNoPortOrSerial)
{
    // uhid: no USB above the HID device.
    AddHidDevice("hidraw0", m_root / "devices/virtual/misc/uhid/0003:32ED:3200.0001",
                 "0003:000032ED:00003200");
    // Bluetooth through a USB adapter: a USB device further up is the adapter's.
    const fs::path adapter = m_root / "devices/pci0000:00/usb1/1-3";
    // The Bluetooth HID device sits below a USB interface that belongs to the adapter. The
    // adapter's serial must not be reported as the device's.
    fs::create_directories(adapter / "1-3:1.0/bluetooth/hci0/hci0:256");
    std::ofstream(adapter / "uevent") << "DEVTYPE=usb_device\n";
    std::ofstream(adapter / "serial") << "ADAPTER\n";
    std::ofstream(adapter / "1-3:1.0/uevent") << "DEVTYPE=usb_interface\n";
    AddHidDevice("hidraw1", adapter / "1-3:1.0/bluetooth/hci0/hci0:256/0005:32ED:3200.0002",
                 "0005:000032ED:00003200");
    // A link that leads out of the sysfs tree to something that looks like USB.
    char pattern[] = "/tmp/pellaro-outside-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // A second temporary directory outside the sysfs root. Its layout looks like USB, but it may
    // not be followed.
    const fs::path outside = pattern;
    fs::create_directories(outside / "1-7/1-7:1.0/0003:32ED:3200.0003");
    std::ofstream(outside / "1-7/uevent") << "DEVTYPE=usb_device\n";
    std::ofstream(outside / "1-7/serial") << "OUTSIDE\n";
    std::ofstream(outside / "1-7/1-7:1.0/uevent") << "DEVTYPE=usb_interface\n";
    AddHidDevice("hidraw2", outside / "1-7/1-7:1.0/0003:32ED:3200.0003", "0003:000032ED:00003200");
    // A USB node next to them still has its port.
    AddNode("hidraw3", "0003:000032ED:00003200", "0100", {}, "1-1.2", "OK\n");

    CHidrawBackend backend(m_root.string(), (m_root / "dev").string());
    std::vector<HidNodeInfo> nodes;
    // Enumeration runs while the outside directory still exists. That directory is removed before
    // the asserts, so a failing assert cannot leave it behind.
    const bool enumerated = backend.Enumerate(nodes);
    fs::remove_all(outside);
    ASSERT_TRUE(enumerated);
    ASSERT_EQ(nodes.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(nodes[i].HasAttributes) << i;
        EXPECT_EQ(nodes[i].Port, "") << i;
        EXPECT_EQ(nodes[i].Serial, "") << i;
        // Version 0 because `bcdDevice` is only read from a USB device directory.
        EXPECT_EQ(nodes[i].Attributes.VersionNumber, 0) << i;
    }
    EXPECT_EQ(nodes[3].Port, "1-1.2");
    EXPECT_EQ(nodes[3].Serial, "OK");
}

TEST_F(HidrawBackendTest, DescriptorComesFromSysfsWhenTheIoctlCannotGiveIt)
{
    // A 4096-byte descriptor is beyond HIDIOCGRDESC (and this node is a plain file).
    std::vector<uint8_t> big(4096, 0xB4);
    // 4096 bytes of 0xB4. The node file cannot answer the ioctl, so the descriptor must come whole
    // from the sysfs `report_descriptor` file.
    AddNode("hidraw1", "0003:000032ED:00003200", "0100", big);
    CHidrawBackend backend(m_root.string(), (m_root / "dev").string());
    HidOpenError error;
    auto connection = backend.Open((m_root / "dev/hidraw1").string(), error);
    ASSERT_TRUE(connection);
    std::vector<uint8_t> descriptor;
    ASSERT_TRUE(connection->GetReportDescriptor(descriptor));
    EXPECT_EQ(descriptor, big);
}

TEST_F(HidrawBackendTest, MissingClassDirectoryMeansNoDevices)
{
    // A class directory that does not exist is not an error. Enumeration succeeds with an empty
    // list.
    CHidrawBackend backend((m_root / "nothing").string(), (m_root / "dev").string());
    std::vector<HidNodeInfo> nodes;
    EXPECT_TRUE(backend.Enumerate(nodes));
    EXPECT_TRUE(nodes.empty());
}

TEST_F(HidrawBackendTest, RequestNumbersCarryTheLength)
{
    // The request number depends on the length: 64 and 0x3FFF give different values with the same
    // low 16 bits. The output request differs in those low bits.
    EXPECT_EQ(CHidrawBackend::InputRequest(64), 0xC040480Aul);
    EXPECT_EQ(CHidrawBackend::InputRequest(0x3FFF), 0xFFFF480Aul);
    EXPECT_EQ(CHidrawBackend::OutputRequest(4100), 0xD004480Bul);
}

TEST_F(HidrawBackendTest, LengthsTheIoctlCannotCarryAreRefusedUntouched)
{
    AddNode("hidraw0", "0003:000032ED:00003200", "0100", {});
    CHidrawBackend backend(m_root.string(), (m_root / "dev").string());
    HidOpenError error;
    auto connection = backend.Open((m_root / "dev/hidraw0").string(), error);
    ASSERT_TRUE(connection);
    HidAttributes attributes;
    EXPECT_FALSE(connection->GetAttributes(attributes));   // not a hidraw node
    std::vector<uint8_t> descriptor;
    EXPECT_FALSE(connection->GetReportDescriptor(descriptor));   // nor one in sysfs (empty)

    // Byte 0 holds report ID 3 and the rest is filled with 0x5A, so any write by a refused request
    // would show.
    std::vector<uint8_t> buffer(0x5000, 0x5A);
    buffer[0] = 3;
    struct Case { uint32_t length; uint32_t bufferSize; };
    // 0x4000 and 0xFFFF are beyond what the request number can carry, 0x0C40 is one byte more than
    // the buffer, and 0 is no length at all. Each is refused with EMSGSIZE before reaching the
    // node.
    for (const Case c : {Case{0x4000, 0x5000}, Case{0xFFFF, 0x5000}, Case{0x0C40, 0x0C3F}, Case{0, 64}}) {
        // Preset to 7 so the check proves `received` is reset to 0.
        uint32_t received = 7;
        int requestError = 0;
        EXPECT_FALSE(connection->GetInputReport(buffer.data(), c.length, c.bufferSize, received,
                                                requestError)) << c.length;
        EXPECT_EQ(received, 0u);
        EXPECT_EQ(requestError, EMSGSIZE);
        EXPECT_EQ(buffer[0], 3);
        EXPECT_EQ(buffer[1], 0x5A);
    }
    int requestError = 0;
    // 0x4000 is also refused for output with EMSGSIZE.
    EXPECT_FALSE(connection->SetOutputReport(buffer.data(), 0x4000, requestError));
    EXPECT_EQ(requestError, EMSGSIZE);

    // Opening a node file that does not exist fails with `NotFound`.
    EXPECT_FALSE(backend.Open((m_root / "dev/hidraw9").string(), error));
    EXPECT_EQ(error, HidOpenError::NotFound);
}

} // namespace
