// One collector tick end to end on this machine's live files: parse into a sample, put it on a
// sample queue, take it off, encode it with the stream sender's writer, then drop it (a new
// sample every tick) or hand it back to its pool (a recycled one). Reported per tick: heap
// allocations ("allocs", counted by replacing the global operator new) and values sent.
#include <benchmark/benchmark.h>

#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "outputs/aggregator/sender.h"
#include "core/telemetry/sample_queue.h"
#include "sys/kfile.h"
#include "sys/paths.h"
#include "sys/stats/cpu.h"
#include "sys/stats/diskstats.h"
#include "sys/stats/mem.h"
#include "sys/stats/net.h"

namespace qn {
namespace {

using sys::stats::CpuTotals;

// Accepts every write in full and reports no error, so a tick pays for encoding but not for a
// socket. DoNotOptimize makes the encoded bytes count as used.
class NullClient final : public aggregator::Client {
 public:
  std::string Addr() const override { return "null"; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {}
  aggregator::WriteResult Write(std::string_view b) override {
    benchmark::DoNotOptimize(b.data());
    return {b.size(), Error()};
  }
};

// Reads the file once, before any timing, so that each tick parses the same text. The view points
// into the local buffer and must be copied out before return. A failed read ends the program, as
// there would be nothing to measure.
std::string Live(const std::string& path) {
  sys::ReadBuffer buf;
  if (!sys::ReadKernelFile(path, buf).ok()) std::abort();
  return std::string(buf.view());
}

using ParseInto = std::function<Error(telemetry::Sample&)>;
using ParseNew = std::function<Result<telemetry::PointMap>()>;

// Runs the same tick in either mode: `into` fills a sample from the pool when `recycled` is set,
// otherwise `fresh` returns a new map of points. The queue, writer, client and pool live outside
// the tick, so what they keep carries over to the next one.
void Tick(benchmark::State& state, bool recycled, const ParseNew& fresh, const ParseInto& into) {
  telemetry::SampleQueue queue(telemetry::kSampleQueueCapacity);
  aggregator::BinarySampleWriter writer(aggregator::kMaxStreamFrame);
  NullClient client;
  aggregator::SenderStats stats;
  telemetry::Specimen sent{"agents.qn_os_metrics.metrics_sent.count", 0, 'c'};
  auto pool = telemetry::SamplePool::New();
  size_t values = 0;
  auto one = [&] {
    telemetry::Sample s;
    if (recycled) {
      // Uses the same 42 and timestamp as the other branch, so that the two modes differ in where
      // the sample comes from and not in what is sent.
      s = pool->Take(42, ts::Ts(1700000000));
      if (!into(s).ok()) std::abort();
    } else {
      s.Host = 42;
      s.Timestamp = ts::Ts(1700000000);
      Result<telemetry::PointMap> m = fresh();
      if (!m.ok()) std::abort();
      // Moved, not copied: a copy would add allocations that belong to neither parser nor queue.
      s.Points = std::move(*m);
    }
    if (!queue.Put(std::move(s))) std::abort();
    // The sample was put in just above on this same thread, so the queue is not empty and the
    // result can be dereferenced without a check.
    std::optional<telemetry::Sample> got = queue.Get();
    // Must be read before Recycle, which may take the points away.
    values = got->GetNumMetrics();
    sent.Value = static_cast<double>(values);
    writer.Send(*got, &sent, client, stats);
    telemetry::Recycle(*got);
  };
  for (int i = 0; i < 3; ++i) one();  // warm-up: the pool and the buffers fill
  // Read after the warm-up, so that first-time growth is not charged to the measured ticks.
  const uint64_t before = qn::bench::AllocationCount();
  for (auto _ : state) one();
  // The growth of the counter divided by the ticks: 50 allocations over 10 ticks are reported as
  // 5.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(qn::bench::AllocationCount() - before) /
                         static_cast<double>(state.iterations()));
  // The count from the last tick, not a sum or an average.
  state.counters["values"] = static_cast<double>(values);
}

void BM_Diskstats(benchmark::State& state) {
  const std::string text = Live("/proc/diskstats");
  // If the devices cannot be listed, an empty value is used and the benchmark still runs.
  const auto physical = sys::stats::getBlockDevicesWithoutSlaves(sys::Roots()).value_or({});
  // The lambdas capture locals by reference, which holds because Tick calls them only before it
  // returns.
  Tick(
      state, state.range(0) != 0, [&] { return sys::stats::parseDisksStatusLinux(text, physical); },
      [&](telemetry::Sample& s) { return sys::stats::parseDisksStatusLinux(text, physical, s); });
}

void BM_Meminfo(benchmark::State& state) {
  const std::string meminfo = Live("/proc/meminfo"), vmstat = Live("/proc/vmstat");
  Tick(
      state, state.range(0) != 0, [&] { return sys::stats::parseMemStatusLinux(meminfo, vmstat); },
      [&](telemetry::Sample& s) { return sys::stats::parseMemStatusLinux(meminfo, vmstat, s); });
}

void BM_NetDev(benchmark::State& state) {
  const std::string text = Live("/proc/net/dev");
  Tick(
      state, state.range(0) != 0, [&] { return sys::stats::parseProcNetDev(text, true); },
      [&](telemetry::Sample& s) { return sys::stats::parseProcNetDev(text, true, s); });
}

void BM_Netstat(benchmark::State& state) {
  const std::string text = Live("/proc/net/netstat");
  // Built once here, so its cost stays out of the ticks.
  const auto sets = sys::stats::netstatCounterSets();
  Tick(
      state, state.range(0) != 0, [&] { return sys::stats::parseProcNetCounters(text, sets); },
      [&](telemetry::Sample& s) { return sys::stats::parseProcNetCounters(text, sets, s); });
}

void BM_ProcStat(benchmark::State& state) {
  const std::string text = Live("/proc/stat");
  Tick(
      state, state.range(0) != 0,
      [&]() -> Result<telemetry::PointMap> {
        // A new CpuTotals on each call means that no totals carry over from the previous tick.
        Result<sys::stats::CpuStatus> r = sys::stats::parseCpuStatusLinux(text, CpuTotals());
        if (!r.ok()) return r.error();
        return std::move(r->points);
      },
      [&](telemetry::Sample& s) {
        // The points are already in `s`, so only the Error is passed on, as ParseInto requires.
        return sys::stats::parseCpuStatusLinux(text, CpuTotals(), s).error();
      });
}

// Argument 0: a new sample every tick; 1: recycled samples.
BENCHMARK(BM_Diskstats)->ArgName("recycled")->Arg(0)->Arg(1);
BENCHMARK(BM_Meminfo)->ArgName("recycled")->Arg(0)->Arg(1);
BENCHMARK(BM_NetDev)->ArgName("recycled")->Arg(0)->Arg(1);
BENCHMARK(BM_Netstat)->ArgName("recycled")->Arg(0)->Arg(1);
BENCHMARK(BM_ProcStat)->ArgName("recycled")->Arg(0)->Arg(1);

}  // namespace
}  // namespace qn

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
