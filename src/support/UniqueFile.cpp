/*
 * Creates a new file under the first free name in a fixed sequence; O_EXCL makes the name check
 * and the creation one step.
 */
#include "UniqueFile.h"

#include <cerrno>
#include <fcntl.h>

int CreateUniqueFile(const std::string& base, std::string& created)
{
    constexpr int kTries = 1000;
    for (int n = 1; n <= kTries; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        int fd = -1;
        do {
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            created = name;
            return fd;
        }
        // Any error other than EEXIST ends the search at once and keeps open's errno.
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}
