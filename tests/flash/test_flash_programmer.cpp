// Get ID, burn, dump and verify against the simulated device, checked on the
// device's own request log and flash.
#include "DeviceSession.h"
#include "Diagnostics.h"
#include "FlashProgrammer.h"
#include "FlashTestSupport.h"
#include "HidSimBackend.h"
#include "SimDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sys/resource.h>

namespace {

using flashtest::CScratchDir;
using flashtest::Message;

// kAreasDone follows the list of updated area lines ("- Firmware Area\n" and so on) in the final
// Info box; kEntireDone is used alone.
const char kEntireDone[] = "The entire flash has updated, please replug-in device!";
const char kAreasDone[] = "\n has updated, please replug-in device!";

// Answers the Burn Area choice, records the boxes and status texts the dialog
// would show for the worker's events, and can hold the worker at a chosen
// status or count text until the test lets it go on.
class CTestFrontEnd : public flashtest::CMessageRecorder
{
public:
    // Mirrors what the dialog shows. The start of a transfer resets the count to "0" and shows the
    // phase status, progress shows the bytes done so far, and completion or job end shows the wait
    // status. Job end also records whether the finished job was a burn. Other event kinds go to
    // the recorder base class, which keeps the message boxes.
    void OnFlashJobEvent(const FlashJobEvent& event) override
    {
        switch (event.Kind) {
        case FlashJobEventKind::TransferBegun:
            SetCurrentText("0");
            SetStatusText(TransferStatusText(event.Phase));
            return;
        case FlashJobEventKind::TransferProgress:
            SetCurrentText(std::to_string(event.Done).c_str());
            return;
        case FlashJobEventKind::TransferComplete:
            SetStatusText(kStatusWaitText);
            return;
        case FlashJobEventKind::JobEnded:
            SetStatusText(kStatusWaitText);
            OnWorkerFinished(event.Job == FlashJob::Burn);
            return;
        default:
            CMessageRecorder::OnFlashJobEvent(event);
            return;
        }
    }
    // Packs the three ticks into bits 0 to 2 of Ticked, with firmware in bit 0, private in bit 1
    // and customized in bit 2. For example, ChooseAreas(true, false, true) gives 5. The worker
    // reads these while the test thread sets them, so they are atomics.
    BurnAreaChoice CurrentBurnAreaChoice() override
    {
        BurnAreaChoice choice;
        choice.EntireFlash = m_entire.load();
        choice.OtherArea = m_other.load();
        for (int row = 0; row < 3; ++row)
            choice.Ticked |= static_cast<uint8_t>(m_ticks[row].load() ? 1u << row : 0u);
        return choice;
    }

    void ChooseEntireFlash()
    {
        m_entire = true;
        m_other = false;
    }
    void ChooseAreas(bool firmware, bool privateData, bool customized)
    {
        m_entire = false;
        m_other = true;
        m_ticks[0] = firmware;
        m_ticks[1] = privateData;
        m_ticks[2] = customized;
    }

    // The status is recorded under the lock, and the lock is released before Gate, which takes the
    // same mutex.
    void SetStatusText(const char* text)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_statuses.push_back(text);
        }
        Gate(text);
    }
    // Count texts are only gated, not recorded, so LastStatus never returns a count.
    void SetCurrentText(const char* text) { Gate(text); }

    void OnWorkerFinished(bool burn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished.push_back(burn);
    }

    // Clears messages, statuses, ended jobs and the gate. m_held and m_released stay as they are
    // until the next HoldAt resets them.
    void Reset()
    {
        ClearMessages();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statuses.clear();
        m_finished.clear();
        m_gate.clear();
    }

    std::vector<bool> Finished() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_finished;
    }
    std::string LastStatus() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses.empty() ? std::string() : m_statuses.back();
    }

    // The worker stops at the first status or count text equal to `text`.
    void HoldAt(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gate = text;
        // Both flags are reset, so a new hold can be reached after an earlier Release.
        m_held = m_released = false;
    }
    // Blocks the test thread until the worker reaches the gate text. If that text never comes, it
    // waits forever.
    void WaitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_held; });
    }
    // Once released, the gate lets every later matching text pass until HoldAt is called again.
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

private:
    // Runs on the worker thread. It returns at once when there is no gate, after a release, or for
    // any other text. On a match it sets m_held, wakes WaitUntilHeld, and sleeps on the same
    // condition variable until Release.
    void Gate(const char* text)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_gate.empty() || m_released || m_gate != text)
            return;
        m_held = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_released; });
    }

    // The default choice is the entire flash, so a burn started without a choice writes the whole
    // image.
    std::atomic<bool> m_entire{true};
    std::atomic<bool> m_other{false};
    std::array<std::atomic<bool>, 3> m_ticks{};
    // Guards the status list, the ended jobs, the gate and both flags. It is mutable so the const
    // getters can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_statuses;
    std::vector<bool> m_finished;
    std::string m_gate;
    bool m_held = false;
    bool m_released = false;
};

// Reads four bytes as little-endian: 00 00 18 00 gives 0x180000.
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The flash traffic of a request log, compactly: "A<mode>@<address>+<length>"
// for an announcement, "W<n>"/"R<n>" for a run of n data reports, "flag=<b>"
// for a flag-block write (its byte 0), and "in"/"out"/"refused" for anything else.
std::vector<std::string> FlashTraffic(const std::vector<SimLogEntry>& log)
{
    std::vector<std::string> out;
    // kind and run describe the current run of data reports. mode and address are kept from the
    // last kind-3 control request until the next one.
    char kind = 0;
    uint32_t run = 0;
    uint32_t mode = 0;
    uint32_t address = 0;
    auto flush = [&] {
        if (run)
            out.push_back(std::string(1, kind) + std::to_string(run));
        run = 0;
    };
    // The longest announcement, "A4294967295@0xFFFFFFFF+0xFFFFFFFF", has 33 characters, so 64
    // bytes is enough.
    char text[64];
    for (const SimLogEntry& e : log) {
        // A control request is output report 2 with at least 8 bytes, and its byte 2 selects the
        // kind.
        const bool control = e.ReportId == 2 && e.IsOutput && e.Bytes.size() >= 8;
        if (e.Refused) {
            flush();
            out.push_back("refused");
        } else if (control && e.Bytes[2] == 3) {
            flush();
            mode = e.Bytes[3];
            address = Le32(&e.Bytes[4]);
        } else if (control && e.Bytes[2] == 5) {
            flush();
            std::snprintf(text, sizeof text, "A%u@0x%X+0x%X", mode, address, Le32(&e.Bytes[3]));
            out.push_back(text);
        } else if (e.ReportId == 1 && e.IsOutput && mode == ACCESS_MODE_DIRECT) {
            flush();
            out.push_back("flag=" + std::to_string(e.Bytes.size() > 4 ? e.Bytes[4] : -1));
        } else if (e.ReportId == 1) {
            const char k = e.IsOutput ? 'W' : 'R';
            if (k != kind)
                flush();
            kind = k;
            ++run;
        } else {
            flush();
            out.push_back(e.IsOutput ? "out" : "in");
        }
    }
    // Flushes the final run, which would otherwise be lost, such as the closing "R512" of a dump.
    flush();
    return out;
}

std::string Hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// Builds the same text as FlashTraffic: the mode in decimal, and the address and length in hex
// without leading zeros.
std::string Announce(uint8_t mode, uint32_t address, uint32_t length)
{
    return "A" + std::to_string(mode) + "@" + Hex(address) + "+" + Hex(length);
}

// A flag write: the block read twice, written with its new byte 0, read back.
const std::string kFlagBlock = Announce(2, 0x70000, 0x1000);
// Each cycle announces the block four times: two reads, the write carrying the new byte, and a
// read-back. Cycle0 writes 0 and Cycle1 writes 1.
const std::vector<std::string> kFlagCycle0 = {kFlagBlock, "R1", kFlagBlock, "R1",
                                              kFlagBlock, "flag=0", kFlagBlock, "R1"};
const std::vector<std::string> kFlagCycle1 = {kFlagBlock, "R1", kFlagBlock, "R1",
                                              kFlagBlock, "flag=1", kFlagBlock, "R1"};

// Joins expected traffic pieces in order, so a whole burn reads as one list.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// An image with a firmware header (header length 0x100, boot size 0x20000)
// and version bytes 05 00 01 02.
std::vector<uint8_t> FirmwareImage(size_t length, uint32_t seed)
{
    std::vector<uint8_t> image = flashtest::RandomBytes(length, seed);
    const uint8_t fields[] = {0, 0, 1, 0, 0, 2, 0, 0};
    for (size_t i = 0; i < sizeof fields && FIRMWARE_HEADER_LENGTH_OFFSET + i < length; ++i)
        image[FIRMWARE_HEADER_LENGTH_OFFSET + i] = fields[i];
    const uint8_t version[] = {5, 0, 1, 2};
    for (size_t i = 0; i < sizeof version && FIRMWARE_VERSION_OFFSET + i < length; ++i)
        image[FIRMWARE_VERSION_OFFSET + i] = version[i];
    return image;
}

// No bounds check is made: start + length must not exceed v.size().
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t start, size_t length)
{
    return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(start),
                                v.begin() + static_cast<std::ptrdiff_t>(start + length));
}

class FlashProgrammerTest : public testing::Test
{
protected:
    // The programmer is destroyed before the session it was built on.
    void TearDown() override
    {
        m_programmer.reset();
        m_session.reset();
    }

    // Plugs in a simulated device, opens it and runs Get ID.
    void Plug(uint32_t chipRow, const std::string& flashFile = std::string(),
              uint16_t dataReportCount = 4099)
    {
        // The same order applies here: the old programmer is dropped before its session.
        m_programmer.reset();
        m_session.reset();
        SimDeviceOptions options;
        options.ChipRow = chipRow;
        options.FlashFile = flashFile;
        // Index 0 of both arrays sets the size of the data reports. The default is 4099; one
        // refusal case uses 63, which the programmer reports as 60 data bytes.
        options.OutputReportCounts[0] = dataReportCount;
        options.InputReportCounts[0] = dataReportCount;
        std::string error;
        // The backend keeps the device as a shared node. m_device is a plain pointer that stays
        // valid while the backend holds that node.
        std::shared_ptr<CSimDevice> device(CSimDevice::Create(options, error).release());
        ASSERT_TRUE(device) << error;
        m_device = device.get();
        m_backend = std::make_unique<CHidSimBackend>();
        m_backend->AddNode(device);
        m_session = std::make_unique<CDeviceSession>(*m_backend);
        uint32_t index = 0;
        ASSERT_EQ(m_session->OpenDevice(0x32ED, 0x3200, &index), OpenDeviceResult::Opened);
        m_programmer = std::make_unique<CFlashProgrammer>(*m_session, m_frontEnd);
        ASSERT_EQ(m_programmer->GetId(), GetIdResult::Identified);
        // The log is cleared after Get ID, so Traffic() shows only the job that follows.
        m_device->ClearLog();
    }

    // Loads through the programmer, so its file holds the image. Returns the version text
    // formatted from that image, which is empty for images too short to hold it.
    std::string LoadImage(const std::vector<uint8_t>& image)
    {
        const std::string path = m_dir.File("image.bin");
        flashtest::WriteBytes(path, image);
        EXPECT_TRUE(m_programmer->ChooseBurnFile(path.c_str()));
        char version[16] = "";
        const CFlashFile& file = m_programmer->File();
        FormatImageVersion(file.m_pImage.get(), file.m_nImageLength, version, sizeof version);
        return version;
    }

    // WaitForWorker blocks until the worker thread ends, so LastBurn then holds this burn's
    // outcome.
    BurnOutcome Burn()
    {
        EXPECT_EQ(m_programmer->StartBurn(), StartResult::Started);
        m_programmer->WaitForWorker();
        return m_programmer->LastBurn();
    }

    std::vector<std::string> Traffic() const { return FlashTraffic(m_device->Log()); }

    // Checks the state every finished job leaves: one job end of the expected kind, the wait
    // status, a closed file with no image, not busy, and the worker's two exit lines as the last
    // diagnostics, in order.
    void ExpectWorkerEnded(bool burn)
    {
        EXPECT_EQ(m_frontEnd.Finished(), std::vector<bool>{burn});
        EXPECT_EQ(m_frontEnd.LastStatus(), "Status: Wait");
        EXPECT_FALSE(m_programmer->File().IsOpen());
        EXPECT_EQ(m_programmer->File().m_pImage, nullptr);
        EXPECT_FALSE(m_programmer->IsBusy());
        const std::vector<std::string> lines = m_capture.Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "Call ExitThread_0.\n");
        EXPECT_EQ(lines.back(), "Call ExitThread_1.\n");
    }

    CDiagnosticsCapture m_capture;
    CScratchDir m_dir;
    CTestFrontEnd m_frontEnd;
    std::unique_ptr<CHidSimBackend> m_backend;
    CSimDevice* m_device = nullptr;
    std::unique_ptr<CDeviceSession> m_session;
    std::unique_ptr<CFlashProgrammer> m_programmer;
};

// ---------------------------------------------------------------------------
// Get ID

TEST_F(FlashProgrammerTest, GetIdShowsTheReportedRowAndKeepsItsSizes)
{
    // Row 42 is identified first; each case then changes only the reported id and runs GetId
    // again.
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    struct Case
    {
        uint16_t Reported;
        GetIdResult Result;
        FlashIdTexts Texts;
        uint32_t SectorSize;
        uint32_t FlashSize;
    };
    // Sizes follow from the texts. Row 12 has 32 blocks of 1 sector of 65536 bytes, which is
    // 2097152 bytes shown as "2048 KB". Row 32 has 256 × 16 × 4096 = 16777216 bytes. Row 38 has
    // 128 pages of 512 bytes per sector, which is 65536.
    const Case cases[] = {
        {12, GetIdResult::Identified,
         {"EON_EN25Q16", "256 bytes", "65536 bytes", "32", "12", "256", "1", "2048 KB"}, 65536, 2097152},
        {32, GetIdResult::Identified,
         {"GD_GD25Q128C", "256 bytes", "4096 bytes", "256", "32", "16", "16", "16384 KB"}, 4096, 16777216},
        {38, GetIdResult::Identified,
         {"SST_25VF016B", "512 bytes", "65536 bytes", "32", "38", "128", "1", "2048 KB"}, 65536, 2097152},
        {28, GetIdResult::Identified,
         {"MX_25L51245G", "256 bytes", "65536 bytes", "1024", "28", "256", "1", "65536 KB"}, 65536, 67108864},
        {1, GetIdResult::Identified,
         {"AMIC__A25Q032", "256 bytes", "65536 bytes", "64", "1", "256", "1", "4096 KB"}, 65536, 4194304},
        {42, GetIdResult::Identified,
         {"WIN__W25Q64BV", "256 bytes", "65536 bytes", "128", "42", "256", "1", "8192 KB"}, 65536, 8388608},
        // Rows the table does not have identify nothing.
        {256, GetIdResult::UnknownChip, {"Unknown chip (index 256)", "", "", "", "", "", "", ""}, 0, 0},
        {0xFFFF, GetIdResult::UnknownChip, {"Unknown chip (index 65535)", "", "", "", "", "", "", ""}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reported);
        m_device->SetReportedChipId(c.Reported);
        m_capture.Clear();
        const GetIdResult result = m_programmer->GetId();
        EXPECT_EQ(result, c.Result);
        const FlashIdTexts texts = FormatFlashIdTexts(result, *m_programmer);
        EXPECT_STREQ(texts.DeviceName, c.Texts.DeviceName);
        EXPECT_STREQ(texts.PageSize, c.Texts.PageSize);
        EXPECT_STREQ(texts.SectorSize, c.Texts.SectorSize);
        EXPECT_STREQ(texts.TotalBlock, c.Texts.TotalBlock);
        EXPECT_STREQ(texts.DeviceId, c.Texts.DeviceId);
        EXPECT_STREQ(texts.PagesPerSector, c.Texts.PagesPerSector);
        EXPECT_STREQ(texts.SectorsPerBlock, c.Texts.SectorsPerBlock);
        EXPECT_STREQ(texts.TotalSize, c.Texts.TotalSize);
        // An unknown row leaves the sector and flash sizes at 0, so the starts below refuse the
        // chip.
        EXPECT_EQ(m_programmer->m_nSectorSize, c.SectorSize);
        EXPECT_EQ(m_programmer->m_nFlashSize, c.FlashSize);
        EXPECT_EQ(m_programmer->FlashChipIdentified(), c.Result == GetIdResult::Identified);
        EXPECT_TRUE(m_capture.Contains("Device ID: " + std::to_string(c.Reported) + "\n"));
    }

    // After a good identification, a refused request leaves no chip identified.
    m_device->SetReportedChipId(12);
    ASSERT_EQ(m_programmer->GetId(), GetIdResult::Identified);
    // The count starts when the faults are armed, so request 1 is the Get ID request itself. Its
    // failure drops the earlier identification and clears the flash size.
    SimFaults refuseNext;
    refuseNext.FailAtRequest = 1;
    m_device->ArmFaults(refuseNext);
    EXPECT_EQ(m_programmer->GetId(), GetIdResult::RequestFailed);
    EXPECT_FALSE(m_programmer->FlashChipIdentified());
    EXPECT_EQ(m_programmer->LastFailure().Kind, FailureKind::Stalled);
    EXPECT_STREQ(m_programmer->LastFailure().Step, "REPORT_FLASH_GET_ID");
    EXPECT_EQ(m_programmer->m_nFlashSize, 0u);
    EXPECT_TRUE(m_capture.Contains("Unknown error: Couldn't execute REPORT_FLASH_GET_ID function\n"));

    // With the device closed, GetId reports NoDevice without sending a request.
    m_session->CloseDevice();
    EXPECT_EQ(m_programmer->GetId(), GetIdResult::NoDevice);
}

// ---------------------------------------------------------------------------
// Burn

TEST_F(FlashProgrammerTest, EntireFlashWritesComparesAndLeavesTheFlagBlockToTheImage)
{
    // With a flash file, the simulated chip keeps its content there, and FlushFlash writes it out.
    const std::string flashFile = m_dir.File("flash.bin");
    ASSERT_NO_FATAL_FAILURE(Plug(42, flashFile));
    // A 4 MiB image on the 8 MiB chip of row 42.
    const std::vector<uint8_t> image = FirmwareImage(4194304, 1);
    EXPECT_EQ(LoadImage(image), "02.01.00.05");
    m_frontEnd.ChooseEntireFlash();

    const BurnOutcome outcome = Burn();
    // The entire flash uses mode 1 from address 0 over the image length. It writes 4194304 / 4096
    // = 1024 reports, then announces the range again and reads it back for the compare. No flag
    // cycle is sent, because the flag block is part of the image.
    EXPECT_EQ(Traffic(), (std::vector<std::string>{Announce(1, 0, 4194304), "W1024",
                                                   Announce(1, 0, 4194304), "R1024"}));
    EXPECT_EQ(m_frontEnd.Messages(),
              (std::vector<Message>{{kEntireDone, "Info", MessageIcon::Information}}));
    EXPECT_TRUE(outcome.Succeeded());
    EXPECT_TRUE(outcome.EntireVerified);
    EXPECT_TRUE(m_capture.Contains("Start write data to flash.\n"));
    EXPECT_TRUE(m_capture.Contains("FlashWrite -- Transfer 4194304 bytes to Firmware\n"));
    EXPECT_TRUE(m_capture.Contains("FlashWrite -- Compare data OK.\n"));
    ExpectWorkerEnded(true);

    // What the device holds is in its flash file, the rest of the chip untouched.
    m_device->FlushFlash();
    const std::vector<uint8_t> flash = flashtest::ReadBytes(flashFile);
    ASSERT_EQ(flash.size(), 8388608u);
    EXPECT_EQ(Slice(flash, 0, 4194304), image);
    // Past the image the chip stays erased at 0xFF.
    EXPECT_EQ(Slice(flash, 4194304, 4194304), std::vector<uint8_t>(4194304, 0xFF));

    // Each burn needs the file chosen again.
    EXPECT_EQ(m_programmer->StartBurn(), StartResult::NoFile);
}

// PaddedLength is the firmware length rounded up to the chip's sector size.
struct FirmwareCase
{
    uint32_t ChipRow;
    uint32_t PaddedLength;
};

void PrintTo(const FirmwareCase& c, std::ostream* os)
{
    *os << "chip row " << c.ChipRow << ", firmware padded to " << Hex(c.PaddedLength);
}

class FirmwareBurnTest : public FlashProgrammerTest, public testing::WithParamInterface<FirmwareCase>
{
};

// The header gives 0x100 + 0x20000 = 0x20100 bytes (the "length_0" line). Rounded up to 64 KB
// sectors this is 0x30000, and to 4 KB sectors 0x21000 (the "length_1" line).
TEST_P(FirmwareBurnTest, ClearsTheFlagWritesComparesAndSetsTheFlag)
{
    const FirmwareCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Plug(c.ChipRow));
    // The flag block's other bytes must survive both flag writes.
    const std::vector<uint8_t> flagBlock = flashtest::RandomBytes(4096, 9);
    // Random content in the flag block shows that the two flag writes change byte 0 alone.
    ASSERT_TRUE(m_device->PokeFlash(0x70000, flagBlock.data(), 4096));
    const std::vector<uint8_t> image = FirmwareImage(0x200000, 2);
    LoadImage(image);
    m_frontEnd.ChooseAreas(true, false, false);

    const BurnOutcome outcome = Burn();
    // The Firmware area is announced at 0x180000 in mode 0, with one 4096-byte report per chunk:
    // 0x30000 / 4096 = 48.
    const std::string range = Announce(0, 0x180000, c.PaddedLength);
    const std::string reports = std::to_string(c.PaddedLength / 4096);
    // The order matters: the flag is cleared before the firmware is written and set again only
    // after the compare.
    EXPECT_EQ(Traffic(), Concat({kFlagCycle0, {range, "W" + reports, range, "R" + reports}, kFlagCycle1}));
    for (const std::string line :
         {"FlashWrite -- Header_len - 0x100\n", "FlashWrite -- Boot_Size - 0x20000\n",
          "FlashWrite -- compressed firmware length_0 - 0x20100\n"}) {
        EXPECT_TRUE(m_capture.Contains(line)) << line;
    }
    char padded[80];
    std::snprintf(padded, sizeof padded, "FlashWrite -- compressed firmware length_1 - 0x%x\n",
                  c.PaddedLength);
    EXPECT_TRUE(m_capture.Contains(padded));
    EXPECT_EQ(m_frontEnd.Messages(),
              (std::vector<Message>{{std::string("- Firmware Area\n") + kAreasDone, "Info",
                                     MessageIcon::Information}}));
    EXPECT_TRUE(outcome.Succeeded());
    EXPECT_EQ(outcome.UpdatedAreas, 1u);

    // Only the padded range is compared with the image; flash past it is not checked.
    EXPECT_EQ(m_device->FlashBytes(0x180000, c.PaddedLength), Slice(image, 0x180000, c.PaddedLength));
    std::vector<uint8_t> expectedFlag = flagBlock;
    // The flag ends at 1, and bytes 1 to 4095 keep the random content poked above.
    expectedFlag[0] = 1;
    EXPECT_EQ(m_device->FlashBytes(0x70000, 4096), expectedFlag);
    ExpectWorkerEnded(true);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, FirmwareBurnTest,
                         testing::Values(FirmwareCase{42, 0x30000},    // 64 KB sectors
                                         FirmwareCase{32, 0x21000}));  // 4 KB sectors

// Private is 0x10000 bytes at 0x4F0000 (16 reports) and Customized is 0x300000 bytes at 0x500000
// (768 reports), both in mode 3. Without Firmware ticked there is no read-back and no flag cycle.
TEST_F(FlashProgrammerTest, PrivateAndCustomizedAreWrittenWithoutCompare)
{
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    const std::vector<uint8_t> image = FirmwareImage(0x800000, 3);
    LoadImage(image);
    m_frontEnd.ChooseAreas(false, true, true);

    const BurnOutcome outcome = Burn();
    EXPECT_EQ(Traffic(), (std::vector<std::string>{Announce(3, 0x4F0000, 0x10000), "W16",
                                                   Announce(3, 0x500000, 0x300000), "W768"}));
    EXPECT_EQ(m_frontEnd.Messages(),
              (std::vector<Message>{{std::string("- Private Area\n- Customized Area\n") + kAreasDone,
                                     "Info", MessageIcon::Information}}));
    EXPECT_TRUE(m_capture.Contains("FlashWrite for Customized-- Transfer 65536 bytes to Firmware\n"));
    EXPECT_TRUE(m_capture.Contains("FlashWrite for Customized-- Transfer 3145728 bytes to Firmware\n"));
    EXPECT_TRUE(outcome.Succeeded());
    // The two areas are adjacent, so one check covers 0x4F0000 to 0x800000, which is 0x310000
    // bytes ending at the image end.
    EXPECT_EQ(m_device->FlashBytes(0x4F0000, 0x310000), Slice(image, 0x4F0000, 0x310000));
    ExpectWorkerEnded(true);
}

TEST_F(FlashProgrammerTest, AllThreeAreasAreNamedInOneMessage)
{
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    LoadImage(FirmwareImage(0x800000, 4));
    m_frontEnd.ChooseAreas(true, true, true);
    EXPECT_TRUE(Burn().Succeeded());
    const std::string text = std::string("- Firmware Area\n- Private Area\n- Customized Area\n") + kAreasDone;
    // 16 + 15 + 18 characters for the three area lines plus 39 for kAreasDone give 88.
    ASSERT_EQ(text.size(), 88u);
    EXPECT_EQ(m_frontEnd.Messages(), (std::vector<Message>{{text, "Info", MessageIcon::Information}}));
}

TEST_F(FlashProgrammerTest, AFailedFirmwareCompareKeepsTheFlagClearAndStillWritesPrivate)
{
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    LoadImage(FirmwareImage(0x500000, 5));
    m_frontEnd.ChooseAreas(true, true, false);
    SimFaults drop;
    drop.DropWriteAt = 2;   // write 1 is the flag's, write 2 the first chunk of the firmware
    m_device->ArmFaults(drop);

    const BurnOutcome outcome = Burn();
    // This image is 0x500000 bytes, so the firmware is padded to 0x30000 on row 42.
    const std::string range = Announce(0, 0x180000, 0x30000);
    // The differing chunk is read twice more, alone, before it counts.
    const std::string chunk = Announce(0, 0x180000, 0x1000);
    // The compare read stops after its first chunk, which differs. That chunk is read twice more
    // alone, no second flag cycle follows, and Private is still written.
    EXPECT_EQ(Traffic(), Concat({kFlagCycle0, {range, "W48", range, "R1", chunk, "R1", chunk, "R1",
                                               Announce(3, 0x4F0000, 0x10000), "W16"}}));
    EXPECT_EQ(m_frontEnd.Messages(),
              (std::vector<Message>{{"FlashWrite -- Compare failed", "Error", MessageIcon::Error},
                                    {std::string("- Private Area\n") + kAreasDone, "Info",
                                     MessageIcon::Information}}));
    EXPECT_TRUE(m_capture.Contains("FlashWrite -- Compare data fail, data(0x00180000~0x00181000) \n"));
    // The flag stays cleared because the firmware was not verified.
    EXPECT_EQ(m_device->FlashBytes(0x70000, 1)[0], 0);
    EXPECT_TRUE(outcome.CompareFailed);
    // Both ticked areas are counted as updated even though the Firmware compare failed.
    EXPECT_EQ(outcome.UpdatedAreas, 2u);
    EXPECT_FALSE(outcome.Succeeded());
    ExpectWorkerEnded(true);
}

TEST_F(FlashProgrammerTest, OtherAreaWithNothingTickedSendsNothingAndEnds)
{
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    LoadImage(FirmwareImage(0x200000, 6));
    m_frontEnd.ChooseAreas(false, false, false);
    const BurnOutcome outcome = Burn();
    // Other Area with no ticks sends no request at all. The burn still ends through the worker and
    // shows one error box.
    EXPECT_TRUE(m_device->Log().empty());
    EXPECT_EQ(m_frontEnd.Messages(), (std::vector<Message>{{"No any item is selected in Other Area !",
                                                            "Error", MessageIcon::Error}}));
    EXPECT_TRUE(outcome.Ended);
    EXPECT_FALSE(outcome.Succeeded());
    ExpectWorkerEnded(true);
}

TEST_F(FlashProgrammerTest, AnImageThatDoesNotHoldWhatIsAskedIsRefusedBeforeAnyRequest)
{
    struct Case
    {
        const char* What;
        uint32_t ChipRow;
        size_t ImageLength;
        bool Entire;
        std::array<bool, 3> Ticks;
        bool HugeHeader;   // header length 0x370000 instead of 0x100
        const char* Text;
        uint16_t DataReportCount = 4099;
    };
    // Worked limits: the Firmware area needs 0x180000 + 0x30000 = 0x1B0000 bytes; a header length
    // of 0x370000 plus the 0x20000 boot size gives 0x390000; Customized ends at 0x500000 +
    // 0x300000 = 0x800000; Private ends at 0x4F0000 + 0x10000 = 0x500000, past the 4194304 bytes
    // of row 0.
    const Case cases[] = {
        {"no firmware header", 42, 1048576, false, {true, false, false}, false,
         "The image is 1048576 bytes; the firmware header needs 0x180014 bytes. Nothing was written."},
        {"firmware cut short", 42, 0x1A0000, false, {true, false, false}, false,
         "The image is 1703936 bytes; the Firmware area needs 0x1B0000 bytes. Nothing was written."},
        {"firmware larger than its area", 42, 0x200000, false, {true, false, false}, true,
         "The firmware header gives a firmware length of 0x390000 bytes; the Firmware area holds 1 to "
         "0x370000 bytes. Nothing was written."},
        {"firmware fits, customized does not", 42, 0x600000, false, {true, false, true}, false,
         "The image is 6291456 bytes; the Customized area needs 0x800000 bytes. Nothing was written."},
        {"area beyond the chip", 0, 0x500000, false, {false, true, false}, false,
         "The flash chip holds 4194304 bytes; the Private area needs 0x500000 bytes. Nothing was written."},
        {"image longer than the chip", 12, 0x200001, true, {false, false, false}, false,
         "The image is 2097153 bytes; the flash chip holds 2097152 bytes. Nothing was written."},
        {"empty image", 42, 0, true, {false, false, false}, false, "The image is empty. Nothing was written."},
        {"flag block beyond 64-byte reports", 42, 0x800000, false, {true, false, false}, false,
         "The device's flash reports carry 60 bytes; the flag block at 0x70000 needs 4096 bytes in one "
         "report. Nothing was written.",
         63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_NO_FATAL_FAILURE(Plug(c.ChipRow, std::string(), c.DataReportCount));
        std::vector<uint8_t> image = FirmwareImage(c.ImageLength, 7);
        if (c.HugeHeader) {   // 00 37 00 00: 0x370000, plus the boot size 0x20000
            image[FIRMWARE_HEADER_LENGTH_OFFSET + 1] = 0x37;
            image[FIRMWARE_HEADER_LENGTH_OFFSET + 2] = 0x00;
        }
        if (c.Entire)
            m_frontEnd.ChooseEntireFlash();
        else
            m_frontEnd.ChooseAreas(c.Ticks[0], c.Ticks[1], c.Ticks[2]);

        // Refused at the start, and by the worker itself.
        const std::string version = LoadImage(image);
        // Images shorter than 0x180020 bytes give an empty version text.
        if (c.ImageLength < 0x180020) {
            EXPECT_EQ(version, "");
        }
        // StartBurn checks the image itself. It refuses with BadImage, still reports a finished
        // burn to the front end, and closes the file.
        EXPECT_EQ(m_programmer->StartBurn(), StartResult::BadImage);
        EXPECT_EQ(m_frontEnd.Finished(), std::vector<bool>{true});
        EXPECT_FALSE(m_programmer->File().IsOpen());
        // The refusal closed the file, so the image is loaded again. BurnThreadProc then runs on
        // this thread to show that the worker makes the same check, which is why the same box is
        // expected twice.
        LoadImage(image);
        m_programmer->BurnThreadProc();
        EXPECT_EQ(m_frontEnd.Messages(), (std::vector<Message>(2, {c.Text, "Error", MessageIcon::Error})));
        EXPECT_TRUE(m_programmer->LastBurn().Ended);
        EXPECT_FALSE(m_programmer->LastBurn().Succeeded());
        EXPECT_FALSE(m_programmer->File().IsOpen());
        // Neither refusal sends a request to the device.
        EXPECT_TRUE(m_device->Log().empty());

        m_frontEnd.Reset();
    }
}

// The flag block is never written back from a read that may be wrong, and a
// flag write that did not take is found by reading it back: the burn stops,
// says what the flag is, and keeps the block's earlier content.
TEST_F(FlashProgrammerTest, FlagBlockFaultsStopTheBurnAndKeepTheBlock)
{
    struct Case
    {
        const char* What;
        SimFaults Faults;
        FailureKind Kind;
        bool Written;   // the flag write was sent
    };
    // Counting from the arming, request 3 falls in the flag reads, and request 12 is the last
    // request of the flag write's read-back.
    SimFaults refuseFirstRead, refuseReadBack;
    refuseFirstRead.FailAtRequest = 3;
    refuseReadBack.FailAtRequest = 12;
    const Case cases[] = {
        {"refused flag read", refuseFirstRead, FailureKind::Stalled, false},
        {"refused read-back", refuseReadBack, FailureKind::Stalled, true},
    };
    // A patterned block with byte 0 already at 1, so a block that is lost or written back wrongly
    // shows in the comparison.
    std::vector<uint8_t> block(4096);
    for (uint32_t i = 0; i < 4096; ++i)
        block[i] = static_cast<uint8_t>(i * 13 + 1);
    block[0] = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_NO_FATAL_FAILURE(Plug(42));
        ASSERT_TRUE(m_device->PokeFlash(0x70000, block.data(), 4096));
        LoadImage(FirmwareImage(0x500000, 16));
        m_frontEnd.ChooseAreas(true, false, false);
        m_device->ArmFaults(c.Faults);

        const BurnOutcome outcome = Burn();
        EXPECT_TRUE(outcome.Ended);
        EXPECT_FALSE(outcome.Succeeded());
        EXPECT_EQ(outcome.Failure.Kind, c.Kind);
        EXPECT_TRUE(outcome.FlagFailure.Failed());
        EXPECT_EQ(outcome.FlagValue, 0);
        // Nothing of the firmware was written after a flag write that went wrong.
        for (const std::string& step : Traffic())
            EXPECT_EQ(step.find("A0@"), std::string::npos) << step;
        // The kept-block line shows the first 256 bytes of the block and appears only when the
        // flag write was sent.
        EXPECT_EQ(m_capture.Contains("FlashWrite -- Flag block kept, 0x70000: " +
                                     flashtest::HexOf(block.data(), 256) + "\n"),
                  c.Written);
        if (!c.Written) {
            // When no flag write was sent, the flash still holds the poked block byte for byte.
            EXPECT_EQ(m_device->FlashBytes(0x70000, 4096), block);
        }
        m_frontEnd.Reset();
        m_capture.Clear();
    }

    // A corrupted read is settled by reading again, a dropped write by writing
    // the block again from memory: the burn goes on.
    std::vector<uint8_t> expected = block;
    // block[0] is already 1, so the burn ends with the poked block unchanged, flag set.
    expected[0] = 1;
    const struct
    {
        const char* What;
        // A pointer to a SimFaults member, so one loop can arm either a corrupted read or a
        // dropped write at the given count.
        uint32_t SimFaults::*Field;
        uint32_t At;
    } settled[] = {
        {"corrupted first flag read", &SimFaults::CorruptReadAt, 1},
        {"corrupted second flag read", &SimFaults::CorruptReadAt, 2},
        {"corrupted read-back", &SimFaults::CorruptReadAt, 3},
        {"dropped flag write", &SimFaults::DropWriteAt, 1},
    };
    for (const auto& c : settled) {
        SCOPED_TRACE(c.What);
        ASSERT_NO_FATAL_FAILURE(Plug(42));
        ASSERT_TRUE(m_device->PokeFlash(0x70000, block.data(), 4096));
        LoadImage(FirmwareImage(0x500000, 16));
        m_frontEnd.ChooseAreas(true, false, false);
        SimFaults faults;
        faults.*c.Field = c.At;
        m_device->ArmFaults(faults);
        const BurnOutcome outcome = Burn();
        EXPECT_TRUE(outcome.Succeeded());
        // Each settled corrupted read counts as one damaged read; a dropped write counts none.
        EXPECT_EQ(outcome.DamagedReads, c.Field == &SimFaults::CorruptReadAt ? 1u : 0u);
        EXPECT_EQ(m_device->FlashBytes(0x70000, 4096), expected);
        m_frontEnd.Reset();
        m_capture.Clear();
    }
}

// After a flag write that went wrong, the next burn writes the kept block
// back, not what the flash then holds.
TEST_F(FlashProgrammerTest, ARepeatedBurnRestoresTheKeptFlagBlock)
{
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    // A uniform block with the flag set, so the kept copy is easy to compare.
    std::vector<uint8_t> block(4096, 0x5A);
    block[0] = 1;
    ASSERT_TRUE(m_device->PokeFlash(0x70000, block.data(), 4096));
    LoadImage(FirmwareImage(0x500000, 17));
    m_frontEnd.ChooseAreas(true, false, false);
    SimFaults refuse;
    refuse.FailAtRequest = 12;   // the read-back of the flag write
    m_device->ArmFaults(refuse);
    const BurnOutcome failed = Burn();
    EXPECT_FALSE(failed.Succeeded());
    // The failed burn hands back the block it kept, matching the poked content byte for byte.
    ASSERT_TRUE(failed.FlagBlockKept);
    EXPECT_EQ(std::vector<uint8_t>(failed.FlagBlock, failed.FlagBlock + 4096), block);

    // Clears the fault before the repeat burn, which must restore the kept block and finish with
    // the flag at 1.
    m_device->ArmFaults(SimFaults());
    LoadImage(FirmwareImage(0x500000, 17));
    EXPECT_TRUE(Burn().Succeeded());
    std::vector<uint8_t> expected = block;
    expected[0] = 1;
    EXPECT_EQ(m_device->FlashBytes(0x70000, 4096), expected);
}

TEST_F(FlashProgrammerTest, ARefusedStepEndsTheBurnOrFailsItsCompare)
{
    struct Case
    {
        const char* What;
        uint32_t FailAt;   // requests: flag reads 1-6, flag write 7-9, read back 10-12, firmware
                           // 13-14, its data 15-62
        const char* Line;
        std::vector<std::string> Traffic;
        std::vector<Message> Messages;
        bool CompareFailed;
    };
    const std::string range = Announce(0, 0x180000, 0x30000);
    const std::string privateArea = Announce(3, 0x4F0000, 0x10000);
    const Message privateDone{std::string("- Private Area\n") + kAreasDone, "Info", MessageIcon::Information};
    const Message compareFailed{"FlashWrite -- Compare failed", "Error", MessageIcon::Error};
    // Each case counts requests from the arming. Request 1 is the first flag read; 9 is the last
    // of the flag write; 13 is the firmware announcement. In the last case, five data reports
    // (requests 15 to 19) go out before the sixth is lost, so the compare finds the chunk at
    // 0x180000 + 5 × 0x1000 = 0x185000.
    const Case cases[] = {
        {"flag read", 1, "Unknown error: Couldn't execute AP_FLASH_READ--case 2\n", {"refused"}, {}, false},
        {"flag write", 9, "Unknown error: Couldn't execute AP_FLASH_WRITE--case 2\n",
         {kFlagBlock, "R1", kFlagBlock, "R1", kFlagBlock, "refused"}, {}, false},
        {"announcement", 13, "Unknown error: Couldn't execute AP_FLASH_BURST_LATER--case 0\n",
         Concat({kFlagCycle0, {"refused"}}), {}, false},
        // A lost data report: the compare runs all the same and finds the gap.
        {"data report", 20, "Unknown error: Couldn't execute BURST_FLASH_WRITE function\n",
         Concat({kFlagCycle0, {range, "W5", "refused", range, "R6", Announce(0, 0x185000, 0x1000), "R1",
                               Announce(0, 0x185000, 0x1000), "R1", privateArea, "W16"}}),
         {compareFailed, privateDone}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_NO_FATAL_FAILURE(Plug(42));
        // The flag starts at 1, so the test can see whether the burn cleared it.
        const uint8_t flagSet = 1;
        ASSERT_TRUE(m_device->PokeFlash(0x70000, &flagSet, 1));
        LoadImage(FirmwareImage(0x500000, 15));
        m_frontEnd.ChooseAreas(true, true, false);
        SimFaults refuse;
        refuse.FailAtRequest = c.FailAt;
        m_device->ArmFaults(refuse);

        const BurnOutcome outcome = Burn();
        EXPECT_TRUE(m_capture.Contains(c.Line));
        EXPECT_EQ(Traffic(), c.Traffic);
        EXPECT_EQ(m_frontEnd.Messages(), c.Messages);
        EXPECT_EQ(outcome.CompareFailed, c.CompareFailed);
        // A refused step ends the burn. A lost data report does not end it but fails its compare,
        // and the Private area is then still written.
        EXPECT_EQ(outcome.Ended, !c.CompareFailed);
        EXPECT_FALSE(outcome.Succeeded());
        // The flag is never left set over firmware that was not verified; it
        // keeps its value while no firmware was written.
        EXPECT_EQ(m_device->FlashBytes(0x70000, 1)[0], c.FailAt <= 9 ? 1 : 0);
        ExpectWorkerEnded(true);
        m_frontEnd.Reset();
        m_capture.Clear();
    }
}

// ---------------------------------------------------------------------------
// Dump

TEST_F(FlashProgrammerTest, DumpWritesTheWholeChipToTheFile)
{
    // Row 12 is a 2 MiB chip. The dump announces the whole chip in mode 1 and reads 2097152 / 4096
    // = 512 chunks.
    ASSERT_NO_FATAL_FAILURE(Plug(12));
    const std::vector<uint8_t> content = flashtest::RandomBytes(2097152, 8);
    ASSERT_TRUE(m_device->PokeFlash(0, content.data(), 2097152));
    const std::string path = m_dir.File("dump.bin");
    ASSERT_TRUE(m_programmer->ChooseDumpFile(path.c_str()));

    ASSERT_EQ(m_programmer->StartDump(), StartResult::Started);
    m_programmer->WaitForWorker();
    EXPECT_EQ(Traffic(), (std::vector<std::string>{Announce(1, 0, 2097152), "R512"}));
    EXPECT_EQ(flashtest::ReadBytes(path), content);
    EXPECT_EQ(m_frontEnd.Messages(),
              (std::vector<Message>{{"Dump firmware has finished!", "Info", MessageIcon::Information}}));
    for (const char* line : {"FileSize WRITE = [0] [0]\n", "Start read data from flash.\n",
                             "FlashRead -- Read data OK.\n"}) {
        EXPECT_TRUE(m_capture.Contains(line)) << line;
    }
    const DumpOutcome outcome = m_programmer->LastDump();
    EXPECT_TRUE(outcome.Succeeded);
    EXPECT_EQ(outcome.BytesWritten, 2097152u);
    ExpectWorkerEnded(false);
    // As with a burn, each dump needs its file chosen again.
    EXPECT_EQ(m_programmer->StartDump(), StartResult::NoFile);
}

TEST_F(FlashProgrammerTest, ADumpWhoseAnnouncementIsRefusedLeavesTheFileEmpty)
{
    ASSERT_NO_FATAL_FAILURE(Plug(12));
    const std::string path = m_dir.File("dump.bin");
    ASSERT_TRUE(m_programmer->ChooseDumpFile(path.c_str()));
    SimFaults refuse;
    refuse.FailAtRequest = 2;   // the length of the announcement
    m_device->ArmFaults(refuse);

    ASSERT_EQ(m_programmer->StartDump(), StartResult::Started);
    m_programmer->WaitForWorker();
    EXPECT_TRUE(m_capture.Contains("Unknown error: Couldn't execute AP_FLASH_BURST_LATER--case 1\n"));
    // The file was emptied when it was chosen, and no chunk was read.
    EXPECT_TRUE(flashtest::ReadBytes(path).empty());
    // No box is shown, because only a full disk shows one.
    EXPECT_TRUE(m_frontEnd.Messages().empty());
    EXPECT_FALSE(m_programmer->LastDump().Succeeded);
    ExpectWorkerEnded(false);
}

// Takes the first `limit` bytes into the dump file, then finds the disk full.
class CFillingDisk : public CFlashFileWriter
{
public:
    CFillingDisk(CFlashFile& file, uint32_t limit) : m_file(file), m_limit(limit) {}
    // Passes on at most the room left under the limit. When fewer bytes than asked went in, it
    // sets errno to ENOSPC and has the file report it, which shows the full-disk box. With a limit
    // of 10000 and 4096-byte chunks, the first two chunks pass and 1808 bytes of the third are
    // taken.
    uint32_t WriteFlashFile(const uint8_t* data, uint32_t count) override
    {
        const uint32_t room = m_limit - m_taken;
        const uint32_t n = std::min(room, count);
        const uint32_t written = n ? m_file.WriteFlashFile(data, n) : 0;
        m_taken += written;
        if (written < count) {
            errno = ENOSPC;
            m_file.ReportFileError();
        }
        return written;
    }

private:
    CFlashFile& m_file;
    uint32_t m_limit;
    uint32_t m_taken = 0;
};

TEST_F(FlashProgrammerTest, ADumpOntoAFullDiskKeepsWhatWasWritten)
{
    ASSERT_NO_FATAL_FAILURE(Plug(12));
    const std::vector<uint8_t> content = flashtest::RandomBytes(2097152, 10);
    ASSERT_TRUE(m_device->PokeFlash(0, content.data(), 2097152));
    const std::string path = m_dir.File("dump.bin");
    ASSERT_TRUE(m_programmer->ChooseDumpFile(path.c_str()));
    CFillingDisk disk(m_programmer->File(), 10000);
    // The session sends dump writes through this writer, so the file stops at 10000 bytes.
    m_session->SetFileWriter(&disk);

    ASSERT_EQ(m_programmer->StartDump(), StartResult::Started);
    m_programmer->WaitForWorker();
    EXPECT_EQ(flashtest::ReadBytes(path), Slice(content, 0, 10000));
    EXPECT_EQ(m_frontEnd.Messages(),
              (std::vector<Message>{{"The disk containing dump file has run out of space, so the dump "
                                     "filter has been stopped.\r\n\r\nYou must set a new dump file name "
                                     "or restart the graph to clear this filter error.",
                                     "Dump Filter failure", MessageIcon::Warning}}));
    // The failing range is the third chunk, 0x2000 to 0x3000, which holds byte 10000.
    EXPECT_TRUE(m_capture.Contains("FlashRead -- Read data fail, data(0x00002000~0x00003000) \n"));
    EXPECT_FALSE(m_capture.Contains("FlashRead -- Read data OK.\n"));
    const DumpOutcome outcome = m_programmer->LastDump();
    EXPECT_FALSE(outcome.Succeeded);
    EXPECT_EQ(outcome.BytesWritten, 10000u);
    ExpectWorkerEnded(false);
}

// Real write failures part-way through a dump, with the file written on the
// writer's thread while the reads go on: /dev/full refuses the first chunk (a
// full disk), a file size limit cuts a regular file inside the third chunk.
// The dump reports exactly the bytes the file holds, and the failing chunk.
TEST_F(FlashProgrammerTest, AFailedWriteEndsTheDumpWithExactlyTheBytesInTheFile)
{
    struct Case
    {
        bool DevFull;
        rlim_t SizeLimit;
        uint32_t Bytes;
        FailureKind Kind;
        int Errno;
        const char* Line;
    };
    const Case cases[] = {
        {true, 0, 0, FailureKind::DiskFull, ENOSPC,
         "FlashRead -- Read data fail, data(0x00000000~0x00001000) \n"},
        {false, 10000, 10000, FailureKind::File, EFBIG,
         "FlashRead -- Read data fail, data(0x00002000~0x00003000) \n"},
    };
    ASSERT_NO_FATAL_FAILURE(Plug(12));
    const std::vector<uint8_t> content = flashtest::RandomBytes(2097152, 15);
    ASSERT_TRUE(m_device->PokeFlash(0, content.data(), 2097152));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        // The /dev/full case is skipped where that device does not exist.
        if (c.DevFull && !std::filesystem::exists("/dev/full"))
            continue;
        const std::string path = c.DevFull ? std::string("/dev/full") : m_dir.File("limited.bin");
        ASSERT_TRUE(m_programmer->ChooseDumpFile(path.c_str()));
        struct rlimit saved {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // SIGXFSZ is ignored, so a write past RLIMIT_FSIZE fails with EFBIG instead of ending the
        // process. The limit and the handler are restored once the worker has ended.
        void (*savedSignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
        if (c.SizeLimit) {
            struct rlimit limit = saved;
            limit.rlim_cur = c.SizeLimit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        ASSERT_EQ(m_programmer->StartDump(), StartResult::Started);
        m_programmer->WaitForWorker();
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedSignal);

        const DumpOutcome outcome = m_programmer->LastDump();
        EXPECT_FALSE(outcome.Succeeded);
        EXPECT_EQ(outcome.BytesWritten, c.Bytes);
        if (!c.DevFull) {
            EXPECT_EQ(flashtest::ReadBytes(path), Slice(content, 0, c.Bytes));
        }
        EXPECT_EQ(outcome.Failure.Kind, c.Kind);
        EXPECT_EQ(outcome.Failure.Errno, c.Errno);
        EXPECT_TRUE(outcome.Failure.HasRange);
        // The range starts at the chunk holding the first byte not written: 10000 / 4096 × 4096 =
        // 8192, and 0 for /dev/full.
        EXPECT_EQ(outcome.Failure.RangeStart, c.Bytes / 4096 * 4096);
        EXPECT_TRUE(m_capture.Contains(c.Line));
        EXPECT_FALSE(m_capture.Contains("FlashRead -- Read data OK.\n"));
        // Only a full disk shows the box.
        EXPECT_EQ(m_frontEnd.Messages().size(), c.DevFull ? 1u : 0u);
        ExpectWorkerEnded(false);
        m_frontEnd.Reset();
        m_capture.Clear();
    }
}

// ---------------------------------------------------------------------------
// Refusals, stopping and verifying

TEST_F(FlashProgrammerTest, StartsAreRefusedWithoutTheRightFileOrAnIdentifiedChip)
{
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    const Message noBurnFile{"Please select the burn file !", "Error", MessageIcon::Error};
    const Message noDumpFile{"Please select the dump file !", "Error", MessageIcon::Error};
    const Message noId{"Please execute Get ID function !", "Error", MessageIcon::Error};

    EXPECT_EQ(m_programmer->StartBurn(), StartResult::NoFile);
    EXPECT_EQ(m_programmer->StartDump(), StartResult::NoFile);
    // A burn file is not a dump file, nor the other way round.
    LoadImage(FirmwareImage(0x200000, 11));
    EXPECT_EQ(m_programmer->StartDump(), StartResult::NoFile);
    ASSERT_TRUE(m_programmer->ChooseDumpFile(m_dir.File("dump.bin").c_str()));
    EXPECT_EQ(m_programmer->StartBurn(), StartResult::NoFile);
    // One box per refusal, in order: burn without a file, dump without a file, dump with only a
    // burn file, and burn with only a dump file. Choosing the dump file closed the burn file.
    EXPECT_EQ(m_frontEnd.Messages(), (std::vector<Message>{noBurnFile, noDumpFile, noDumpFile, noBurnFile}));

    m_frontEnd.ClearMessages();
    // Row 300 is not in the table, so both starts below are refused before any request.
    m_device->SetReportedChipId(300);
    EXPECT_EQ(m_programmer->GetId(), GetIdResult::UnknownChip);
    EXPECT_EQ(m_programmer->StartDump(), StartResult::NotIdentified);
    LoadImage(FirmwareImage(0x200000, 11));
    EXPECT_EQ(m_programmer->StartBurn(), StartResult::NotIdentified);
    EXPECT_EQ(m_frontEnd.Messages(), (std::vector<Message>{noId, noId}));
    // Only the Get ID request reached the device, and no refusal reported an ended worker.
    EXPECT_EQ(FlashTraffic(m_device->Log()), std::vector<std::string>{"in"});   // the Get ID request
    EXPECT_TRUE(m_frontEnd.Finished().empty());
}

TEST_F(FlashProgrammerTest, NothingElseRunsWhileAWorkerRuns)
{
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    const std::vector<uint8_t> image = FirmwareImage(0x200000, 12);
    LoadImage(image);
    m_frontEnd.ChooseEntireFlash();
    const uint32_t identified = m_programmer->m_nFlashChipIndex;
    // The worker is held at the write status, so the checks below run in the middle of a burn.
    m_frontEnd.HoldAt("Status: Write");
    ASSERT_EQ(m_programmer->StartBurn(), StartResult::Started);
    m_frontEnd.WaitUntilHeld();

    EXPECT_TRUE(m_programmer->IsBusy());
    EXPECT_EQ(m_programmer->StartBurn(), StartResult::Busy);
    EXPECT_EQ(m_programmer->StartDump(), StartResult::Busy);
    EXPECT_EQ(m_programmer->GetId(), GetIdResult::Busy);
    EXPECT_EQ(m_programmer->m_nFlashChipIndex, identified);   // the results stay as they were
    // While busy, both file choices are refused and no dump file is created.
    EXPECT_FALSE(m_programmer->ChooseBurnFile(m_dir.File("image.bin").c_str()));
    EXPECT_FALSE(m_programmer->ChooseDumpFile(m_dir.File("dump.bin").c_str()));
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("dump.bin")));
    // Verify returns 0 and records a Busy failure instead of sending requests.
    EXPECT_EQ(m_programmer->Verify(true), 0);
    EXPECT_EQ(m_programmer->LastFailure().Kind, FailureKind::Busy);

    m_frontEnd.Release();
    m_programmer->WaitForWorker();
    EXPECT_TRUE(m_programmer->LastBurn().Succeeded());
    // Once released, the held burn completes exactly as it would have without the hold.
    EXPECT_EQ(Traffic(), (std::vector<std::string>{Announce(1, 0, 0x200000), "W512",
                                                   Announce(1, 0, 0x200000), "R512"}));
    EXPECT_EQ(m_device->FlashBytes(0, 0x200000), image);
    EXPECT_TRUE(m_frontEnd.Messages().size() == 1 && m_frontEnd.Messages()[0].Caption == "Info");
}

TEST_F(FlashProgrammerTest, AStoppedBurnFinishesItsRangeAndAStoppedDumpKeepsItsChunks)
{
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    const std::vector<uint8_t> image = FirmwareImage(0x800000, 13);
    LoadImage(image);
    m_frontEnd.ChooseAreas(false, true, true);
    m_frontEnd.HoldAt("4096");   // the first chunk of the Private area
    ASSERT_EQ(m_programmer->StartBurn(), StartResult::Started);
    m_frontEnd.WaitUntilHeld();
    // The stop is requested while the worker is held at the first Private chunk. The worker
    // finishes that announced range of 16 reports and does not start Customized.
    m_programmer->RequestStop();
    m_frontEnd.Release();
    m_programmer->WaitForWorker();

    EXPECT_EQ(Traffic(), (std::vector<std::string>{Announce(3, 0x4F0000, 0x10000), "W16"}));
    EXPECT_EQ(m_device->FlashBytes(0x4F0000, 0x10000), Slice(image, 0x4F0000, 0x10000));
    const BurnOutcome burn = m_programmer->LastBurn();
    EXPECT_TRUE(burn.Stopped);
    // Both ticked areas are still counted as updated.
    EXPECT_EQ(burn.UpdatedAreas, 2u);
    EXPECT_FALSE(burn.Succeeded());
    EXPECT_TRUE(m_frontEnd.Messages().empty());

    m_device->ClearLog();
    const std::string path = m_dir.File("dump.bin");
    ASSERT_TRUE(m_programmer->ChooseDumpFile(path.c_str()));
    // The hold is at the count of the second chunk. The dump keeps both chunks read so far, 8192
    // bytes, in the file.
    m_frontEnd.HoldAt("8192");
    ASSERT_EQ(m_programmer->StartDump(), StartResult::Started);
    m_frontEnd.WaitUntilHeld();
    m_programmer->RequestStop();
    m_frontEnd.Release();
    m_programmer->WaitForWorker();
    EXPECT_EQ(Traffic(), (std::vector<std::string>{Announce(1, 0, 0x800000), "R2"}));
    EXPECT_EQ(flashtest::ReadBytes(path), m_device->FlashBytes(0, 8192));
    const DumpOutcome dump = m_programmer->LastDump();
    EXPECT_TRUE(dump.Stopped);
    EXPECT_FALSE(dump.Succeeded);
    EXPECT_EQ(dump.BytesWritten, 8192u);
    // A stopped job shows no box.
    EXPECT_TRUE(m_frontEnd.Messages().empty());
}

TEST_F(FlashProgrammerTest, VerifyComparesWithoutWritingAndFindsEveryDifference)
{
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    const std::vector<uint8_t> image = FirmwareImage(0x200000, 14);
    // The flash matches the image before the first Verify.
    ASSERT_TRUE(m_device->PokeFlash(0, image.data(), 0x200000));
    LoadImage(image);

    // Verify(true) compares the whole image from address 0. Verify(false) compares only the
    // Firmware range, 0x30000 bytes at 0x180000.
    EXPECT_EQ(m_programmer->Verify(true), 1);
    EXPECT_EQ(m_programmer->Verify(false), 1);
    EXPECT_FALSE(m_programmer->LastFailure().Failed());
    // Writes the complement of each image byte, so every poked byte surely differs.
    const auto poke = [&](uint32_t address, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t wrong = static_cast<uint8_t>(~image[address + i]);
            ASSERT_TRUE(m_device->PokeFlash(address + i, &wrong, 1));
        }
    };
    // Two runs that touch (one range), one across a chunk boundary, one alone.
    poke(0x181234, 2);
    poke(0x181236, 3);
    poke(0x181FFE, 4);
    poke(0x1A0000, 1);
    FlashCompareResult result;
    EXPECT_EQ(m_programmer->Verify(false, &result), 0);
    const FailureRecord failure = m_programmer->LastFailure();
    // LastFailure holds the first range only. Its End is exclusive: 2 + 3 touching bytes from
    // 0x181234 give 0x181239.
    EXPECT_EQ(failure.Kind, FailureKind::Differs);
    EXPECT_EQ(failure.RangeStart, 0x181234u);
    EXPECT_EQ(failure.RangeEnd, 0x181239u);
    ASSERT_EQ(result.RangeCount, 3u);
    EXPECT_EQ(result.Ranges[1].Start, 0x181FFEu);
    // Four bytes from 0x181FFE cross the 0x182000 chunk boundary but form one range ending at
    // 0x182002.
    EXPECT_EQ(result.Ranges[1].End, 0x182002u);
    EXPECT_EQ(result.Ranges[2].Start, 0x1A0000u);
    // 2 + 3 + 4 + 1 = 10 differing bytes, found within the 0x30000 bytes compared.
    EXPECT_EQ(result.DifferingBytes, 10u);
    EXPECT_EQ(result.Compared, 0x30000u);

    // Reads run to the end of the range, and the first differing chunk is read
    // twice more (the difference persists, so the others need not be): nothing
    // is written.
    const std::string chunk = Announce(0, 0x181000, 0x1000);
    EXPECT_EQ(Traffic(), (std::vector<std::string>{Announce(1, 0, 0x200000), "R512",
                                                   Announce(0, 0x180000, 0x30000), "R48",
                                                   Announce(0, 0x180000, 0x30000), "R48", chunk, "R1",
                                                   chunk, "R1"}));
    EXPECT_TRUE(m_frontEnd.Messages().empty());
    EXPECT_TRUE(m_programmer->File().IsOpenFor(true));   // the image stays for a burn
}

TEST_F(FlashProgrammerTest, VerifyOfTheWholeImageForgivesTheFirmwareFlagAlone)
{
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    std::vector<uint8_t> image = FirmwareImage(0x500000, 18);
    // Setting this byte to 0xFF lets the entire burn write it, and the Firmware burn then sets it
    // to 1. That flag byte is then the only difference from the image.
    image[0x70000] = 0xFF;
    LoadImage(image);
    m_frontEnd.ChooseEntireFlash();
    ASSERT_TRUE(Burn().Succeeded());
    LoadImage(image);
    m_frontEnd.ChooseAreas(true, false, false);
    ASSERT_TRUE(Burn().Succeeded());   // sets the flag byte to 1
    LoadImage(image);
    bool flagOnly = false;
    FlashCompareResult result;
    // With only the flag byte differing, Verify succeeds, sets flagOnly, and still reports the
    // byte as one range.
    EXPECT_EQ(m_programmer->Verify(true, &result, &flagOnly), 1);
    EXPECT_TRUE(flagOnly);
    EXPECT_EQ(result.RangeCount, 1u);
    // Any other difference still fails.
    const uint8_t wrong = static_cast<uint8_t>(~image[0x70001]);
    ASSERT_TRUE(m_device->PokeFlash(0x70001, &wrong, 1));
    // One more differing byte next to the flag fails the Verify and clears flagOnly.
    EXPECT_EQ(m_programmer->Verify(true, &result, &flagOnly), 0);
    EXPECT_FALSE(flagOnly);
}

// A fault at every request of a Firmware burn (refused, a dropped data
// report, a corrupted answer): no burn reports success over a flash that does
// not hold the firmware, or over a damaged flag block.
TEST_F(FlashProgrammerTest, NoFaultInAFirmwareBurnIsReportedAsSuccess)
{
    ASSERT_NO_FATAL_FAILURE(Plug(42));
    const std::vector<uint8_t> image = FirmwareImage(0x500000, 19);
    std::vector<uint8_t> block(4096);
    for (uint32_t i = 0; i < 4096; ++i)
        block[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> expectedBlock = block;
    expectedBlock[0] = 1;
    // The firmware is the 0x30000 padded bytes from 0x180000 on row 42.
    const std::vector<uint8_t> firmware(image.begin() + 0x180000, image.begin() + 0x1B0000);

    // Flag cycle (12 requests), write (2 + 48), compare (2 + 48), flag cycle (12).
    struct Sweep
    {
        const char* What;
        uint32_t SimFaults::*Field;
        uint32_t Last;
    };
    const Sweep sweeps[] = {
        {"refused request", &SimFaults::FailAtRequest, 125},
        {"dropped data report", &SimFaults::DropWriteAt, 51},
        {"corrupted answer", &SimFaults::CorruptReadAt, 55},
    };
    uint32_t runs = 0, succeeded = 0, corruptedSettled = 0;
    for (const Sweep& sweep : sweeps) {
        for (uint32_t k = 1; k <= sweep.Last; ++k) {
            SCOPED_TRACE(std::string(sweep.What) + " " + std::to_string(k));
            // Each run starts from an erased chip holding the same flag block.
            m_device->EraseFlash();
            ASSERT_TRUE(m_device->PokeFlash(0x70000, block.data(), 4096));
            LoadImage(image);
            m_frontEnd.ChooseAreas(true, false, false);
            SimFaults faults;
            faults.*sweep.Field = k;
            m_device->ArmFaults(faults);
            const BurnOutcome outcome = Burn();
            ++runs;
            if (outcome.Succeeded()) {
                ++succeeded;
                corruptedSettled += sweep.Field == &SimFaults::CorruptReadAt ? 1u : 0u;
                ASSERT_EQ(m_device->FlashBytes(0x180000, 0x30000), firmware);
                ASSERT_EQ(m_device->FlashBytes(0x70000, 4096), expectedBlock);
            } else {
                // The flag never claims firmware that was not verified.
                const uint8_t flag = m_device->FlashBytes(0x70000, 1)[0];
                // A set flag after a failed burn is allowed only when the firmware range holds the
                // image.
                if (flag == 1) {
                    ASSERT_EQ(m_device->FlashBytes(0x180000, 0x30000), firmware);
                }
            }
            m_frontEnd.Reset();
            m_capture.Clear();
        }
    }
    // Every corrupted answer is settled by reading again; refused requests and
    // dropped firmware data are not.
    EXPECT_EQ(corruptedSettled, 55u);
    // All 55 corrupted-answer runs must succeed. Of the other 125 + 51 = 176 runs, fewer than 176
    // / 4 = 44 may succeed.
    EXPECT_LT(succeeded - corruptedSettled, (runs - 55) / 4);
}

} // namespace
