// Heap allocations counted by replacing the global operator new in a benchmark program: link
// qn_bench_alloc_count and read AllocationCount() before and after the measured work.
#pragma once

#include <cstdint>

namespace qn::bench {

// Calls of operator new (every form) since the program started.
uint64_t AllocationCount();

}  // namespace qn::bench
