// Prints the permission messages of the tools, for default and for other IDs,
// so that a test can run it from the build tree and from an install layout.
#include "HidDevice.h"

#include <cstdio>

int main()
{
    char text[512];
    FormatPermissionProblem(text, sizeof text, "/dev/hidraw7", 0x32ED, 0x3200);
    std::puts(text);
    FormatPermissionProblem(text, sizeof text, "/dev/hidraw7", 0x1234, 0x5678);
    std::puts(text);
    return 0;
}
