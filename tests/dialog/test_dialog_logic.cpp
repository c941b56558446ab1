// The dialog's logic without a toolkit: a host that keeps each control's state
// in a table, against the simulated device. What a host must carry out is all
// here; the Qt dialog's own tests check the same flows through its widgets.
#include "DialogControlIds.h"
#include "Diagnostics.h"
#include "HexEditRules.h"
#include "HidBackendStack.h"
#include "HidSimBackend.h"
#include "MainDialogLogic.h"
#include "SimDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One message box the logic asked for. Owned records the owner flag the host was given, which the
// tests check to tell boxes with an owner from those without.
struct Box
{
    std::string Text;
    std::string Caption;
    MessageIcon Icon;
    bool Owned;
};

// The state of one control. The defaults are enabled, unchecked, with no selection (-1) and zero
// limits.
struct Control
{
    std::string Text;
    bool Enabled = true;
    bool Checked = false;
    std::vector<std::string> Items;
    int Selection = -1;
    int Limit = 0;
    int Maximum = 0;
    int Position = 0;
};

// Controls are std::map entries created on first access by id, so a control the logic never
// touched reads as the defaults. Actions a real host would carry out (About, closing, ending,
// scheduling) are counted or recorded instead.
class CTableHost : public CDialogHost
{
public:
    std::string GetText(int id) override { return m_controls[id].Text; }
    void SetText(int id, const std::string& text) override { m_controls[id].Text = text; }
    bool IsEnabled(int id) override { return m_controls[id].Enabled; }
    void Enable(int id, bool enable) override { m_controls[id].Enabled = enable; }
    bool IsChecked(int id) override { return m_controls[id].Checked; }
    void SetCheck(int id, bool checked) override { m_controls[id].Checked = checked; }
    void SetComboItems(int id, const char* const* items, int count) override
    {
        // Copies count C strings into std::string items.
        m_controls[id].Items.assign(items, items + count);
    }
    void SetComboSelection(int id, int index) override { m_controls[id].Selection = index; }
    int GetComboSelection(int id) override { return m_controls[id].Selection; }
    void SetHexValue(int id, uint32_t value, bool hexadecimal, uint8_t widthCode) override
    {
        const std::u16string text = HexEditFormatValue(value, hexadecimal, widthCode);
        // Uses the same formatting rules as the real edit controls. Each UTF-16 unit is narrowed
        // to a char, which leaves hex digits and prefixes unchanged.
        m_controls[id].Text.assign(text.begin(), text.end());
    }
    void SetLimitText(int id, int limit) override { m_controls[id].Limit = limit; }
    void SetToolTip(int, const std::string&) override {}
    void SetProgressRange(int id, int maximum) override { m_controls[id].Maximum = maximum; }
    void SetProgressPos(int id, int position) override { m_controls[id].Position = position; }
    void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon, bool owned,
                        const std::string&) override
    {
        Boxes.push_back({text, caption, icon, owned});
    }
    bool ChooseOpenFile(ChosenFile& file) override { return Choose(file); }
    bool ChooseSaveFile(ChosenFile& file) override { return Choose(file); }
    void ShowAbout() override { ++AboutShown; }
    // Stored starts at 1; a test sets it to 0 before Logic() to have "Other Area" read at start.
    uint8_t ReadIsAccessAll() override { return Stored; }
    bool WriteIsAccessAll(uint8_t value) override
    {
        Stored = value;
        ++Writes;
        return true;
    }
    // Only counted; the fixture's RunPosted later runs the logic once per count, standing in for
    // the host's event loop.
    void ScheduleRunPosted() override { ++Scheduled; }
    void EndDialog(bool ok) override { Ended = ok ? 1 : 2; }
    void RequestClose() override { ++CloseRequests; }

    Control& operator[](int id) { return m_controls[id]; }

    std::vector<Box> Boxes;
    std::string NextFile;   // what the next file dialog answers ("": cancel)
    // Atomic because the logic's worker may schedule runs while the test thread reads the count.
    std::atomic<int> Scheduled{0};
    int AboutShown = 0;
    uint8_t Stored = 1;
    int Writes = 0;
    int Ended = 0;   // 1 OK, 2 Cancel
    int CloseRequests = 0;

private:
    // Both file names become NextFile; an empty NextFile acts as a cancelled dialog.
    bool Choose(ChosenFile& file)
    {
        file.FileName = file.ShownPath = NextFile;
        return !NextFile.empty();
    }
    std::map<int, Control> m_controls;
};

class DialogLogicTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The simulated backend is the only hidraw backend, and the stack is built for the Hidraw
        // transport.
        m_backend = std::make_unique<CHidSimBackend>();
        HidBackendOptions options;
        options.Hidraw = m_backend.get();
        options.Transport = HidTransport::Hidraw;
        std::string error;
        ASSERT_TRUE(m_backends.Build(options, error)) << error;
    }

    CSimDevice& InstallDevice()
    {
        std::string error;
        // shared_ptr because the backend keeps the device as a node while the test keeps driving
        // it.
        m_device = std::shared_ptr<CSimDevice>(CSimDevice::Create(SimDeviceOptions(), error));
        EXPECT_TRUE(m_device) << error;
        m_backend->AddNode(m_device);
        return *m_device;
    }

    CMainDialogLogic& Logic()
    {
        // Built lazily, so a test can set host state and install a device before OnInitDialog
        // reads them.
        if (!m_logic) {
            m_logic = std::make_unique<CMainDialogLogic>(m_host, m_backends);
            m_logic->OnInitDialog();
        }
        return *m_logic;
    }

    // Runs what was posted to the dialog's thread, as the host's event loop does.
    void RunPosted()
    {
        // m_ran counts the runs already done, so each scheduled run happens exactly once, even if
        // more were scheduled while running.
        while (m_ran < m_host.Scheduled.load()) {
            ++m_ran;
            m_logic->RunPosted();
        }
    }
    bool WaitForWorker()
    {
        // Polls every millisecond for up to 30 s and runs posted work each time, so the worker's
        // events reach the logic. The wait is done once the worker has ended and the programmer is
        // no longer busy.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            RunPosted();
            if (!m_logic->IsWorkerRunning() && !m_logic->Programmer().IsBusy())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    CDiagnosticsCapture m_diagnostics;
    CTableHost m_host;
    // Members are destroyed in reverse order: m_logic goes before the host and the stack it uses,
    // and the stack goes before the backend it points to.
    std::unique_ptr<CHidSimBackend> m_backend;
    CHidBackendStack m_backends;
    std::shared_ptr<CSimDevice> m_device;
    std::unique_ptr<CMainDialogLogic> m_logic;
    int m_ran = 0;
};

TEST_F(DialogLogicTest, StartOpenDeviceAndRegisterRoundTrip)
{
    CSimDevice& device = InstallDevice();
    // 0 stored means the Other Area radio is checked at start, as the checks below confirm.
    m_host.Stored = 0;   // "Other Area" was stored
    CMainDialogLogic& logic = Logic();
    EXPECT_EQ(m_host[IDC_VID].Text, "32ED");
    EXPECT_EQ(m_host[IDC_PID].Text, "3200");
    EXPECT_EQ(m_host[IDC_VID].Limit, 4);
    for (int id : {IDC_BURN_BROWSE, IDC_DUMP_BROWSE, IDC_BURN, IDC_DUMP, IDC_GET_FW_VER, IDC_GET_HDMI_INFO})
        EXPECT_FALSE(m_host[id].Enabled) << id;
    EXPECT_TRUE(m_host[IDC_OTHER_AREA].Checked);
    EXPECT_TRUE(m_host[IDC_FIRMWARE].Checked);
    EXPECT_TRUE(m_host[IDC_PRIVATE_DATA].Enabled);
    EXPECT_TRUE(logic.CurrentBurnAreaChoice().OtherArea);

    logic.OnOpenDevice();
    EXPECT_TRUE(m_host.Boxes.empty());
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(m_host[IDC_DEVICE_INFO].Text.rfind("Device #0: VID: 0x32ED  PID: 0x3200", 0), 0u)
        << m_host[IDC_DEVICE_INFO].Text;
    EXPECT_FALSE(m_host[IDC_OPEN_DEVICE].Enabled);
    EXPECT_TRUE(m_host[IDC_MODE_REGISTER].Checked);
    EXPECT_EQ(m_host[IDC_GPIO_NUMBER].Items.size(), 4u);
    EXPECT_EQ(m_host[IDC_GPIO_DIRECTION].Selection, 0);
    EXPECT_EQ(m_host[IDC_REG_ADDR].Text, "03FF0000");
    EXPECT_EQ(m_host[IDC_IIC_DATA].Text, "0F00");
    EXPECT_EQ(m_host[IDC_STATUS].Text, "Status: Wait");

    // Write the register value shown, read it back in lower case.
    m_host[IDC_REG_VALUE].Text = "0xAB";
    logic.OnWrite();
    EXPECT_EQ(device.Register(0x03FF0000), 0xABu);
    // Cleared, so the text after OnRead must have come from the device.
    m_host[IDC_REG_VALUE].Text.clear();
    logic.OnRead();
    EXPECT_EQ(m_host[IDC_REG_VALUE].Text, "000000ab");

    // Set GPIO outside GPIO mode is refused with its box.
    logic.OnSetGpio();
    ASSERT_EQ(m_host.Boxes.size(), 1u);
    EXPECT_EQ(m_host.Boxes[0].Text, "Please select GPIO mode !");
    EXPECT_TRUE(m_host.Boxes[0].Owned);

    // OK stores the Burn Area radio and ends the dialog.
    m_host[IDC_OTHER_AREA].Checked = false;
    m_host[IDC_ENTIRE_FLASH].Checked = true;
    logic.OnOK();
    EXPECT_EQ(m_host.Ended, 1);
    EXPECT_EQ(m_host.Stored, 1);
    EXPECT_FALSE(logic.Session().IsDeviceOpened());
}

TEST_F(DialogLogicTest, NoDeviceSaysSoOnceThenClosesWithoutStoring)
{
    CMainDialogLogic& logic = Logic();
    // A Write before Open Device and the failed Open each show the same not-found box. The close
    // request arrives only through posted work, once the box is dismissed.
    logic.OnWrite();   // before Open Device
    logic.OnOpenDevice();
    ASSERT_EQ(m_host.Boxes.size(), 2u);
    for (const Box& box : m_host.Boxes) {
        EXPECT_EQ(box.Text, "HID Device no found !");
        EXPECT_EQ(box.Caption, "Error");
        EXPECT_EQ(box.Icon, MessageIcon::Error);
    }
    EXPECT_EQ(m_host.CloseRequests, 0);   // only once the box is dismissed
    RunPosted();
    EXPECT_EQ(m_host.CloseRequests, 1);
    logic.OnCancel();
    EXPECT_EQ(m_host.Ended, 2);
    EXPECT_EQ(m_host.Writes, 0);
}

// A dump on its worker: the events come back through the host's "run this on
// the dialog's thread", the buttons are held while it runs and the completion
// box has no owner.
TEST_F(DialogLogicTest, DumpRunsOnItsWorkerAndReportsThroughTheHost)
{
    InstallDevice();
    CMainDialogLogic& logic = Logic();
    logic.OnOpenDevice();
    // Get ID must read the flash size first; a dump covers exactly that many bytes.
    logic.OnGetId();
    ASSERT_NE(logic.Programmer().m_nFlashSize, 0u);

    char path[] = "/tmp/dialog-logic-dumpXXXXXX";
    // mkstemp creates the file, which is then closed so the dump can write to it by name.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    m_host.NextFile = path;
    logic.OnBrowseDumpFile();
    EXPECT_EQ(m_host[IDC_DUMP_FILE].Text, path);
    EXPECT_TRUE(m_host[IDC_DUMP].Enabled);

    logic.OnDump();
    EXPECT_TRUE(logic.IsWorkerRunning());
    EXPECT_FALSE(m_host[IDC_GET_ID].Enabled);
    ASSERT_TRUE(WaitForWorker());

    ASSERT_EQ(m_host.Boxes.size(), 1u);
    EXPECT_EQ(m_host.Boxes[0].Text, "Dump firmware has finished!");
    EXPECT_EQ(m_host.Boxes[0].Icon, MessageIcon::Information);
    EXPECT_FALSE(m_host.Boxes[0].Owned);
    EXPECT_TRUE(m_host[IDC_GET_ID].Enabled);
    EXPECT_FALSE(m_host[IDC_DUMP].Enabled);
    EXPECT_EQ(m_host[IDC_STATUS].Text, "Status: Wait");
    EXPECT_EQ(m_host[IDC_PROGRESS].Position, m_host[IDC_PROGRESS].Maximum);
    EXPECT_EQ(m_host[IDC_CURRENT].Text, m_host[IDC_TOTAL].Text);

    FILE* file = std::fopen(path, "rb");
    ASSERT_TRUE(file);
    std::fseek(file, 0, SEEK_END);
    // The dumped file must be exactly as long as the flash.
    EXPECT_EQ(static_cast<uint32_t>(std::ftell(file)), logic.Programmer().m_nFlashSize);
    std::fclose(file);
    std::remove(path);
}

TEST_F(DialogLogicTest, AboutOpensForEverySystemCommandOfItsBlock)
{
    CMainDialogLogic& logic = Logic();
    // Two of the four ids open About: 0x0010 and 0x001F lie in its block, while 0x0020 and 0xF060
    // do not.
    for (unsigned id : {0x0010u, 0x001Fu, 0x0020u, 0xF060u})
        logic.OnSysCommand(id);
    EXPECT_EQ(m_host.AboutShown, 2);
}

} // namespace
