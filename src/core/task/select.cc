#include "core/task/select.h"

#include <cstdint>

#include "core/task/contention.h"
#include "core/task/registry.h"

namespace qn::task::internal {

namespace {

// Rotating start of the scan, per thread, so that always-ready cases take turns.
size_t NextStart(size_t n) {
  thread_local uint32_t counter = 0;
  return counter++ % n;
}

int Scan(SelectCase* const* cases, size_t n, size_t start) {
  for (size_t i = 0; i < n; ++i) {
    const size_t k = (start + i) % n;
    if (cases[k]->TryFire()) return static_cast<int>(k);
  }
  return kNoneReady;
}

}  // namespace

int SelectImpl(SelectCase* const* cases, WaitLink* links, size_t n, bool block,
               const SourceLocation& where) {
  const size_t start = NextStart(n);
  int chosen = Scan(cases, n, start);
  if (chosen != kNoneReady || !block) return chosen;

  Clock* clock = nullptr;
  std::optional<MonoTime> deadline;
  for (size_t i = 0; i < n; ++i) {
    const std::optional<MonoTime> d = cases[i]->Deadline();
    if (!d) continue;
    if (clock == nullptr) clock = cases[i]->clock();
    if (!deadline || *d < *deadline) deadline = d;
  }
  if (clock == nullptr) clock = &RealClock();

  const MonoTime blocked_since = BlockStart();
  const WaitMark waiting("select", where);
  Waiter waiter;
  for (size_t i = 0; i < n; ++i) {
    links[i].waiter = &waiter;
    cases[i]->Register(&links[i]);
  }
  // Registered first, scanned second: a change after the scan notifies the waiter, so no
  // wake-up is lost.
  while ((chosen = Scan(cases, n, start)) == kNoneReady) {
    (void)clock->Wait(waiter, deadline);
  }
  for (size_t i = 0; i < n; ++i) cases[i]->Unregister(&links[i]);
  BlockEnd(blocked_since, "select", where);
  return chosen;
}

}  // namespace qn::task::internal
