// pellaro: the command-line front end of the Pellaro Update Tool.
#include "CliCommands.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    // A reader of the output that goes away (a closed log pipe) must not end
    // the tool in the middle of a burn, nor before it has finished its work:
    // writes to it fail instead, and the work goes on.
    std::signal(SIGPIPE, SIG_IGN);
    return RunPellaro(argc, argv, stdout, stderr, isatty(STDERR_FILENO) != 0);
}
