/*
 * Bounded readers for sysfs files. A shared helper reads a fixed-size prefix, and the callers
 * filter it to printable text, pick out the DEVTYPE line, or check a USB port name's shape.
 */
#include "HidSysfs.h"

#include <cstdio>
#include <cstring>

namespace {

// Reads at most `limit` bytes of a file into `buffer`; the count, or -1.
long ReadPrefix(const std::string& path, char* buffer, size_t limit)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    // A short read is not an error; only ferror marks failure, so a file shorter than limit
    // returns its length.
    const size_t n = std::fread(buffer, 1, limit, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? -1 : static_cast<long>(n);
}

} // namespace

bool ReadSysfsText(const std::string& path, std::string& text)
{
    text.clear();
    // A UTF-8 string of 126 UTF-16 characters takes at most 378 bytes.
    char buffer[512];
    const long n = ReadPrefix(path, buffer, sizeof buffer);
    if (n < 0)
        return false;
    // Bytes outside printable ASCII, including every byte of a multi-byte UTF-8 character, are
    // dropped without counting toward the limit: "AB\x01C\n" gives "ABC".
    for (long i = 0; i < n && text.size() < kMaxSysfsText; ++i) {
        const char c = buffer[i];
        if (c == '\n')
            break;
        if (c >= 0x20 && c < 0x7F)
            text += c;
    }
    return true;
}

std::string ReadSysfsDevType(const std::string& deviceDir)
{
    char buffer[4096];
    // One byte is held back for the terminator the line scan relies on.
    const long n = ReadPrefix(deviceDir + "/uevent", buffer, sizeof buffer - 1);
    if (n < 0)
        return {};
    buffer[n] = '\0';
    for (const char* line = buffer; *line;) {
        const char* end = std::strchr(line, '\n');
        const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
        // Requiring more than 8 characters skips an empty "DEVTYPE=" line.
        if (length > 8 && std::strncmp(line, "DEVTYPE=", 8) == 0)
            return std::string(line + 8, length - 8);
        if (!end)
            break;
        line = end + 1;
    }
    return {};
}

bool IsUsbPortName(const std::string& name)
{
    // Bus and each port number: 1 to 3 digits; at most 7 tiers below the root hub.
    size_t i = 0;
    int groups = 0;
    char expected = '-';
    for (;;) {
        size_t digits = 0;
        // The scan stops at a fourth digit so that a 4-digit run is rejected below. For "1-1.4"
        // the groups are 1, 1 and 4, joined by '-' then '.', giving 3 groups and true. "1-1.4:1.0"
        // fails at ':'.
        while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 4) {
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3)
            return false;
        ++groups;
        if (i == name.size())
            return groups >= 2 && groups <= 8;
        if (name[i] != expected)
            return false;
        expected = '.';
        ++i;
    }
}
