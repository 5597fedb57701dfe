/*
 * Counts heap allocations by replacing the global operator new. The scalar form bumps one relaxed
 * atomic and calls malloc, the array form goes through it, and the deletes free without touching
 * the count.
 */
#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion here, so a zero size asks for 1
  // byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace qn::bench {

uint64_t AllocationCount() { return g_allocs.load(std::memory_order_relaxed); }

}  // namespace qn::bench
