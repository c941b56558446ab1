// pellaro-usb: the command-line tool with the control-pipe backend installed
// in place of hidraw, for the kernel rig until the tool chooses its transport
// itself.
#include "CliCommands.h"
#include "HidUsbBackend.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    CHidUsbBackend backend;
    if (!backend.Available()) {
        std::fprintf(stderr, "pellaro-usb: libusb cannot start: %s\n", std::strerror(errno));
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);   // as pellaro: a closed output pipe does not stop a burn
    SetHidBackend(&backend);
    const int status = RunPellaro(argc, argv, stdout, stderr, isatty(STDERR_FILENO) != 0);
    SetHidBackend(nullptr);
    return status;
}
