// Running the command-line tool in the test process, with its output captured.
#pragma once

#include "CliCommands.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Holds the exit status and everything one in-process run wrote to each of its two streams.
struct CliResult
{
    int Status = -1;
    std::string Out;
    std::string Err;

    // The lines of standard error.
    std::vector<std::string> ErrLines() const
    {
        // Splits on line feeds, and a final line feed adds no empty line: "a\nb\n" and "a\nb" both
        // give {"a", "b"}, "a\n\nb" keeps its empty middle line, and an empty Err gives no lines
        // at all.
        std::vector<std::string> lines;
        size_t begin = 0;
        while (begin < Err.size()) {
            size_t end = Err.find('\n', begin);
            if (end == std::string::npos)
                end = Err.size();
            lines.push_back(Err.substr(begin, end - begin));
            begin = end + 1;
        }
        return lines;
    }
};

// `hidraw`, when given, stands in for the machine's HID nodes.
inline CliResult RunCli(const std::vector<std::string>& args, bool errIsTerminal = false,
                        CHidBackend* hidraw = nullptr)
{
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outSize = 0, errSize = 0;
    FILE* out = open_memstream(&outText, &outSize);
    FILE* err = open_memstream(&errText, &errSize);
    // argv[0] is the program name, so argc counts it as a real command line would.
    std::vector<const char*> argv{"pellaro"};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    CliResult result;
    result.Status = RunPellaro(static_cast<int>(argv.size()), argv.data(), out, err, errIsTerminal, hidraw);
    // A memory stream's buffer and size are only up to date after a flush or close, so both
    // streams are closed before their text is copied.
    std::fclose(out);
    std::fclose(err);
    result.Out.assign(outText, outSize);
    result.Err.assign(errText, errSize);
    // The buffers belong to the caller once the streams are closed, so they are freed here after
    // copying.
    std::free(outText);
    std::free(errText);
    return result;
}
