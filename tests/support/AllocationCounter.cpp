/*
 * Replaces every form of the global operator new and delete for the whole test executable. Each
 * new increments one atomic counter and takes its memory from malloc, and each delete hands memory
 * back to free. A test reads CountedAllocations before and after a run and compares the two
 * values.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Relaxed order is enough, because only the total is read, never used to order other memory.
std::atomic<uint64_t> g_allocations{0};

void* CountedAllocation(size_t size) noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request is rounded up to one byte, so that malloc(0) cannot return null and make
    // new throw.
    return std::malloc(size ? size : 1);
}

} // namespace

uint64_t CountedAllocations()
{
    return g_allocations.load();
}

// Every form of the global allocation functions, so that all of them pair up.
void* operator new(size_t size)
{
    // A throwing new must not return null, so a failed malloc throws bad_alloc.
    if (void* p = CountedAllocation(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    if (void* p = CountedAllocation(size))
        return p;
    throw std::bad_alloc();
}
// The nothrow forms pass a failed malloc through as null.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAllocation(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAllocation(size); }
// Every delete form frees with free, which matches the malloc in CountedAllocation.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
