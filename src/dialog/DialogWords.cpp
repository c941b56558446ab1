/*
 * Turns flash job events and Get ID results into the texts the dialog shows. The event switch
 * either fills a JobMessageBox and returns true, or returns false for events that have no box. Two
 * small helpers set the caption and icon that go with each text. The Flash Information texts are
 * formatted into fixed char arrays taken from the programmer's chip index and geometry.
 */
#include "DialogWords.h"

#include <cstdio>

namespace {

// The disk-full box has two paragraphs.
const char kDiskFullFirst[] =
    "The disk containing dump file has run out of space, so the dump filter has been stopped.";
// The disk-full box joins the first and second paragraphs with the caller's break string in the
// event switch.
const char kDiskFullSecond[] =
    "You must set a new dump file name or restart the graph to clear this filter error.";

// Sets all three fields, so nothing is left over from an earlier use of the box. The text is taken
// by value and moved in.
void Error(JobMessageBox& box, std::string text)
{
    box.Text = std::move(text);
    box.Caption = "Error";
    box.Icon = MessageIcon::Error;
}

void Info(JobMessageBox& box, std::string text)
{
    box.Text = std::move(text);
    box.Caption = "Info";
    box.Icon = MessageIcon::Information;
}

} // namespace

const char kStatusWaitText[] = "Status: Wait";
const char kAreasUpdatedLine[] = "has updated, please replug-in device!";

const char* TransferStatusText(TransferPhase phase)
{
    switch (phase) {
    case TransferPhase::Write: return "Status: Write";
    case TransferPhase::Compare: return "Status: Compare";
    // Read falls through to the shared return, so any other phase value also reads "Status: Read".
    case TransferPhase::Read: break;
    }
    return "Status: Read";
}

bool FlashJobMessageBox(const FlashJobEvent& event, JobMessageBox& box)
{
    // Keeps the two-paragraph layout of the disk-full box with a blank line between the
    // paragraphs.
    return FlashJobMessageBox(event, box, "\r\n\r\n");
}

bool FlashJobMessageBox(const FlashJobEvent& event, JobMessageBox& box, const char* paragraphBreak)
{
    switch (event.Kind) {
    case FlashJobEventKind::NoBurnFile:
        Error(box, "Please select the burn file !");
        return true;
    case FlashJobEventKind::NoDumpFile:
        Error(box, "Please select the dump file !");
        return true;
    case FlashJobEventKind::NotIdentified:
        Error(box, "Please execute Get ID function !");
        return true;
    case FlashJobEventKind::ImageDoesNotFit: {
        // The record's detail says what does not fit; a burn also says what
        // became of the flash.
        std::string text = event.Failure ? event.Failure->Detail : "";
        // Only a burn says what became of the flash; a dump or verify shows the detail alone. A
        // null Failure leaves the detail empty.
        if (event.Job == FlashJob::Burn)
            text += event.AnythingSent ? " The burn has stopped." : " Nothing was written.";
        Error(box, text);
        return true;
    }
    case FlashJobEventKind::NoAreaSelected:
        Error(box, "No any item is selected in Other Area !");
        return true;
    case FlashJobEventKind::CompareFailed:
        Error(box, "FlashWrite -- Compare failed");
        return true;
    case FlashJobEventKind::DiskFull:
        box.Text = std::string(kDiskFullFirst) + paragraphBreak + kDiskFullSecond;
        box.Caption = "Dump Filter failure";
        box.Icon = MessageIcon::Warning;
        return true;
    case FlashJobEventKind::BurnCompleted: {
        // Areas 0 means the entire flash was burnt; without a passed verification no box is shown.
        if (event.Areas == 0) {
            if (!event.EntireVerified)
                return false;
            Info(box, "The entire flash has updated, please replug-in device!");
            return true;
        }
        std::string text;
        // Bit n names row n of g_flashAreas. The labels are joined in row order with no separator;
        // for example, Areas 0b101 gives the row 0 label followed by the row 2 label. Bits at or
        // above FLASH_AREA_COUNT are ignored.
        for (int row = 0; row < FLASH_AREA_COUNT; ++row) {
            if (event.Areas & (1u << row))
                text += g_flashAreas[row].Label;
        }
        Info(box, text + "\n " + kAreasUpdatedLine);
        return true;
    }
    case FlashJobEventKind::DumpCompleted:
        Info(box, "Dump firmware has finished!");
        return true;
    // Progress and lifecycle events have no box; the caller updates the statics and the bar for
    // them instead.
    case FlashJobEventKind::TransferBegun:
    case FlashJobEventKind::TransferProgress:
    case FlashJobEventKind::TransferComplete:
    case FlashJobEventKind::RangeStarted:
    case FlashJobEventKind::RangeFinished:
    case FlashJobEventKind::JobEnded:
        break;
    }
    return false;
}

FlashIdTexts FormatFlashIdTexts(GetIdResult result, const CFlashProgrammer& programmer)
{
    // Value-initialisation leaves every array as an empty string, which is what every early return
    // relies on.
    FlashIdTexts out{};
    const uint32_t index = programmer.m_nFlashChipIndex;
    if (result == GetIdResult::UnknownChip) {
        std::snprintf(out.DeviceName, sizeof out.DeviceName, "Unknown chip (index %u)", index);
        return out;
    }
    // A failed request, or an index outside g_flashChips, leaves all eight texts empty.
    if (result != GetIdResult::Identified || index >= FLASH_CHIP_COUNT)
        return out;
    const FlashChipInfo& chip = g_flashChips[index];
    const FlashGeometry& geometry = programmer.m_flashGeometry;
    std::snprintf(out.DeviceName, sizeof out.DeviceName, "%s", chip.Name ? chip.Name : "");
    std::snprintf(out.PageSize, sizeof out.PageSize, "%d bytes", static_cast<int>(geometry.PageSize));
    std::snprintf(out.SectorSize, sizeof out.SectorSize, "%d bytes",
                  static_cast<int>(geometry.SectorSize));
    std::snprintf(out.TotalBlock, sizeof out.TotalBlock, "%d", static_cast<int>(geometry.TotalBlocks));
    // Shows the table row found by Get ID, not a raw ID read from the chip.
    std::snprintf(out.DeviceId, sizeof out.DeviceId, "%d", static_cast<int>(index));
    // Guards against dividing by zero; for example, a sector size of 4096 and a page size of 256
    // give "16".
    const uint32_t pagesPerSector = geometry.PageSize ? geometry.SectorSize / geometry.PageSize : 0;
    std::snprintf(out.PagesPerSector, sizeof out.PagesPerSector, "%d",
                  static_cast<int>(pagesPerSector));
    std::snprintf(out.SectorsPerBlock, sizeof out.SectorsPerBlock, "%d",
                  static_cast<int>(geometry.SectorsPerBlock));
    // Shifting right by 10 divides by 1024 and truncates, so 2097152 shows as "2048 KB".
    std::snprintf(out.TotalSize, sizeof out.TotalSize, "%d KB",
                  static_cast<int>(programmer.m_nFlashSize >> 10));
    return out;
}
