/*
 * Parses the command line in two passes. ParseGlobalOptions takes the global options from anywhere
 * in argv and keeps every other word, in order, in Rest. ParseCommandArgs then splits the
 * subcommand's words into the options it knows and its positional arguments. Each value is checked
 * as it is read, and the first problem stops parsing with its reason in `error`. A "--" ends
 * option parsing in both passes; the first pass keeps it in Rest so the second pass sees it as
 * well.
 */
#include "CliArgs.h"

#include "HexFormat.h"

#include <cstring>

namespace {

// Reads the value of "--opt value" or "--opt=value" at argv[index].
bool TakeValue(int argc, const char* const* argv, int& index, const std::string& name,
               const std::string& arg, std::string& value, std::string& error)
{
    // An inline value may be empty ("--vid=" gives ""); callers check the value themselves.
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
        ++index;
        return true;
    }
    // A missing next word, or a null one, means the value is missing.
    if (index + 1 >= argc || !argv[index + 1]) {
        error = name + " needs a value";
        return false;
    }
    value = argv[index + 1];
    // Skips both the option and its value.
    index += 2;
    return true;
}

bool ParseId(const std::string& name, const std::string& value, uint16_t& id, std::string& error)
{
    uint32_t number = 0;
    // "32ED" gives 0x32ED; "10000" exceeds FFFF and is refused.
    if (!ParseHexArg(value, 0xFFFF, number)) {
        error = name + ": '" + value + "' is not a hexadecimal number from 0 to FFFF";
        return false;
    }
    id = static_cast<uint16_t>(number);
    return true;
}

// --db is read when a command opens it; here only what any value needs.
bool CheckDbOption(const std::string& name, const std::string& value, std::string& error)
{
    // --db must be shorter than 1024 characters; the station id shorter than 64, that is at most
    // 63.
    bool printable = !value.empty() && value.size() < (name == "--db" ? 1024u : 64u);
    for (const char ch : value)
        printable = printable && static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F;
    if (!printable) {
        error = name + " needs " + (name == "--db" ? "a database (none, sqlite:PATH, postgresql://...)"
                                                   : "a name of up to 63 printable characters");
        return false;
    }
    return true;
}

} // namespace

bool ParseGlobalOptions(int argc, const char* const* argv, CliCommandLine& line, std::string& error)
{
    CliGlobalOptions& g = line.Global;
    bool optionsEnded = false;
    int i = 1;
    while (i < argc) {
        // A null entry in argv is skipped without a word.
        if (!argv[i]) {
            ++i;
            continue;
        }
        const std::string arg = argv[i];
        // A single "-" is shorter than two characters, so it counts as a word, not an option.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            line.Rest.push_back(arg);
            ++i;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            // Kept in Rest so ParseCommandArgs also stops treating what follows as options.
            line.Rest.push_back(arg);
            ++i;
            continue;
        }
        // The option name is the part before any '='.
        const std::string name = arg.substr(0, arg.find('='));
        const bool hasInlineValue = name.size() != arg.size();
        bool flag = true;
        bool* target = nullptr;
        if (name == "-v" || name == "--verbose")
            target = &g.Verbose;
        else if (name == "--trace")
            target = &g.Trace;
        else if (name == "--json")
            target = &g.Json;
        else if (name == "--all")
            target = &g.All;
        else if (name == "-q" || name == "--quiet")
            target = &g.Quiet;
        else if (name == "-h" || name == "--help")
            target = &g.Help;
        else if (name == "--version")
            target = &g.Version;
        else
            flag = false;
        if (flag) {
            // A flag given with "=" (such as "--json=1") is refused rather than ignored.
            if (hasInlineValue) {
                error = name + " takes no value";
                return false;
            }
            *target = true;
            ++i;
            continue;
        }
        // A repeated value option overwrites the earlier value, so the last one wins; a repeated
        // flag simply stays true.
        if (name == "--vid" || name == "--pid" || name == "--path" || name == "--log" ||
            name == "--backend" || name == "--record" || name == "--replay" || name == "--port" ||
            name == "--serial" || name == "--db" || name == "--station-id") {
            std::string value;
            if (!TakeValue(argc, argv, i, name, arg, value, error))
                return false;
            if (name == "--record" || name == "--replay") {
                if (value.empty()) {
                    error = name + " needs a file name";
                    return false;
                }
                (name == "--record" ? g.RecordFile : g.ReplayFile) = value;
            } else if (name == "--backend") {
                if (value != "auto" && value != "hidraw" && value != "usb") {
                    error = "--backend: '" + value + "' is none of auto, hidraw, usb";
                    return false;
                }
                g.Backend = value;
            } else if (name == "--log") {
                if (value.empty()) {
                    error = "--log needs a file name";
                    return false;
                }
                g.LogFile = value;
            } else if (name == "--port" || name == "--serial") {
                // Sysfs names and serial strings: printable, and short enough to compare.
                bool printable = !value.empty() && value.size() < (name == "--port" ? 64u : 128u);
                for (const char ch : value)
                    printable = printable && static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F;
                if (!printable) {
                    error = name + ": '" + value + "' is not a " +
                            (name == "--port" ? "USB port path (see 'pellaro list')"
                                              : "serial number (see 'pellaro list')");
                    return false;
                }
                (name == "--port" ? g.Port : g.Serial) = value;
            } else if (name == "--db" || name == "--station-id") {
                if (!CheckDbOption(name, value, error))
                    return false;
                (name == "--db" ? g.Db : g.StationId) = value;
            } else if (name == "--path") {
                if (value.empty()) {
                    error = "--path needs an interface path";
                    return false;
                }
                g.Path = value;
            } else if (!ParseId(name, value, name == "--vid" ? g.VendorId : g.ProductId, error)) {
                return false;
            }
            // No ++i here, because TakeValue has already moved past the option and its value.
            continue;
        }
        // ParseSimOption gets i and moves it forward itself when it consumes an option.
        const SimOptionParse sim = ParseSimOption(argc, argv, i, g.Sim, error);
        if (sim == SimOptionParse::Error)
            return false;
        if (sim == SimOptionParse::Consumed)
            continue;
        // Not ours: an option of the subcommand.
        line.Rest.push_back(arg);
        // Unknown options are passed on in order for ParseCommandArgs to judge.
        ++i;
    }
    // A recording answers in place of any device: a simulated device as well
    // would leave one of the two unused without a word.
    if (!g.ReplayFile.empty() && g.Sim.Enabled) {
        // Checked after the loop, so the order of the options on the command line does not matter.
        error = "--replay lets a recording answer; it excludes --sim and the --sim-... options";
        return false;
    }
    return true;
}

bool CliCommandArgs::Has(const char* name) const
{
    // A linear scan; option lists are short.
    for (const auto& option : Options)
        if (option.first == name)
            return true;
    return false;
}

std::string CliCommandArgs::Value(const char* name) const
{
    // Returns "" both when the option is absent and when it takes no value; use Has to tell the
    // two apart.
    for (const auto& option : Options)
        if (option.first == name)
            return option.second;
    return std::string();
}

bool ParseCommandArgs(const std::vector<std::string>& words, const CliOptionInfo* known,
                      CliCommandArgs& out, std::string& error)
{
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            out.Args.push_back(word);
            continue;
        }
        if (word == "--") {
            // Unlike the first pass, the "--" itself is dropped here.
            optionsEnded = true;
            continue;
        }
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const CliOptionInfo* option = nullptr;
        // A null `known` means no options are known; if a name appears twice in the table, the
        // later entry is the one used.
        for (const CliOptionInfo* o = known; o && o->Name; ++o)
            if (name == o->Name)
                option = o;
        if (!option) {
            error = "unknown option " + name;
            return false;
        }
        if (!option->TakesValue) {
            if (equals != std::string::npos) {
                error = name + " takes no value";
                return false;
            }
            out.Options.emplace_back(name, std::string());
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < words.size() && words[i + 1] != "--") {
            value = words[++i];
        }
        // Refuses "--opt=" as well as an option at the very end.
        if (value.empty()) {
            error = name + " needs a value";
            return false;
        }
        // Repeats are kept in order; Has and Value see the first one.
        out.Options.emplace_back(name, value);
    }
    return true;
}

bool ParseHexArg(const std::string& text, uint32_t max, uint32_t& value)
{
    uint32_t number = 0;
    // On failure, `value` is left unchanged.
    if (!ParseStrictNumber(text, 16, number) || number > max)
        return false;
    value = number;
    return true;
}

bool ParseDecArg(const std::string& text, uint32_t max, uint32_t& value)
{
    uint32_t number = 0;
    // The same as ParseHexArg, but in base 10.
    if (!ParseStrictNumber(text, 10, number) || number > max)
        return false;
    value = number;
    return true;
}
