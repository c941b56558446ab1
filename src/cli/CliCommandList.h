// Every subcommand's check and run, for the command table (CliCommands.cpp)
// and the few commands that run another one (station runs burn and verify).
#pragma once

#include "CliCommands.h"

// Subcommands (CliDeviceCommands.cpp).
int CheckRegRead(CliContext& context);
int RunRegRead(CliContext& context);
int CheckRegWrite(CliContext& context);
int RunRegWrite(CliContext& context);
int CheckIicWrite(CliContext& context);
int RunIicWrite(CliContext& context);
int CheckIicRead(CliContext& context);
int RunIicRead(CliContext& context);
int CheckGpioDir(CliContext& context);
int CheckGpioWrite(CliContext& context);
int RunGpioSet(CliContext& context);
int CheckGpioRead(CliContext& context);
int RunGpioRead(CliContext& context);
int RunFwVersion(CliContext& context);
int RunHdmiInfo(CliContext& context);
int RunDrmInfo(CliContext& context);
int RunInfo(CliContext& context);

// Subcommands (CliHidCommands.cpp).
int RunList(CliContext& context);
int RunCaps(CliContext& context);

// Subcommands (CliStation.cpp).
int CheckWait(CliContext& context);
int RunWait(CliContext& context);
int CheckStation(CliContext& context);
int RunStation(CliContext& context);

// Subcommands (CliDbCommands.cpp).
int CheckHistory(CliContext& context);
int RunHistory(CliContext& context);
int CheckReport(CliContext& context);
int RunReport(CliContext& context);
int RunDbStatus(CliContext& context);
int RunDbFlush(CliContext& context);

// Subcommands (CliGetId.cpp, CliBurn.cpp, CliWriteBlock.cpp, CliVerify.cpp, CliDump.cpp, CliImageInfo.cpp).
int RunGetId(CliContext& context);
int CheckBurn(CliContext& context);
int CheckWriteBlock(CliContext& context);
int RunWriteBlock(CliContext& context);
int RunBurn(CliContext& context);
int CheckVerify(CliContext& context);
int RunVerify(CliContext& context);
int CheckDump(CliContext& context);
int RunDump(CliContext& context);
int RunImageInfo(CliContext& context);
// The flash chip of `info`: "WIN__W25Q64BV (row 42, 8192 KB)" in `line` and a
// JSON object (or null) in `json`; false with the failure when it cannot be
// identified.
bool DescribeFlashChip(CliContext& context, std::string& line, CJsonWriter& json,
                       FailureRecord& failure);
