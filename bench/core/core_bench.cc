// Queue hand-over between two threads and the cost of one ticker dispatch. Allocations are
// counted by replacing the global operator new in this binary; a dispatch must make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/polytick/polytick.h"
#include "core/polytick/polytick_internal.h"
#include "core/task/go.h"
#include "core/task/queue.h"
#include "core/task/select.h"

namespace {

std::atomic<uint64_t> g_allocations{0};
// Only the dispatching thread counts: the ticker's own task may allocate while it parks.
thread_local bool g_counting = false;

}  // namespace

// g++ pairs the replaced operators with their malloc/free bodies and warns; they do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_counting) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qn;

// One writer thread puts, the benchmark thread gets: items per second through the queue.
void BM_QueuePutGet(benchmark::State& state) {
  const auto capacity = static_cast<size_t>(state.range(0));
  task::Queue<int64_t> q(capacity);
  std::atomic<bool> stop{false};
  task::Thread writer = task::Go("bench-writer", [&] {
    int64_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (!q.Put(i++)) return;
    }
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(q.Get());
  }
  stop = true;
  q.Close();
  writer.Join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePutGet)->Arg(1)->Arg(400)->UseRealTime();

// The same through Select with a second (idle) queue, as tasks wait on ticks and a stop signal.
void BM_QueueSelectGet(benchmark::State& state) {
  task::Queue<int64_t> q(400);
  task::Done done;
  std::atomic<bool> stop{false};
  task::Thread writer = task::Go("bench-writer", [&] {
    int64_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (!q.Put(i++)) return;
    }
  });
  task::Recv items(q);
  task::Recv<task::Empty> quit(done);
  for (auto _ : state) {
    benchmark::DoNotOptimize(task::Select(items, quit));
  }
  stop = true;
  q.Close();
  writer.Join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueSelectGet)->UseRealTime();

// One dispatch to 30 started subscribers that never read, so that every dispatch replaces a
// pending tick (the heavier path); half of them have the drop-rate rule on. The ticker's own
// task waits on a fake clock that never moves, so only the benchmark dispatches.
void BM_TickerDispatch30(benchmark::State& state) {
  task::FakeClock clock;
  auto ticker = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);
  std::vector<std::shared_ptr<polytick::Subscriber>> subs;
  std::vector<std::shared_ptr<polytick::TickQueue>> queues;
  for (int i = 0; i < 30; ++i) {
    auto s = ticker->Subscribe("task" + std::to_string(i));
    if (i % 2 == 0) s->NukeOnDroppedRate(99);
    queues.push_back(s->C());
    subs.push_back(std::move(s));
  }
  polytick::Time t = clock.Now();
  polytick::internal::Dispatch(*ticker, t);  // fill every queue once
  const uint64_t before = g_allocations.load();
  g_counting = true;
  for (auto _ : state) {
    t += std::chrono::seconds(1);
    polytick::internal::Dispatch(*ticker, t);
  }
  g_counting = false;
  const uint64_t allocations = g_allocations.load() - before;
  state.counters["allocs_per_dispatch"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  if (allocations != 0) state.SkipWithError("dispatch allocated");
  ticker->Stop();
  for (auto& s : subs) s->Unsubscribe();
}
BENCHMARK(BM_TickerDispatch30);

}  // namespace

BENCHMARK_MAIN();
