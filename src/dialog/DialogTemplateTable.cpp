/*
 * Holds the dialogs' layouts as constant data in dialog units: every row of an item table gives
 * id, kind, text, position, size and style bits. Both templates point at their item arrays in the
 * anonymous namespace and compute their item counts from the array sizes. Hosts read the templates
 * directly or look up one control with FindDialogItem. The row order is the template order, so
 * moving a row changes the tab order as well as the creation order. The only state is this
 * read-only data, so any thread may read it at any time.
 */
#include "DialogTemplateTable.h"

namespace {

using K = DialogItemKind;

// Shorthand for the tab-stop bit, the style used most often, so that each row fits on one line. A
// row whose style column is 0 has no tab stop. The other bits are spelled out, and their
// combinations are written with |.
constexpr unsigned TAB = kItemTabStop;

// Main dialog, in template order (which is also the tab order).
const DialogItem kMainItems[] = {
    {1, K::DefPushButton, "OK", 141, 336, 50, 14, TAB},
    {IDC_STATIC, K::Static, "HID Device Info:", 6, 32, 53, 8, 0},
    {IDC_DEVICE_INFO, K::Edit, "", 62, 30, 253, 14, TAB | kItemReadOnly | kItemBorder},
    {IDC_WRITE, K::PushButton, "Write", 268, 72, 50, 14, TAB},
    {IDC_STATIC, K::Static, "Addr : 0x", 54, 58, 33, 8, 0},
    {IDC_REG_ADDR, K::Edit, "", 89, 55, 40, 14, TAB | kItemBorder},
    {IDC_STATIC, K::Static, "Value : 0x", 149, 58, 34, 8, 0},
    {IDC_REG_VALUE, K::Edit, "", 186, 55, 40, 14, TAB | kItemAlignRight | kItemBorder},
    {IDC_READ, K::PushButton, "Read", 268, 54, 50, 14, TAB},
    {IDC_STATIC, K::Static, "Burn File:", 6, 169, 32, 8, 0},
    {IDC_BURN_FILE, K::Edit, "", 43, 166, 250, 14, TAB | kItemBorder},
    {IDC_BURN_BROWSE, K::PushButton, "...", 296, 166, 27, 14, TAB},
    {IDC_PROGRESS, K::ProgressBar, "", 43, 184, 190, 14, kItemBorder},
    {IDC_STATUS, K::Static, "Static", 6, 183, 30, 21, 0},
    {IDC_CURRENT, K::Static, "Static", 233, 187, 40, 8, kItemAlignRight},
    {IDC_STATIC, K::Static, "/", 273, 187, 8, 8, kItemAlignCenter},
    {IDC_TOTAL, K::Static, "Static", 279, 187, 43, 8, 0},
    {IDC_STATIC, K::Static, "Dump File:", 6, 203, 36, 8, 0},
    {IDC_DUMP_FILE, K::Edit, "", 43, 201, 250, 14, TAB | kItemBorder},
    {IDC_GET_ID, K::PushButton, "Get ID", 80, 293, 50, 14, TAB},
    {IDC_DUMP_BROWSE, K::PushButton, "...", 296, 201, 27, 14, TAB},
    {IDC_STATIC, K::GroupBox, "Flash Information", 4, 111, 322, 200, 0},
    {IDC_BURN, K::PushButton, "Burn", 141, 293, 50, 14, TAB},
    {IDC_DUMP, K::PushButton, "Dump", 202, 293, 50, 14, TAB},
    {IDC_STATIC, K::Static, "Device Name :", 10, 121, 49, 8, 0},
    {IDC_STATIC, K::Static, "Page Size     :", 10, 131, 47, 8, 0},
    {IDC_STATIC, K::Static, "Sector Size   :", 10, 141, 47, 8, 0},
    {IDC_STATIC, K::Static, "Total Block    :", 10, 151, 50, 8, 0},
    {IDC_DEVICE_NAME, K::Static, "", 64, 121, 55, 8, 0},
    {IDC_PAGE_SIZE, K::Static, "", 64, 131, 55, 8, 0},
    {IDC_SECTOR_SIZE, K::Static, "", 64, 141, 55, 8, 0},
    {IDC_TOTAL_BLOCK, K::Static, "", 64, 151, 55, 8, 0},
    {IDC_STATIC, K::Static, "Device ID            :", 151, 121, 63, 8, 0},
    {IDC_STATIC, K::Static, "Pages per Sector :", 151, 131, 68, 8, 0},
    {IDC_STATIC, K::Static, "Sectors per block :", 151, 141, 65, 8, 0},
    {IDC_STATIC, K::Static, "Total Size           :", 151, 151, 67, 8, 0},
    {IDC_DEVICE_ID, K::Static, "", 220, 121, 55, 8, 0},
    {IDC_PAGES_PER_SECTOR, K::Static, "", 220, 131, 55, 8, 0},
    {IDC_SECTORS_PER_BLOCK, K::Static, "", 220, 141, 55, 8, 0},
    {IDC_TOTAL_SIZE, K::Static, "", 220, 151, 55, 8, 0},
    {IDC_STATIC, K::Static, "Device VID : 0x", 15, 12, 51, 8, 0},
    {IDC_VID, K::Edit, "", 67, 9, 29, 14, TAB | kItemAlignCenter | kItemBorder},
    {IDC_PID, K::Edit, "", 135, 9, 29, 14, TAB | kItemAlignCenter | kItemBorder},
    {IDC_STATIC, K::Static, "PID : 0x", 106, 12, 26, 8, 0},
    {IDC_OPEN_DEVICE, K::PushButton, "Open Device", 196, 9, 50, 14, TAB},
    {IDC_STATIC, K::GroupBox, "Device Setting", 3, 1, 313, 26, 0},
    {IDC_ENTIRE_FLASH, K::AutoRadioButton, "Entire Flash", 11, 226, 54, 10, 0},
    {IDC_OTHER_AREA, K::AutoRadioButton, "Other Area", 67, 226, 52, 10, 0},
    {IDC_STATIC, K::GroupBox, "Burn Area", 6, 217, 315, 36, 0},
    {IDC_FIRMWARE, K::AutoCheckBox, "Firmware", 122, 226, 47, 10, TAB},
    {IDC_PRIVATE_DATA, K::AutoCheckBox, "Private Data", 122, 238, 55, 10, TAB},
    {IDC_CUSTOMIZED_DATA, K::AutoCheckBox, "Customized Data", 183, 227, 71, 10, TAB},
    {IDC_STATIC, K::GroupBox, "Version Info", 7, 252, 315, 35, 0},
    {IDC_STATIC, K::Static, ".hex :", 10, 267, 20, 8, 0},
    {IDC_IMAGE_VERSION, K::Edit, "", 31, 265, 49, 14, TAB | kItemAlignCenter | kItemBorder},
    {IDC_STATIC, K::Static, "Firmware :", 88, 267, 38, 8, 0},
    {IDC_FW_VERSION, K::Edit, "", 129, 265, 49, 14, TAB | kItemAlignCenter | kItemBorder},
    {IDC_GET_FW_VER, K::PushButton, "Get FW Ver.", 202, 265, 50, 14, TAB},
    {IDC_STATIC, K::GroupBox, "Peripheral Read && Write", 3, 46, 319, 62, 0},
    {IDC_MODE_REGISTER, K::AutoRadioButton, "Register", 7, 57, 43, 10, kItemGroup},
    {IDC_MODE_IIC, K::AutoRadioButton, "IIC", 7, 74, 25, 10, 0},
    {IDC_MODE_GPIO, K::AutoRadioButton, "GPIO", 7, 91, 32, 10, 0},
    {IDC_STATIC, K::Static, "Addr : 0x", 43, 76, 31, 8, kItemTransparent},
    {IDC_IIC_ADDR, K::Edit, "", 77, 73, 27, 14, TAB | kItemAlignCenter | kItemBorder},
    {IDC_STATIC, K::Static, "Ret cocde : 0x", 189, 76, 48, 8, 0},
    {IDC_IIC_RET_CODE, K::Edit, "", 238, 73, 27, 14, TAB | kItemAlignCenter | kItemBorder},
    {IDC_STATIC, K::Static, "Data : 0x", 115, 76, 31, 8, kItemTransparent},
    {IDC_IIC_DATA, K::Edit, "", 150, 73, 27, 14, TAB | kItemAlignCenter | kItemBorder},
    {IDC_GPIO_NUMBER, K::DropDownCombo, "", 70, 91, 42, 12, TAB | kItemSorted},
    {IDC_STATIC, K::Static, "Number", 42, 92, 27, 8, kItemTransparent},
    {IDC_GPIO_DIRECTION, K::DropDownCombo, "", 149, 91, 42, 30, TAB | kItemSorted},
    {IDC_STATIC, K::Static, "Direction", 118, 92, 30, 8, kItemTransparent},
    {IDC_STATIC, K::Static, "Value", 213, 93, 19, 8, kItemTransparent},
    {IDC_GPIO_VALUE, K::Edit, "", 237, 90, 27, 14, TAB | kItemAlignCenter | kItemBorder},
    {IDC_SET_GPIO, K::PushButton, "Set GPIO", 268, 90, 50, 14, TAB},
    {IDC_HDMI_INFO, K::Edit, "", 39, 315, 237, 14, TAB | kItemReadOnly | kItemBorder},
    {IDC_GET_HDMI_INFO, K::PushButton, "Get HDMI Info.", 277, 315, 50, 14, TAB},
    {IDC_STATIC, K::Static, "HDMI Info:", 2, 318, 36, 8, 0},
    {IDC_TEST, K::PushButton, "Test", 265, 335, 50, 14, TAB | kItemHidden},
};

// About box: the application icon, the product line and an OK button.
const DialogItem kAboutItems[] = {
    {IDC_STATIC, K::Icon, "", 14, 14, 21, 20, 0},
    {IDC_STATIC, K::Static, "Pellaro Update Tool, Version 1.0.5.0", 42, 14, 114, 8, 0},
    {IDC_STATIC, K::Static, "Velmor UVC Applications", 42, 26, 114, 8, 0},
    {1, K::DefPushButton, "OK", 113, 41, 50, 14, TAB | kItemGroup},
};

} // namespace

// The main dialog's client area is 332 by 358 dialog units. The item count comes from the size of
// the array, so adding or removing a row in kMainItems keeps Count right without further edits.
const DialogTemplate g_mainDialogTemplate = {
    IDD_RED_ODE_VELMOR_DIALOG, "Pellaro Update tool", 332, 358, kMainItems,
    sizeof kMainItems / sizeof kMainItems[0]};

// The About box is 170 by 62 dialog units, and its count is derived from kAboutItems in the same
// way.
const DialogTemplate g_aboutDialogTemplate = {
    IDD_ABOUTBOX, "About RIZ Adad", 170, 62, kAboutItems, sizeof kAboutItems / sizeof kAboutItems[0]};

// Searches the template's items in template order and returns a pointer into the constant table.
// The pointer stays valid for the life of the program and must not be freed.
const DialogItem* FindDialogItem(const DialogTemplate& dialogTemplate, int id)
{
    // Many labels and group boxes share IDC_STATIC (-1), so an answer for that id would be
    // arbitrary. It is refused before the scan.
    if (id == IDC_STATIC)
        return nullptr;
    // A linear scan over Count items; templates are small and lookups are rare, so no index is
    // kept.
    for (size_t i = 0; i < dialogTemplate.Count; ++i) {
        // The first matching row wins. If two rows carried the same id, the later one could never
        // be found.
        if (dialogTemplate.Items[i].Id == id)
            return &dialogTemplate.Items[i];
    }
    // An id that no row carries, including an id from another template, gives null, which callers
    // must check before use.
    return nullptr;
}
