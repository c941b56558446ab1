// image-info: what an image file holds, without a device.
#include "CliFlashRun.h"
#include "CliCommandList.h"

#include <cstdio>

// Reports what an image file contains without a device. It checks the path, loads the file through
// CFlashFile, rejects an empty image, derives ImageFacts with ExamineImage, and closes the file
// before any output is built. The same facts feed two outputs: a JSON object in c.Report.Json,
// where each fact the image lacks becomes null, and aligned text rows in c.Report.Text, each label
// padded to 17 columns. A load failure keeps the loader's failure kind but exits with the usage
// code. Each area's coverage compares where the image ends with where that area ends, and the
// entire flash is always reported as covered.
int RunImageInfo(CliContext& c)
{
    const std::string path = c.Args.Args[0];
    const std::string problem = ImageFileProblem(path);
    if (!problem.empty())
        return c.Fail(FailureKind::Usage, problem);
    CFlashFile file;
    if (!file.LoadImageFile(path.c_str()))
        return c.Fail(file.LastFailure(), "", CLI_EXIT_USAGE);
    if (file.m_nImageLength == 0)
        return c.Fail(FailureKind::Usage, path + " is empty");
    const ImageFacts f = ExamineImage(file.m_pImage.get(), file.m_nImageLength);
    file.CloseFlashFile();

    {
        CJsonWriter& json = c.Report.Json;
        json.BeginObject().Field("image", path).Field("size", f.Size);
        json.Key("version");
        f.HasVersion ? json.String(f.Version) : json.Null();
        json.Key("header_length");
        f.HasHeader ? json.Number(f.HeaderLength) : json.Null();
        json.Key("boot_size");
        f.HasHeader ? json.Number(f.BootSize) : json.Null();
        json.Key("firmware_length");
        f.HasHeader ? json.Number(f.FirmwareLength) : json.Null();
        json.Key("firmware_length_4k");
        f.Padded4k ? json.Number(f.Padded4k) : json.Null();
        json.Key("firmware_length_64k");
        f.Padded64k ? json.Number(f.Padded64k) : json.Null();
        json.Key("covers")
            .BeginObject()
            .Field("entire", true)
            .Field("firmware_4k", f.Covers4k)
            .Field("firmware_64k", f.Covers64k)
            .Field("private", f.CoversPrivate)
            .Field("customized", f.CoversCustomized)
            .EndObject();
        json.EndObject();
    }

    auto row = [](const char* label, const std::string& value) {
        char head[32];
        std::snprintf(head, sizeof head, "%-17s ", label);
        return head + value + "\n";
    };
    std::string text = row("Image:", path);
    text += row("Size:", std::to_string(f.Size) + " bytes (" + Hex(f.Size) + ")");
    text += row("Version:", f.HasVersion ? f.Version : "none (too short)");
    if (f.HasHeader) {
        text += row("Header length:", Hex(f.HeaderLength));
        text += row("Boot size:", Hex(f.BootSize));
        text += row("Firmware length:", Hex(f.FirmwareLength));
        if (f.Padded4k)
            text += row("Padded:", Hex(f.Padded4k) + " (4 KB sectors), " + Hex(f.Padded64k) +
                                       " (64 KB sectors)");
    } else {
        text += row("Firmware header:", "none (the image ends before " +
                                            Hex(FIRMWARE_BOOT_SIZE_OFFSET + 4) + ")");
    }
    text += row("Entire flash:", "from 0 to " + Hex(f.Size) + " (a chip of at least " +
                                     std::to_string((static_cast<uint64_t>(f.Size) + 1023) / 1024) +
                                     " KB)");
    std::string firmware;
    if (!f.HasHeader)
        firmware = "not covered (no firmware header)";
    else if (!f.Padded4k)
        firmware = "not covered (the firmware length " + Hex(f.FirmwareLength) +
                   " does not fit the area)";
    else if (f.Covers64k)
        firmware = "covered";
    else if (f.Covers4k)
        firmware = "covered for chips with 4 KB sectors only (with 64 KB sectors the firmware needs " +
                   Hex(FIRMWARE_AREA_START + f.Padded64k) + ")";
    else
        firmware = "not covered (the image ends at " + Hex(f.Size) + ", the firmware needs " +
                   Hex(FIRMWARE_AREA_START + f.Padded4k) + ")";
    text += row("Firmware area:", firmware);
    for (int area = kAreaPrivate; area < FLASH_AREA_COUNT; ++area) {
        const uint32_t end = g_flashAreas[area].Start + g_flashAreas[area].Length;
        const bool covered = area == kAreaPrivate ? f.CoversPrivate : f.CoversCustomized;
        text += row(area == kAreaPrivate ? "Private area:" : "Customized area:",
                    covered ? "covered"
                            : "not covered (the image ends at " + Hex(f.Size) + ", the area at " +
                                  Hex(end) + ")");
    }
    c.Report.Text = text;
    return CLI_EXIT_OK;
}
