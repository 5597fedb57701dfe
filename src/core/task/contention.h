// Where tasks wait: a record of how long callers block in queue receives, sends and selects (the
// block profile), and of how long lock acquisitions wait for another holder (the lock-contention
// profile). Both are off unless a profile asks for them; while off, a wait costs one relaxed
// atomic load and nothing is recorded. Entries are kept per call site and per operation or lock
// name, with the number of waits, their total and their longest, and are written as text:
//
//   task::SetBlockProfileRate(10);          // from now on, waits are recorded
//   ...
//   std::string text = task::WriteBlockProfile();
//   task::SetBlockProfileRate(0);
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include "base/source_location.h"

#include "core/task/clock.h"

namespace qn::task {

// Blocking: 0 turns recording off; a rate of n records every wait of at least n nanoseconds
// and a shorter wait of d nanoseconds with probability d/n (counted as taking n).
void SetBlockProfileRate(int64_t rate_ns);
int64_t BlockProfileRate();

// Lock contention: 0 turns recording off; a fraction of n records one contended acquisition in
// n, on average, and counts it n times (the count and total are estimates, the longest wait is
// one that was seen).
void SetMutexProfileFraction(int fraction);
int MutexProfileFraction();

// The profiles as text: one line per call site and operation, the longest total first, under
// a header naming the columns and the sampling setting.
std::string WriteBlockProfile();
std::string WriteMutexProfile();

// Forgets what was recorded.
void ResetBlockProfile();
void ResetMutexProfile();

namespace internal {

extern std::atomic<int64_t> g_block_rate;
extern std::atomic<int> g_mutex_fraction;

// The start of a wait that may be recorded: the current monotonic time while blocking is being
// recorded, the zero time otherwise.
inline MonoTime BlockStart() {
  if (g_block_rate.load(std::memory_order_relaxed) <= 0) return MonoTime{};
  return RealClock().Monotonic();
}

// Records a wait begun at `start` (from BlockStart) in operation `op` (a string of static
// storage) at `where`. Nothing for the zero start.
void BlockEnd(MonoTime start, const char* op, const SourceLocation& where);

// Records a contended acquisition of lock `name` at `where` (a null `where`: the site is not
// known) that waited `waited`; the caller has already sampled it.
void RecordContention(const char* name, const SourceLocation* where, Duration waited);

// Whether this contended acquisition is to be recorded: one in `fraction` on average.
bool SampleContention(int fraction);

}  // namespace internal

}  // namespace qn::task
