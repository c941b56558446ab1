// What the main dialog's logic asks of the window it runs in, in the terms of
// the dialog template: a control by its id, message boxes, the file dialogs,
// the per-user setting, "run this on the dialog's thread" and closing. Each
// toolkit's dialog implements it once (the Qt dialog on Linux, a Win32 dialog
// on Windows); the handlers in CMainDialogLogic are written against it alone.
//
// Every call comes on the dialog's thread, except ScheduleRunPosted, which any
// thread may make. Texts are UTF-8.
#pragma once

#include "DialogWords.h"

#include <cstdint>
#include <string>

// A file the user chose: the name to open it by and the path as the dialog
// shows it (native separators).
struct ChosenFile
{
    std::string FileName;
    std::string ShownPath;
};

class CDialogHost
{
public:
    virtual ~CDialogHost() = default;

    // Controls, by template id.
    virtual std::string GetText(int id) = 0;
    // Sets the text of an edit, a static or a button. A read-only edit shows
    // the start of its text.
    virtual void SetText(int id, const std::string& text) = 0;
    virtual bool IsEnabled(int id) = 0;
    virtual void Enable(int id, bool enable) = 0;
    // Radio buttons and check boxes.
    virtual bool IsChecked(int id) = 0;
    virtual void SetCheck(int id, bool checked) = 0;
    // Combo boxes: replaces the items; selects one (-1: none); the selected
    // item's index, -1 when none is selected or the user typed over it.
    virtual void SetComboItems(int id, const char* const* items, int count) = 0;
    virtual void SetComboSelection(int id, int index) = 0;
    virtual int GetComboSelection(int id) = 0;
    // Hex edits: CHexEdit's SetValue, and the number of characters the user
    // may type or paste.
    virtual void SetHexValue(int id, uint32_t value, bool hexadecimal, uint8_t widthCode) = 0;
    virtual void SetLimitText(int id, int limit) = 0;
    // The hint a control shows when the pointer rests on it ("": none).
    virtual void SetToolTip(int id, const std::string& text) = 0;
    // Progress bar: range 0..maximum, position.
    virtual void SetProgressRange(int id, int maximum) = 0;
    virtual void SetProgressPos(int id, int position) = 0;

    // A message box with an OK button. Owned: modal to the dialog, returns
    // when dismissed; not owned: without owner, the dialog stays usable, and
    // returns at once. `details` is shown below the text ("": none).
    virtual void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon,
                            bool owned, const std::string& details) = 0;
    // The file dialogs; false when the user cancels.
    virtual bool ChooseOpenFile(ChosenFile& file) = 0;
    virtual bool ChooseSaveFile(ChosenFile& file) = 0;
    // The About box, modal.
    virtual void ShowAbout() = 0;

    // The per-user setting "IsAccessAll" (section "Settings" under the company
    // key): its low byte, 1 when absent; storing returns false on failure.
    virtual uint8_t ReadIsAccessAll() = 0;
    virtual bool WriteIsAccessAll(uint8_t value) = 0;

    // Has the dialog's thread call CMainDialogLogic::RunPosted once, after
    // what it is doing now. Any thread.
    virtual void ScheduleRunPosted() = 0;
    // Ends the modal run with OK (true) or Cancel.
    virtual void EndDialog(bool ok) = 0;
    // A close request to the window, as the close box makes it (it comes
    // back as OnCancel).
    virtual void RequestClose() = 0;
};
