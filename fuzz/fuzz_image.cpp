// Firmware images: the header and version helpers, the command line's
// image-info facts, and the burn plan checks of the flash programmer on a
// simulated device. The input's first bytes choose the chip, the Burn Area
// choice and the image's length; the rest is laid over the firmware header
// (and the image's start), the remainder of the image being zero.
// Invariant: a burn the plan checks let start never asks the device for an
// access it refuses (beyond the chip, beyond the image).
#include "CliCommands.h"
#include "Diagnostics.h"
#include "FlashImage.h"
#include "FlashProgrammer.h"
#include "HidSimBackend.h"
#include "SimDevice.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

class CQuietFrontEnd : public CFlashJobObserver
{
public:
    void OnFlashJobEvent(const FlashJobEvent&) override {}
    BurnAreaChoice CurrentBurnAreaChoice() override
    {
        BurnAreaChoice choice;
        choice.EntireFlash = Entire;
        choice.OtherArea = !Entire;
        choice.Ticked = Areas;
        return choice;
    }

    bool Entire = false;
    uint8_t Areas = 0;
};

// Chips small enough to burn quickly, and ones too small for the firmware area.
constexpr uint32_t kChipRows[] = {12, 0, 5, 20, 42};

struct Rig
{
    Rig()
    {
        for (const uint32_t row : kChipRows) {
            SimDeviceOptions options;
            options.ChipRow = row;
            options.LogRequests = false;
            std::string error;
            std::unique_ptr<CSimDevice> device = CSimDevice::Create(options, error);
            devices.emplace_back(device ? device.release() : nullptr);
        }
        fd = memfd_create("fuzz-image", 0);
        Check(fd >= 0);
        path = "/proc/self/fd/" + std::to_string(fd);
        null = std::fopen("/dev/null", "w");
    }
    std::vector<std::shared_ptr<CSimDevice>> devices;
    int fd = -1;
    std::string path;
    FILE* null = nullptr;
};

uint32_t ReadLe24(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CNullDiagnosticsSink quiet;   // the diagnostics lines are not what is checked
    SetDiagnosticsSink(&quiet);
    static Rig rig;
    if (size < 5)
        return 0;
    const uint32_t chip = data[0] % (sizeof kChipRows / sizeof kChipRows[0]);
    const uint8_t choice = data[1];
    // Up to 0x3FFFFF bytes: around the firmware area and most chips' sizes.
    const uint32_t length = ReadLe24(data + 2) & 0x3FFFFF;
    data += 5;
    size -= 5;

    // The image: zero, the input laid over the header region, its first bytes
    // also at the start.
    std::vector<uint8_t> image(length, 0);
    if (length > FIRMWARE_AREA_START && size > 0) {
        const size_t n = std::min<size_t>(size, length - FIRMWARE_AREA_START);
        std::memcpy(image.data() + FIRMWARE_AREA_START, data, n);
    }
    const size_t atStart = std::min<size_t>(size, std::min<uint32_t>(length, 64));
    if (atStart > 0)
        std::memcpy(image.data(), data, atStart);

    // The helpers on the image as it is.
    char text[64] = "";
    const int hasVersion = FormatImageVersion(image.data(), length, text, sizeof text);
    Check(hasVersion == 0 || std::strlen(text) == 11);
    uint32_t headerLength = 0;
    uint32_t bootSize = 0;
    if (ReadFirmwareHeader(image.data(), length, &headerLength, &bootSize)) {
        Check(length >= FIRMWARE_BOOT_SIZE_OFFSET + 4);
        uint32_t padded = 0;
        const uint32_t sector = 1u << (choice % 20);
        if (PadToSectors(headerLength + bootSize, sector, &padded))
            Check(padded >= headerLength + bootSize && padded % sector == 0);
    }

    // The file as the tools read it.
    Check(ftruncate(rig.fd, 0) == 0);
    Check(pwrite(rig.fd, image.data(), length, 0) == static_cast<ssize_t>(length));
    {
        const char* argv[] = {"pellaro", "image-info", rig.path.c_str(), "--json"};
        RunPellaro(4, argv, rig.null, rig.null, false);
    }

    // The programmer's plan checks, and the burn they let start.
    std::shared_ptr<CSimDevice> device = rig.devices[chip];
    if (!device)
        return 0;
    CHidSimBackend backend;
    backend.AddNode(device);
    {
        CDeviceSession session(backend);
        uint32_t index = 0;
        Check(session.OpenDevice(0x32ED, 0x3200, &index) == OpenDeviceResult::Opened);
        CQuietFrontEnd frontEnd;
        frontEnd.Entire = choice & 0x80;
        frontEnd.Areas = choice & 7;
        CFlashProgrammer programmer(session, frontEnd);
        Check(programmer.GetId() == GetIdResult::Identified);
        if (programmer.ChooseBurnFile(rig.path.c_str())) {
            const StartResult started = programmer.StartBurn();
            programmer.WaitForWorker();
            if (started == StartResult::Started) {
                const BurnOutcome outcome = programmer.LastBurn();
                // The plan held: the device took every request.
                Check(outcome.Failure.Kind != FailureKind::Stalled &&
                      outcome.Failure.Kind != FailureKind::DoesNotFit);
            }
        }
        session.CloseDevice();
    }
    return 0;
}
