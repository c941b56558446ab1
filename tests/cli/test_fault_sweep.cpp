// A fault at every request index, for each kind of fault the simulated device
// can inject, against burn (entire flash, Firmware area, an area with
// --verify-areas), verify and dump. What the simulated flash holds afterwards
// is the truth: a run that exits 0 must have achieved what it was asked
// (no false success), and a good unit must never be rejected with status 4
// (no false reject). A single corrupted read must never fail a run at all, and
// the flag block must never be lost.
#include "CliRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace {

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(rng());
    return bytes;
}

bool Same(const std::vector<uint8_t>& a, size_t aAt, const std::vector<uint8_t>& b, size_t bAt, size_t length)
{
    return a.size() >= aAt + length && b.size() >= bAt + length &&
           std::memcmp(a.data() + aAt, b.data() + bAt, length) == 0;
}

class CSweepDir
{
public:
    CSweepDir()
    {
        char pattern[] = "/tmp/pellaro-sweep-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~CSweepDir()
    {
        for (const std::string& name : Names())
            unlink((m_path + "/" + name).c_str());
        rmdir(m_path.c_str());
    }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Folder() const { return m_path; }
    std::vector<std::string> Names(const std::string& prefix = std::string()) const
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(m_path.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
                    names.push_back(name);
            }
            closedir(dir);
        }
        return names;
    }
    void RemoveAll(const std::string& prefix)
    {
        for (const std::string& name : Names(prefix))
            unlink(Path(name).c_str());
    }

private:
    std::string m_path;
};

constexpr uint32_t kFlag = 0x70000;
constexpr uint32_t kFlagLength = 4096;

// One command under test: its chip, what the flash holds before, the command,
// and whether what the flash (or the dump) holds afterwards is what was asked.
struct SweepCase
{
    const char* Name;
    const char* Chip;
    size_t FlashSize;
    std::vector<uint8_t> Before;   // the flash before the run
    std::vector<std::string> Command;
    // True when the run's goal holds, judged from the flash (and the dump) afterwards.
    bool (*Achieved)(const SweepCase& c, const std::vector<uint8_t>& flash, const CSweepDir& dir);
    bool Writes = true;            // drop-write applies
    bool DiffersBefore = false;    // verify: the flash really differs from the image
    std::vector<uint8_t> Image;
};

struct SweepCounts
{
    int Runs = 0;
    int FalseSuccesses = 0;
    int FalseRejects = 0;
    int CorruptReadFailures = 0;   // a single damaged read that failed a run
    int FlagBlocksLost = 0;
};

int CountLines(const std::string& text, const char* prefix)
{
    int count = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, std::strlen(prefix), prefix) == 0)
            ++count;
        at = end + 1;
    }
    return count;
}

// Runs the case with every fault of every kind at every index of a clean run.
void Sweep(const SweepCase& c, CSweepDir& dir, SweepCounts& counts)
{
    const std::string flash = dir.Path(std::string(c.Name) + ".flash");
    const auto run = [&](const std::vector<std::string>& fault, bool trace) {
        WriteBytes(flash, c.Before);
        dir.RemoveAll("pellaro-flag-block-");
        dir.RemoveAll("dump");
        std::vector<std::string> args = {"-q", "--sim", "--sim-chip", c.Chip, "--sim-flash", flash};
        if (trace)
            args.push_back("--trace");
        args.insert(args.end(), fault.begin(), fault.end());
        args.insert(args.end(), c.Command.begin(), c.Command.end());
        return RunCli(args);
    };
    const CliResult clean = run({}, true);
    ASSERT_EQ(clean.Status, c.DiffersBefore ? 4 : 0) << c.Name << "\n" << clean.Err.substr(0, 400);
    const int requests = CountLines(clean.Err, "hid");
    const int reads = CountLines(clean.Err, "hid< 0x1004");
    const int writes = CountLines(clean.Err, "hid> 4100");
    ASSERT_GT(reads, 0) << c.Name;

    const struct
    {
        const char* Option;
        int Count;
    } kinds[] = {{"--sim-corrupt-read", reads}, {"--sim-drop-write", c.Writes ? writes : 0},
                 {"--sim-fail-at", requests}};
    for (const auto& kind : kinds) {
        for (int k = 1; k <= kind.Count; ++k) {
            const CliResult result = run({kind.Option, std::to_string(k)}, false);
            const std::vector<uint8_t> after = ReadBytes(flash);
            const bool achieved = c.Achieved(c, after, dir);
            const std::string where = std::string(c.Name) + " " + kind.Option + " " + std::to_string(k);
            ++counts.Runs;
            if (result.Status == 0 && !achieved) {
                ++counts.FalseSuccesses;
                ADD_FAILURE() << "false success: " << where << "\n" << result.Out << result.Err;
            }
            if (result.Status == 4 && achieved && !c.DiffersBefore) {
                ++counts.FalseRejects;
                ADD_FAILURE() << "false reject: " << where << "\n" << result.Err;
            }
            if (std::strcmp(kind.Option, "--sim-corrupt-read") == 0 &&
                result.Status != (c.DiffersBefore ? 4 : 0)) {
                ++counts.CorruptReadFailures;
                ADD_FAILURE() << "a damaged read decided the run: " << where << "\n" << result.Err;
            }
            // The flag block's other bytes are in the flash, or in a saved file.
            if (c.Before.size() > kFlag + kFlagLength && !Same(after, kFlag + 1, c.Before, kFlag + 1, kFlagLength - 1)) {
                bool saved = false;
                for (const std::string& name : dir.Names("pellaro-flag-block-"))
                    saved = saved || Same(ReadBytes(dir.Path(name)), 0, c.Before, kFlag, kFlagLength);
                if (!saved) {
                    ++counts.FlagBlocksLost;
                    ADD_FAILURE() << "flag block lost: " << where << "\n" << result.Err;
                }
            }
        }
    }
}

bool EntireWritten(const SweepCase& c, const std::vector<uint8_t>& flash, const CSweepDir&)
{
    return Same(flash, 0, c.Image, 0, c.Image.size());
}

constexpr uint32_t kFirmwareStart = 0x180000;
constexpr uint32_t kFirmwarePadded = 0x10000;   // 0x2100 bytes padded to a 64 KB sector

bool FirmwareWritten(const SweepCase& c, const std::vector<uint8_t>& flash, const CSweepDir&)
{
    return Same(flash, kFirmwareStart, c.Image, kFirmwareStart, kFirmwarePadded) && flash.size() > kFlag &&
           flash[kFlag] == 1 && Same(flash, kFlag + 1, c.Before, kFlag + 1, kFlagLength - 1);
}

constexpr uint32_t kPrivateStart = 0x4F0000;
constexpr uint32_t kPrivateLength = 0x10000;

bool PrivateWritten(const SweepCase& c, const std::vector<uint8_t>& flash, const CSweepDir&)
{
    return Same(flash, kPrivateStart, c.Image, kPrivateStart, kPrivateLength);
}

bool FlashEqualsImage(const SweepCase& c, const std::vector<uint8_t>& flash, const CSweepDir&)
{
    return Same(flash, 0, c.Image, 0, c.Image.size());
}

bool DumpHoldsFlash(const SweepCase&, const std::vector<uint8_t>& flash, const CSweepDir& dir)
{
    return ReadBytes(dir.Path("dump.bin")) == flash;
}

TEST(FaultSweep, NoFalseSuccessNoFalseRejectNoLostFlagBlock)
{
    CSweepDir dir;
    const size_t k256 = 256 * 1024, m2 = 2 * 1024 * 1024, m8 = 8 * 1024 * 1024;
    std::vector<SweepCase> cases;

    SweepCase entire{"burn-entire", "34", k256, RandomBytes(k256, 1), {}, EntireWritten, true, false, {}};
    entire.Image = RandomBytes(k256, 2);
    entire.Command = {"burn", dir.Path("entire.img")};
    WriteBytes(dir.Path("entire.img"), entire.Image);
    cases.push_back(entire);

    // A small firmware (0x100 header + 0x2000 boot) in the 2 MB chip's Firmware area.
    SweepCase firmware{"burn-firmware", "2", m2, RandomBytes(m2, 3), {}, FirmwareWritten, true, false, {}};
    firmware.Image = RandomBytes(kFirmwareStart + kFirmwarePadded, 4);
    const uint8_t header[8] = {0, 0, 1, 0, 0, 0, 0x20, 0};   // big-endian 0x100, 0x2000
    std::memcpy(firmware.Image.data() + kFirmwareStart + 0xC, header, sizeof header);
    WriteBytes(dir.Path("firmware.img"), firmware.Image);
    firmware.Command = {"burn", dir.Path("firmware.img"), "--firmware", "--backup-dir", dir.Folder()};
    cases.push_back(firmware);

    SweepCase areas{"burn-private-verified", "42", m8, RandomBytes(m8, 5), {}, PrivateWritten, true, false, {}};
    areas.Image = RandomBytes(kPrivateStart + kPrivateLength, 6);
    WriteBytes(dir.Path("private.img"), areas.Image);
    areas.Command = {"burn", dir.Path("private.img"), "--private", "--verify-areas"};
    cases.push_back(areas);

    SweepCase verify{"verify-equal", "34", k256, RandomBytes(k256, 7), {}, FlashEqualsImage, true, false, {}};
    verify.Image = verify.Before;
    WriteBytes(dir.Path("verify.img"), verify.Image);
    verify.Command = {"verify", dir.Path("verify.img")};
    verify.Writes = false;
    cases.push_back(verify);

    SweepCase differs = verify;
    differs.Name = "verify-differs";
    differs.Before[0x12345] ^= 0x10;
    differs.DiffersBefore = true;
    cases.push_back(differs);

    SweepCase dump{"dump", "34", k256, RandomBytes(k256, 8), {}, DumpHoldsFlash, true, false, {}};
    dump.Command = {"dump", dir.Path("dump.bin")};
    dump.Writes = false;
    cases.push_back(dump);

    SweepCounts counts;
    for (const SweepCase& c : cases)
        Sweep(c, dir, counts);
    std::printf("fault sweep: %d runs, %d false successes, %d false rejects, %d runs decided by a "
                "damaged read, %d flag blocks lost\n",
                counts.Runs, counts.FalseSuccesses, counts.FalseRejects, counts.CorruptReadFailures,
                counts.FlagBlocksLost);
    EXPECT_GT(counts.Runs, 500);
}

} // namespace
