#include "HidBackend.h"

#include "HidrawBackend.h"

#include <atomic>
#include <cerrno>
#include <sys/file.h>

namespace {
std::atomic<CHidBackend*> g_pBackend{nullptr};
}

bool LockExclusively(int fd, int& error)
{
    error = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    error = errno == EWOULDBLOCK ? EBUSY : errno;
    return false;
}

CHidBackend* GetHidBackend()
{
    CHidBackend* backend = g_pBackend.load();
    if (backend)
        return backend;
    static CHidrawBackend hidraw;
    return &hidraw;
}

void SetHidBackend(CHidBackend* backend)
{
    g_pBackend.store(backend);
}
