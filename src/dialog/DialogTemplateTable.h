// The two dialog templates of the tool (the main dialog and the About box) as
// plain tables: every control with its id, kind, text, position and size in
// dialog units and its style. Toolkit-free: each host of the dialog builds its
// window from these tables (the Qt layout engine places widgets by them; a
// resource generator can write them out as a DIALOGEX).
#pragma once

#include "DialogControlIds.h"

#include <cstddef>

constexpr int IDC_STATIC = -1;   // a control without an id of its own

enum class DialogItemKind
{
    DefPushButton,
    PushButton,
    Static,
    GroupBox,
    Edit,
    AutoRadioButton,
    AutoCheckBox,
    ProgressBar,
    DropDownCombo,   // editable drop-down combo box
    Icon,
};

// Style bits of an item.
constexpr unsigned kItemTabStop = 0x0001;
constexpr unsigned kItemGroup = 0x0002;       // starts a group (radio buttons)
constexpr unsigned kItemReadOnly = 0x0004;
constexpr unsigned kItemAlignCenter = 0x0008;
constexpr unsigned kItemAlignRight = 0x0010;
constexpr unsigned kItemHidden = 0x0020;
constexpr unsigned kItemDisabled = 0x0040;
constexpr unsigned kItemTransparent = 0x0080;
constexpr unsigned kItemBorder = 0x0100;
constexpr unsigned kItemSorted = 0x0200;

struct DialogItem
{
    int Id;
    DialogItemKind Kind;
    const char* Text;   // caption or label text, exactly as shown (blanks included)
    int X, Y, Width, Height;   // dialog units
    unsigned Style;
};

struct DialogTemplate
{
    int Id;
    const char* Caption;
    int Width, Height;   // client area, dialog units
    const DialogItem* Items;
    size_t Count;
};

constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_RED_ODE_VELMOR_DIALOG = 102;

extern const DialogTemplate g_mainDialogTemplate;    // 102, "Pellaro Update tool"
extern const DialogTemplate g_aboutDialogTemplate;   // 100, "About RIZ Adad"

// The item of a template with this id; null for an unknown id or IDC_STATIC.
const DialogItem* FindDialogItem(const DialogTemplate& dialogTemplate, int id);
