// The devices a run may serve: which the options select, where each sits,
// how they are named in lines, JSON and file names; --all.
#pragma once

#include "CliCommands.h"

#include <string>
#include <vector>

// "VID 32ED PID 3200" and, when given, " at port 1-1.4" and " with serial S".
std::string SelectionText(const CliGlobalOptions& global);

// One device a run may serve: its first interface the options select.
struct CliDeviceChoice
{
    std::string Path;
    std::string Port;
    std::string Serial;
};
// "port", "serial" and "path" of a device as fields of the open JSON object.
void WriteDeviceFields(CJsonWriter& json, const CliDeviceChoice& device);
// A port or serial as part of a file name: letters, digits, '.', '-' and '_'
// stay, anything else (a '/', a space) becomes '_'; never empty nor hidden.
std::string FileNamePart(const std::string& text);

// Every device the options select (IDs, --port, --serial), one entry per
// device (its first selected interface), in enumeration order. False when
// the interfaces cannot be listed.
bool SelectedDevices(CHidBackend& backend, const CliGlobalOptions& global,
                     std::vector<CliDeviceChoice>& devices);

// The port and serial of the interface at `path` (empty when not told).
// False when no interface has that path.
bool InterfaceOfPath(CHidBackend& backend, const std::string& path, CliDeviceChoice& where);

// --all: runs the command on every selected device at once, one thread per
// device, and reports per device and in sum (CliAllDevices.cpp).
int RunOnAllDevices(CliContext& context);

// The USB interface (sysfs name, "1-1:1.1") behind an interface path of the
// hidraw or the usb backend; empty for anything else.
std::string UsbInterfaceOfPath(const std::string& path);

// "VID 32ED PID 3200" of the IDs asked for.
std::string DeviceIds(const CliGlobalOptions& global);
