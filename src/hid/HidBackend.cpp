/*
 * Takes a non-blocking flock on the descriptor, reporting a lock held elsewhere as EBUSY.
 */
#include "HidBackend.h"

#include <cerrno>
#include <sys/file.h>

bool LockExclusively(int fd, int& error)
{
    error = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    error = errno == EWOULDBLOCK ? EBUSY : errno;
    return false;
}
