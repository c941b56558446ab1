// What the dialog says for each value a flash job reports: the message box it
// shows at that moment (text, caption, icon) and the status texts of its
// transfers. Toolkit-free, shared by every host of the dialog.
#pragma once

#include "FlashJobEvents.h"
#include "FlashProgrammer.h"

#include <string>

enum class MessageIcon
{
    Error,
    Information,
    Warning,
};

struct JobMessageBox
{
    std::string Text;
    std::string Caption;
    MessageIcon Icon = MessageIcon::Error;
};

// The box the dialog shows for `event`; false when the event shows none.
bool FlashJobMessageBox(const FlashJobEvent& event, JobMessageBox& box);
// The same with the break between the paragraphs of a two-paragraph box (the
// disk-full box) written as `paragraphBreak` (the box has "\r\n\r\n"; " "
// gives the box as one line).
bool FlashJobMessageBox(const FlashJobEvent& event, JobMessageBox& box, const char* paragraphBreak);

// "Status: Write", "Status: Compare", "Status: Read".
const char* TransferStatusText(TransferPhase phase);
// The status between and after transfers.
extern const char kStatusWaitText[];
// The last line of the completion box that names the updated areas.
extern const char kAreasUpdatedLine[];

// The eight texts of the "Flash Information" group.
struct FlashIdTexts
{
    char DeviceName[64];
    char PageSize[24];
    char SectorSize[24];
    char TotalBlock[16];
    char DeviceId[16];
    char PagesPerSector[16];
    char SectorsPerBlock[16];
    char TotalSize[24];
};

// The texts after Get ID gave `result` on `programmer`: all of them for an
// identified chip, the row alone in DeviceName for an unknown one, all empty
// otherwise.
FlashIdTexts FormatFlashIdTexts(GetIdResult result, const CFlashProgrammer& programmer);
