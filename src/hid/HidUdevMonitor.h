// The Linux hotplug monitor: kernel device events for the hidraw and usb
// subsystems, read through libudev from its netlink socket. With a udev daemon
// running, events are taken after udev has handled them (the device node then
// has its permissions); without one (an initramfs, a container) straight from
// the kernel.
#pragma once

#include "HidBackend.h"

#include <memory>

struct udev;
struct udev_monitor;

class CHidUdevMonitor : public CHidHotplugMonitor
{
public:
    // Null when the monitor cannot be set up (no netlink, no permission).
    static std::unique_ptr<CHidUdevMonitor> Create();
    ~CHidUdevMonitor() override;

    // Polls the monitor's socket for at most timeoutMs, takes every event
    // that is waiting and says whether any was for hidraw or usb.
    bool WaitForChange(int timeoutMs) override;

private:
    CHidUdevMonitor(udev* context, udev_monitor* monitor);

    // Takes every waiting event; true when any passed the filter (or some were
    // lost because the socket overflowed).
    bool Drain();

    udev* m_pUdev;
    udev_monitor* m_pMonitor;
    int m_fd;
};
