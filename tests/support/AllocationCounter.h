// Counts every global allocation of the process (the executable that links
// AllocationCounter.cpp replaces the allocation functions), for the checks
// that an exchange with the device allocates nothing.
#pragma once

#include <cstdint>

uint64_t CountedAllocations();
