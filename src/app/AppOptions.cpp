/*
 * Parses the tool's command line into AppOptions and builds its help and version texts.
 * ParseAppOptions walks argv from index 1 and tries, in turn, the fixed flags, the value options
 * read through TakeOptionValue, --backend, and then the simulation options from ParseSimOption.
 * Each match moves the index past what it consumed. An unknown argument is an error unless
 * skipOthers passes over it. After the loop, a replay file together with an enabled simulation is
 * refused.
 */
#include "AppOptions.h"

#include <cstring>
#include <utility>

namespace {

// An option with a value, as "--name value" or "--name=value": true (and `i`
// moved past it) when argv[i] is that option; the value is empty when missing.
bool TakeOptionValue(int argc, const char* const* argv, int& i, const char* name, std::string& value)
{
    const char* arg = argv[i];
    const size_t n = std::strlen(name);
    // The name must match whole: "--portx" is not "--port", because the character after the name
    // must be the end of the string or '='.
    if (std::strncmp(arg, name, n) != 0 || (arg[n] != '\0' && arg[n] != '='))
        return false;
    value.clear();
    if (arg[n] == '=') {
        value = arg + n + 1;
        ++i;
    } else if (i + 1 < argc && argv[i + 1]) {
        value = argv[i + 1];
        i += 2;
    } else {
        ++i;
    }
    return true;
}

} // namespace

bool ParseAppOptions(int argc, const char* const* argv, AppOptions& options, std::string& error,
                     bool skipOthers)
{
    for (int i = 1; i < argc;) {
        const char* arg = argv[i];
        // Null entries in argv are passed over rather than treated as errors.
        if (!arg) {
            ++i;
            continue;
        }
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            options.Help = true;
            ++i;
            continue;
        }
        if (std::strcmp(arg, "--version") == 0) {
            options.Version = true;
            ++i;
            continue;
        }
        std::string value;
        if (TakeOptionValue(argc, argv, i, "--write-icons", value)) {
            options.WriteIconsDirectory = value;
            if (value.empty()) {
                error = "--write-icons needs a folder";
                return false;
            }
            continue;
        }
        bool fileOption = false;
        // Once one name has matched, fileOption skips the remaining names, because TakeOptionValue
        // has already moved i and the next argument must not be tested against them.
        for (auto [name, target] : {std::pair{"--record", &options.RecordFile},
                                    std::pair{"--replay", &options.ReplayFile},
                                    std::pair{"--port", &options.Port},
                                    std::pair{"--serial", &options.Serial}}) {
            if (fileOption || !TakeOptionValue(argc, argv, i, name, value))
                continue;
            const bool selection = std::string(name) == "--port" || std::string(name) == "--serial";
            // Port and serial must be shorter than 64 characters, so a 64-character serial fails.
            // The record and replay options only need a value that is not empty.
            if (value.empty() || (selection && value.size() >= 64)) {
                error = std::string(name) + (selection ? ": '" + value + "' is not usable" : " needs a file name");
                return false;
            }
            *target = value;
            fileOption = true;
        }
        if (fileOption)
            continue;
        if (TakeOptionValue(argc, argv, i, "--backend", value)) {
            if (!ParseHidTransport(value, options.Transport)) {
                error = "--backend: '" + value + "' is none of auto, hidraw, usb";
                return false;
            }
            continue;
        }
        switch (ParseSimOption(argc, argv, i, options.Sim, error)) {
        case SimOptionParse::Consumed:
            continue;
        case SimOptionParse::Error:
            return false;
        case SimOptionParse::NotSimOption:
            break;
        }
        if (!skipOthers) {
            error = std::string("unknown argument ") + arg;
            return false;
        }
        // This is only reached with skipOthers, and the unknown argument is dropped so the toolkit
        // can read it later.
        ++i;
    }
    // A recording answers in place of any device, the simulated one included.
    if (!options.ReplayFile.empty() && options.Sim.Enabled) {
        error = "--replay lets a recording answer; it excludes --sim and the --sim-... options";
        return false;
    }
    return true;
}

std::string AppUsage(const char* program)
{
    std::string text = "Usage: ";
    // A null or empty program name falls back to the tool's own command name.
    text += program && *program ? program : "pellaro-update";
    text += " [options]\n"
            "The service and firmware-update dialog of the Pellaro capture bridge.\n\n"
            "Options:\n"
            "  --help                 show this text and exit\n"
            "  --version              show the version and exit\n"
            "  --write-icons DIR      write the application icon as PNG files under DIR and exit\n"
            "  --backend HOW          auto (default), hidraw or usb: the USB control pipe, as the\n"
            "                         original platform sends reports; auto takes it for a HID\n"
            "                         interface with an interrupt OUT endpoint\n"
            "  --record FILE          write the device's HID traffic into FILE, for support\n"
            "  --replay FILE          answer from such a recording instead of a device\n"
            "  --port PORT            Open Device takes the device at this USB port path\n"
            "  --serial S             Open Device takes the device with this serial number\n";
    text += SimOptionsHelp();
    return text;
}

std::string AppVersionLine()
{
    return std::string(kProductName) + " " + kProductVersion;
}
