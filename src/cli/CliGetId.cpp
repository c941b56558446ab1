// get-id, and the flash chip line of info.
#include "CliFlashRun.h"
#include "CliCommandList.h"

#include "DialogWords.h"

#include <cstdio>
#include <utility>

// This uses its own observer and programmer, not a CFlashRun, with progress off. An identification
// failure returns the programmer's recorded failure.
int RunGetId(CliContext& c)
{
    CCliJobObserver observer(c, ProgressMode::Off);
    CFlashProgrammer programmer(c.Session, observer);
    const GetIdResult result = programmer.GetId();
    if (result != GetIdResult::Identified)
        return c.Fail(programmer.LastFailure());
    const FlashIdTexts t = FormatFlashIdTexts(result, programmer);

    const FlashGeometry& g = programmer.m_flashGeometry;
    c.Report.Json.BeginObject()
        .Field("device_id", programmer.m_nFlashChipIndex)
        .Field("device_name", t.DeviceName)
        .Field("page_size", static_cast<uint32_t>(g.PageSize))
        .Field("sector_size", g.SectorSize)
        .Field("total_blocks", static_cast<uint32_t>(g.TotalBlocks))
        .Field("pages_per_sector", g.PageSize ? g.SectorSize / g.PageSize : 0u)
        .Field("sectors_per_block", static_cast<uint32_t>(g.SectorsPerBlock))
        .Field("total_size", programmer.m_nFlashSize)
        .EndObject();
    const std::pair<const char*, const char*> fields[] = {
        {"Device Name", t.DeviceName},       {"Page Size", t.PageSize},
        {"Sector Size", t.SectorSize},       {"Total Block", t.TotalBlock},
        {"Device ID", t.DeviceId},           {"Pages per Sector", t.PagesPerSector},
        {"Sectors per block", t.SectorsPerBlock}, {"Total Size", t.TotalSize},
    };
    std::string text;
    for (const auto& field : fields) {
        char line[128];
        // The label and its colon are left-aligned in 18 columns, so each value starts in the same
        // column.
        std::snprintf(line, sizeof line, "%-18s %s\n", (std::string(field.first) + ":").c_str(),
                      field.second);
        text += line;
    }
    c.Report.Text = text;
    c.Report.Summary = std::string(t.DeviceName) + " (row " + t.DeviceId + ", " + t.TotalSize + ")";
    return CLI_EXIT_OK;
}

// On failure this writes a JSON null in place of the object and fills `failure`, leaving `line`
// untouched. On success it sets the short line and writes the row, the name and the total size.
bool DescribeFlashChip(CliContext& c, std::string& line, CJsonWriter& json, FailureRecord& failure)
{
    CCliJobObserver observer(c, ProgressMode::Off);
    CFlashProgrammer programmer(c.Session, observer);
    const GetIdResult result = programmer.GetId();
    if (result != GetIdResult::Identified) {
        failure = programmer.LastFailure();
        json.Null();
        return false;
    }
    const FlashIdTexts t = FormatFlashIdTexts(result, programmer);
    line = std::string(t.DeviceName) + " (row " + t.DeviceId + ", " + t.TotalSize + ")";
    json.BeginObject()
        .Field("row", programmer.m_nFlashChipIndex)
        .Field("name", t.DeviceName)
        .Field("total_size", programmer.m_nFlashSize)
        .EndObject();
    return true;
}

