#include "HidUdevMonitor.h"

#include <cerrno>
#include <chrono>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

namespace {

// How many events one call takes at most: a burst beyond it stays queued and
// the next call sees it at once.
constexpr int kMaxEventsPerDrain = 4096;

} // namespace

std::unique_ptr<CHidUdevMonitor> CHidUdevMonitor::Create()
{
    udev* context = udev_new();
    if (!context)
        return nullptr;
    // udevd re-sends each event once it has handled it; with no udevd only the
    // kernel's own events exist.
    const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, source);
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0 || udev_monitor_get_fd(monitor) < 0) {
        if (monitor)
            udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    return std::unique_ptr<CHidUdevMonitor>(new CHidUdevMonitor(context, monitor));
}

CHidUdevMonitor::CHidUdevMonitor(udev* context, udev_monitor* monitor)
    : m_pUdev(context), m_pMonitor(monitor), m_fd(udev_monitor_get_fd(monitor))
{
}

CHidUdevMonitor::~CHidUdevMonitor()
{
    udev_monitor_unref(m_pMonitor);
    udev_unref(m_pUdev);
}

bool CHidUdevMonitor::Drain()
{
    bool changed = false;
    for (int i = 0; i < kMaxEventsPerDrain; ++i) {
        errno = 0;
        udev_device* device = udev_monitor_receive_device(m_pMonitor);
        if (device) {
            udev_device_unref(device);
            changed = true;
            continue;
        }
        if (errno == ENOBUFS) {
            changed = true;   // events were dropped: anything may have changed
            continue;
        }
        if (errno == EINTR)
            continue;
        break;   // nothing more waiting (EAGAIN) or an event that did not parse
    }
    return changed;
}

bool CHidUdevMonitor::WaitForChange(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        // Events that came before this call count too (the socket keeps them).
        if (Drain())
            return true;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLIN))
            return false;   // the socket is broken; never spin on it
    }
}
