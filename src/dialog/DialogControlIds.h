// The main dialog's control ids: the numbers are the dialog template's, the
// names say each control's role. Every host of the dialog and its tests use
// these names.
#pragma once

// Device Setting
constexpr int IDC_DEVICE_INFO = 1001;        // read-only edit: the opened device
constexpr int IDC_VID = 1025;                // hex edit: vendor id
constexpr int IDC_PID = 1026;                // hex edit: product id
constexpr int IDC_OPEN_DEVICE = 1027;        // button "Open Device"

// Peripheral read/write panel
constexpr int IDC_MODE_REGISTER = 1044;      // radio "Register"
constexpr int IDC_MODE_IIC = 1045;           // radio "IIC"
constexpr int IDC_MODE_GPIO = 1046;          // radio "GPIO"
constexpr int IDC_REG_ADDR = 1004;           // hex edit: register address
constexpr int IDC_REG_VALUE = 1005;          // hex edit: register value
constexpr int IDC_IIC_ADDR = 1022;           // hex edit: IIC device address
constexpr int IDC_IIC_RET_CODE = 1023;       // hex edit: IIC result code
constexpr int IDC_IIC_DATA = 1024;           // hex edit: IIC data
constexpr int IDC_GPIO_NUMBER = 1048;        // combo: GPIO pin
constexpr int IDC_GPIO_DIRECTION = 1049;     // combo: GPIO direction
constexpr int IDC_GPIO_VALUE = 1050;         // hex edit: GPIO level
constexpr int IDC_WRITE = 1003;              // button "Write"
constexpr int IDC_READ = 1006;               // button "Read"
constexpr int IDC_SET_GPIO = 1051;           // button "Set GPIO"

// Flash Information
constexpr int IDC_GET_ID = 1014;             // button "Get ID"
constexpr int IDC_DEVICE_NAME = 1018;
constexpr int IDC_PAGE_SIZE = 1019;
constexpr int IDC_SECTOR_SIZE = 1020;
constexpr int IDC_TOTAL_BLOCK = 1021;
constexpr int IDC_DEVICE_ID = 1028;
constexpr int IDC_PAGES_PER_SECTOR = 1029;
constexpr int IDC_SECTORS_PER_BLOCK = 1030;
constexpr int IDC_TOTAL_SIZE = 1031;

// Burn and dump
constexpr int IDC_BURN_FILE = 1007;          // edit: burn file path
constexpr int IDC_BURN_BROWSE = 1008;        // button "..." of the burn file
constexpr int IDC_DUMP_FILE = 1013;          // edit: dump file path
constexpr int IDC_DUMP_BROWSE = 1015;        // button "..." of the dump file
constexpr int IDC_BURN = 1016;               // button "Burn"
constexpr int IDC_DUMP = 1017;               // button "Dump"
constexpr int IDC_PROGRESS = 1009;           // progress bar
constexpr int IDC_STATUS = 1010;             // static: "Status: ..."
constexpr int IDC_CURRENT = 1011;            // static: bytes done
constexpr int IDC_TOTAL = 1012;              // static: bytes in all
constexpr int IDC_ENTIRE_FLASH = 1032;       // radio "Entire Flash"
constexpr int IDC_OTHER_AREA = 1033;         // radio "Other Area"
constexpr int IDC_FIRMWARE = 1034;           // check box "Firmware" (area row 0)
constexpr int IDC_PRIVATE_DATA = 1035;       // check box "Private Data" (area row 1)
constexpr int IDC_CUSTOMIZED_DATA = 1036;    // check box "Customized Data" (area row 2)

// Version and HDMI information
constexpr int IDC_IMAGE_VERSION = 1040;      // hex edit: the image's version
constexpr int IDC_FW_VERSION = 1041;         // hex edit: the device's firmware version
constexpr int IDC_GET_FW_VER = 1042;         // button "Get FW Ver."
constexpr int IDC_GET_HDMI_INFO = 1043;      // button "Get HDMI Info."
constexpr int IDC_HDMI_INFO = 1052;          // read-only edit: HDMI information
constexpr int IDC_TEST = 1053;               // hidden button "Test": DRM information
