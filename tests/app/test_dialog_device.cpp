// Open Device, the peripheral panel, the information buttons and Get ID,
// against the simulated device.
#include "AppTestSupport.h"

#include "HexEdit.h"

#include <QComboBox>
#include <QRadioButton>

#include <array>

namespace {

using DeviceTest = AppTest;

// The Output reports of slot `reportId - 1` the device received.
std::vector<SimLogEntry> OutputReports(const CSimDevice& device, uint8_t reportId)
{
    // Refused entries are left out, so only reports the device accepted are returned.
    std::vector<SimLogEntry> reports;
    for (const SimLogEntry& entry : device.Log()) {
        if (entry.IsOutput && entry.ReportId == reportId && !entry.Refused)
            reports.push_back(entry);
    }
    return reports;
}

// With a serial number (or a port) chosen, Open Device skips the devices that
// do not carry it; a choice no device meets finds none.
TEST_F(DeviceTest, OpenDeviceTakesTheChosenSerialOrPort)
{
    // Two devices that differ only in port and serial. The second is added later as the fifth
    // node, so it shows as "Device #4".
    SimDeviceOptions first;
    first.Port = "1-1.1";
    first.Serial = "A-1";
    InstallDevice(first);
    SimDeviceOptions second = first;
    second.Port = "1-1.2";
    second.Serial = "B-2";
    std::string error;
    m_backend->AddNode(std::shared_ptr<CSimDevice>(CSimDevice::Create(second, error)));
    // A serial alone picks the second device and a port alone the first; a port with the other
    // device's serial matches neither, so both must agree when both are set.
    const struct
    {
        const char* Port;
        const char* Serial;
        const char* Line;   // the device line Open Device shows ("" : none found)
    } cases[] = {
        {"", "B-2", "Device #4: "},
        {"1-1.1", "", "Device #3: "},
        {"1-1.2", "A-1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Serial);
        // A fresh dialog each round on the same backend, so no device stays open from the case
        // before.
        m_dialog.reset();
        ASSERT_TRUE(Dialog().SetSelection(c.Port, c.Serial));
        m_dialog->OnOpenDevice();
        if (*c.Line)
            EXPECT_TRUE(Text(1001).startsWith(c.Line)) << Text(1001).toStdString();
        else
            EXPECT_FALSE(m_dialog->Session().IsDeviceOpened());
        // The failing case leaves a message box, which is cleared so each round starts empty.
        m_services.Messages.clear();
    }
}

TEST_F(DeviceTest, OpenDeviceShowsTheFourthInterfaceAndSetsThePanelUp)
{
    InstallDevice();
    OpenedDialog();
    const HidDevice& device = m_dialog->Session().Device();
    // VID and PID are fixed, while usage page and usage come from the opened device's
    // capabilities.
    EXPECT_EQ(Text(1001), QString::asprintf("Device #3: VID: 0x32ED  PID: 0x3200  UsagePage: 0x%X  Usage: 0x%X",
                                            device.Caps.UsagePage, device.Caps.Usage));
    // Open Device logs the ids it searched for exactly once.
    EXPECT_EQ(m_diagnostics.Count("Open Device Info--VID/PID (0x32ed~0x3200) \n"), 1u);
    EXPECT_TRUE(m_dialog->Session().CanRunCommands());

    // After opening, the first mode button is checked and the lists hold GPIO_0..GPIO_3 and INPUT,
    // OUTPUT, with the first items selected.
    EXPECT_TRUE(Ctl<QRadioButton>(1044)->isChecked());
    auto* number = Ctl<QComboBox>(1048);
    auto* direction = Ctl<QComboBox>(1049);
    ASSERT_EQ(number->count(), 4);
    EXPECT_EQ(number->itemText(3), "GPIO_3");
    EXPECT_EQ(number->currentText(), "GPIO_0");
    ASSERT_EQ(direction->count(), 2);
    EXPECT_EQ(direction->currentText(), "INPUT");
    EXPECT_EQ(direction->itemText(1), "OUTPUT");

    // Each field's default text, with the number of characters typing may enter.
    const struct
    {
        int Id;
        const char* Text;
        int Limit;
    } fields[] = {{1050, "00", 2}, {1022, "90", 2}, {1023, "00", 2},
                  {1024, "0F00", 4}, {1004, "03FF0000", 8}, {1005, "F6000000", 8}};
    for (const auto& f : fields) {
        EXPECT_EQ(Text(f.Id), f.Text) << f.Id;
        EXPECT_EQ(Ctl<CHexEdit>(f.Id)->GetLimitText(), f.Limit) << f.Id;
    }
    EXPECT_EQ(Text(1011), "0");
    EXPECT_EQ(Text(1012), "0");
    EXPECT_EQ(Text(1010), "Status: Wait");
    // These commands are enabled once a device is open; the two ids after them stay disabled.
    for (int id : {1008, 1015, 1042, 1043, 1003, 1006, 1051, 1014})
        EXPECT_TRUE(Enabled(id)) << id;
    for (int id : {1016, 1017})
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_TRUE(m_services.Messages.empty());
}

// The character limits hold for typing only: Convert writes the whole number.
TEST_F(DeviceTest, ConvertIsNotCutToTheFieldsLimit)
{
    InstallDevice();
    OpenedDialog();
    // "FFFFFFFF" converts to 4294967295, ten characters in a field that takes eight by typing;
    // 0x3200 is 12800 and 0xFFFF is 65535.
    const struct
    {
        int Id;
        const char* Text;
        const char* Converted;
    } cases[] = {{1004, "FFFFFFFF", "4294967295"}, {1026, "3200", "12800"}, {1025, "FFFF", "65535"}};
    for (const auto& c : cases) {
        SetText(c.Id, c.Text);
        Ctl<CHexEdit>(c.Id)->OnCommand(CHexEdit::WM_HEXEDIT_CONVERT);
        EXPECT_EQ(Text(c.Id).toStdString(), c.Converted) << c.Id;
    }
}

TEST_F(DeviceTest, IdsAreReadWithTheRulesOfAnUnsignedHexNumber)
{
    // " 32ed" skips the blank and reads 0x32ED, "0x3" reads 3 and is logged as 0x0003, an empty
    // VID reads 0, and "32g0" stops at the g and reads 0x32.
    const struct
    {
        const char* Vid;
        const char* Pid;
        const char* Line;
    } cases[] = {
        {" 32ed", "3200", "(0x32ed~0x3200)"},
        {"0x3", "3200", "(0x0003~0x3200)"},
        {"", "32g0", "(0x0000~0x0032)"},
    };
    // Without a device every search fails, so only the logged ids are checked.
    InstallOthers();   // no device: every search fails and the dialog closes
    for (const auto& c : cases) {
        // A fresh dialog each round, since a failed search closes the one before.
        m_dialog.reset();
        Dialog();
        SetText(1025, c.Vid);
        SetText(1026, c.Pid);
        // Cleared so the count sees only this round's line.
        m_diagnostics.Clear();
        m_dialog->OnOpenDevice();
        EXPECT_EQ(m_diagnostics.Count(std::string("Open Device Info--VID/PID ") + c.Line + " \n"), 1u) << c.Vid;
    }
}

TEST_F(DeviceTest, NoDeviceSaysSoOnceAndClosesTheTool)
{
    InstallOthers();
    Cred_ode_velmorDlg& dlg = Dialog();
    Click(1027);
    // Exactly one box, owned by the dialog, with the error icon.
    ASSERT_EQ(m_services.Messages.size(), 1u);
    EXPECT_EQ(m_services.Messages[0].Text, "HID Device no found !");
    EXPECT_EQ(m_services.Messages[0].Caption, "Error");
    EXPECT_EQ(m_services.Messages[0].Icon, MessageIcon::Error);
    EXPECT_TRUE(m_services.Messages[0].Owned);
    // The dialog then closes by itself, and WaitUntil gives it time to do so.
    ASSERT_TRUE(WaitUntil([&dlg]() { return !dlg.isVisible(); }));
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(m_services.Messages.size(), 1u);
    // Closing through Cancel stores no settings, so the key stays absent.
    EXPECT_FALSE(StoredIsAccessAll().isValid());   // closed through Cancel
}

TEST_F(DeviceTest, ADeviceWithoutAccessRightsIsExplained)
{
    InstallDevice();
    // Opening the node is denied, so the search finds nothing and the box details explain why.
    m_backend->DenyOpen(3);
    Dialog();
    Click(1027);
    ASSERT_EQ(m_services.Messages.size(), 1u);
    EXPECT_EQ(m_services.Messages[0].Text, "HID Device no found !");
    // The details carry the system's permission error and name the rules file.
    EXPECT_TRUE(m_services.Messages[0].Details.contains("Permission denied"));
    EXPECT_TRUE(m_services.Messages[0].Details.contains("70-pellaro.rules"));
}

TEST_F(DeviceTest, ADeviceWithTwoOutputReportsIsShownButRefusesCommands)
{
    SimDeviceOptions options;
    // With these report counts the device is found and shown, but flash and buffer setup fails, as
    // the logged line shows.
    options.OutputReportCounts = {4099, 15};
    InstallDevice(options);
    Dialog();
    Click(1027);
    EXPECT_TRUE(m_diagnostics.Contains("Error initializing flash and RW buffer\n"));
    EXPECT_TRUE(Text(1001).startsWith("Device #3: VID: 0x32ED  PID: 0x3200"));
    // The open button stays enabled, and opening shows no box.
    EXPECT_TRUE(Enabled(1027));
    EXPECT_TRUE(m_services.Messages.empty());

    // Each command is refused with a reason, and nothing reaches the device.
    m_device->ClearLog();
    for (int id : {1003, 1006, 1014, 1042, 1043}) {
        m_services.Messages.clear();
        Click(id);
        ASSERT_EQ(m_services.Messages.size(), 1u) << id;
        // Each refusal gives its reason, and the empty log shows that nothing was sent.
        EXPECT_TRUE(m_services.Messages[0].Text.contains("cannot carry")) << id;
    }
    EXPECT_TRUE(m_device->Log().empty());

    // Opening again takes the device anew without doubling the lists.
    Click(1027);
    // The lists hold four and two items after a second open, not eight and four.
    EXPECT_EQ(Ctl<QComboBox>(1048)->count(), 4);
    EXPECT_EQ(Ctl<QComboBox>(1049)->count(), 2);
    EXPECT_TRUE(Text(1001).startsWith("Device #3"));
}

TEST_F(DeviceTest, EveryDeviceCommandNeedsAnOpenedDevice)
{
    InstallDevice();
    Dialog();
    // Every command button gives the not-found message while no device is open.
    for (int id : {1003, 1006, 1051, 1014}) {
        m_services.Messages.clear();
        Click(id);
        ASSERT_EQ(m_services.Messages.size(), 1u) << id;
        EXPECT_EQ(m_services.Messages[0].Text, "HID Device no found !") << id;
    }
    // The chip fields stay empty, and the empty log shows that nothing reached the device.
    for (int id : {1018, 1019, 1020, 1021, 1028, 1029, 1030, 1031})
        EXPECT_EQ(Text(id), "") << id;
    EXPECT_TRUE(m_device->Log().empty());
}

TEST_F(DeviceTest, RegisterWriteAndRead)
{
    CSimDevice& device = InstallDevice();
    OpenedDialog();
    // Write with the default fields stores F6000000 at 0x03FF0000.
    Click(1003);
    EXPECT_EQ(device.Register(0x03FF0000), 0xF6000000u);

    device.SetRegister(0x120, 0xAB);
    // "0x120" is read despite its prefix, and the value read is shown as eight lower-case digits.
    SetText(1004, "0x120");
    Click(1006);
    EXPECT_EQ(Text(1005), "000000ab");
    EXPECT_TRUE(m_services.Messages.empty());
}

TEST_F(DeviceTest, IicWriteWithTheDefaultsAndRead)
{
    CSimDevice& device = InstallDevice();
    OpenedDialog();
    // Switches modes, then sets field 1023 to FF so that a later "00" proves the device's result
    // code was written back.
    Click(1045);
    SetText(1023, "FF");
    device.ClearLog();
    Click(1003);
    // Report ID 3 carries the write. The defaults give address 0x90, a count of two, then 0x0F and
    // 0x00 from "0F00".
    const std::vector<SimLogEntry> writes = OutputReports(device, 3);
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_GE(writes[0].Bytes.size(), 7u);
    EXPECT_EQ(writes[0].Bytes[3], 0x90);   // device address
    EXPECT_EQ(writes[0].Bytes[4], 2);      // byte count
    EXPECT_EQ(writes[0].Bytes[5], 0x0F);   // high byte first
    EXPECT_EQ(writes[0].Bytes[6], 0x00);
    EXPECT_EQ(Text(1023), "00");

    // Read sends the low byte of the data field as the register.
    device.SetIicByte(0x00, 0x5A);
    SetText(1023, "FF");
    Click(1006);
    EXPECT_EQ(Text(1024), "5a");
    EXPECT_EQ(Text(1023), "00");

    // A peripheral that is not there answers result code 1.
    SetText(1022, "42");
    Click(1003);
    EXPECT_EQ(Text(1023), "01");
    EXPECT_TRUE(m_services.Messages.empty());
}

TEST_F(DeviceTest, GpioSetWriteAndRead)
{
    CSimDevice& device = InstallDevice();
    OpenedDialog();
    // Set with no mode chosen only asks for one.
    Click(1051);
    ASSERT_EQ(m_services.Messages.size(), 1u);
    EXPECT_EQ(m_services.Messages[0].Text, "Please select GPIO mode !");
    m_services.Messages.clear();

    // Pin 2 set as output; Write puts level 1 on it, and Read shows it back as 01.
    Click(1046);
    Ctl<QComboBox>(1048)->setCurrentIndex(2);
    Ctl<QComboBox>(1049)->setCurrentIndex(1);
    Click(1051);
    EXPECT_EQ(device.Gpio(2).Direction, 1);
    SetText(1050, "1");
    Click(1003);
    EXPECT_EQ(device.Gpio(2).OutputLevel, 1);
    SetText(1050, "00");
    Click(1006);
    EXPECT_EQ(Text(1050), "01");

    // Text typed over the selection keeps the pin last taken.
    device.SetGpioExternalLevel(0, 1);
    // GPIO_9 is not a list item, so Read still uses pin 2.
    Ctl<QComboBox>(1048)->setEditText("GPIO_9");
    Click(1006);
    EXPECT_EQ(m_dialog->m_nGpioPin, 2);
    // Choosing pin 0 again reads its outside level 1.
    Ctl<QComboBox>(1048)->setCurrentIndex(0);
    Click(1006);
    EXPECT_EQ(Text(1050), "01");
    EXPECT_EQ(m_dialog->m_nGpioPin, 0);
    EXPECT_TRUE(m_services.Messages.empty());
}

TEST_F(DeviceTest, FirmwareVersionAndHdmiInformation)
{
    CSimDevice& device = InstallDevice();
    std::array<uint8_t, kSimHdmiInfoBytes> hdmi{};
    // Bytes counting up from 0xA0 make each position recognisable.
    for (size_t i = 0; i < hdmi.size(); ++i)
        hdmi[i] = static_cast<uint8_t>(0xA0 + i);
    device.SetHdmiInfo(hdmi);
    OpenedDialog();
    Click(1042);
    EXPECT_EQ(Text(1041), "01.02.ff.34");
    Click(1043);
    const QString text = Text(1052);
    // 24 bytes at two digits each with 23 spaces between them: 48 + 23 = 71, from "a0" to "b7".
    EXPECT_EQ(text.size(), 71);
    EXPECT_TRUE(text.startsWith("a0 a1 a2 "));
    EXPECT_TRUE(text.endsWith(" b6 b7"));
    // The hidden handler is called directly; it fetches but shows no box.
    m_dialog->OnTest();   // the hidden button: fetches, shows nothing
    EXPECT_TRUE(m_services.Messages.empty());
}

TEST_F(DeviceTest, GetIdFillsTheFlashInformation)
{
    const struct
    {
        uint32_t Row;
        std::array<const char*, 8> Texts;
    } cases[] = {
        {42, {"WIN__W25Q64BV", "256 bytes", "65536 bytes", "128", "42", "256", "1", "8192 KB"}},
        {32, {"GD_GD25Q128C", "256 bytes", "4096 bytes", "256", "32", "16", "16", "16384 KB"}},
    };
    for (const auto& c : cases) {
        // Each chip row gets a fresh dialog and device, because InstallDevice refuses to run while
        // a dialog exists.
        m_dialog.reset();
        SimDeviceOptions options;
        options.ChipRow = c.Row;
        InstallDevice(options);
        OpenedDialog();
        // Get ID fills the eight chip fields; for row 42, 128 × 65536 bytes gives the 8192 KB
        // shown.
        Click(1014);
        const int ids[] = {1018, 1019, 1020, 1021, 1028, 1029, 1030, 1031};
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(Text(ids[i]), c.Texts[i]) << ids[i];
        EXPECT_EQ(m_dialog->Programmer().m_nFlashSize, SimChipSize(c.Row));
    }
    EXPECT_TRUE(m_services.Messages.empty());
}

TEST_F(DeviceTest, AVanishedDeviceGetsAClearAnswerAndFieldsKeepTheirText)
{
    CSimDevice& device = InstallDevice();
    OpenedDialog();
    Click(1042);
    Click(1043);
    const QString version = Text(1041);
    const QString hdmi = Text(1052);
    // The device vanishes after the version and HDMI fields were filled.
    device.SetPresent(false);
    for (int id : {1006, 1003, 1042, 1043, 1014}) {
        m_services.Messages.clear();
        Click(id);
        // Each command gives one box that names the report and says how to recover.
        ASSERT_EQ(m_services.Messages.size(), 1u) << id;
        // The reason, in the sentence the command line uses too.
        EXPECT_TRUE(m_services.Messages[0].Text.startsWith("The device was unplugged during REPORT_"))
            << id << m_services.Messages[0].Text.toStdString();
        EXPECT_TRUE(m_services.Messages[0].Text.endsWith("Plug it in again and press Open Device."));
    }
    // Failed commands leave fields as they were: the register data field keeps its default, and no
    // chip was ever identified.
    EXPECT_EQ(Text(1041), version);
    EXPECT_EQ(Text(1052), hdmi);
    EXPECT_EQ(Text(1005), "F6000000");
    EXPECT_EQ(Text(1018), "");   // no chip identified
}

} // namespace
