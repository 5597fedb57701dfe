#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "sys/kfile.h"
#include "sys/stats/cpu.h"
#include "sys/stats/diskstats.h"
#include "sys/stats/diskusage.h"
#include "sys/stats/mem.h"
#include "sys/stats/net.h"
#include "sys/stats/operator.h"

// Counts the allocations of the benchmarked code (reported per iteration as "allocs").
static std::atomic<uint64_t> allocations{0};
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace qn::sys;
using namespace qn::sys::stats;

std::string Live(const std::string& path) {
  ReadBuffer buf;
  if (!ReadKernelFile(path, buf).ok()) std::abort();
  return std::string(buf.view());
}

size_t LineCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Runs `parse` over `text` and reports lines per second and allocations per parse.
template <typename Parse>
void ParseBench(benchmark::State& state, const std::string& text, Parse parse) {
  const size_t lines = LineCount(text);
  uint64_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(parse(text));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                static_cast<double>(state.iterations()));
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_ParseProcStat(benchmark::State& state) {
  ParseBench(state, Live("/proc/stat"),
             [](std::string_view t) { return parseCpuStatusLinux(t, CpuTotals()); });
}
BENCHMARK(BM_ParseProcStat);

void BM_ParseCpuinfo(benchmark::State& state) {
  ParseBench(state, Live("/proc/cpuinfo"), [](std::string_view t) { return parseCpuFreqLinux(t); });
}
BENCHMARK(BM_ParseCpuinfo);

void BM_ParseMeminfoVmstat(benchmark::State& state) {
  const std::string meminfo = Live("/proc/meminfo");
  const std::string vmstat = Live("/proc/vmstat");
  const std::string both = meminfo + vmstat;
  ParseBench(state, both, [&](std::string_view) { return parseMemStatusLinux(meminfo, vmstat); });
}
BENCHMARK(BM_ParseMeminfoVmstat);

void BM_ParseLoadavg(benchmark::State& state) {
  ParseBench(state, Live("/proc/loadavg"), [](std::string_view t) { return parseLoadavgLinux(t); });
}
BENCHMARK(BM_ParseLoadavg);

void BM_ParseDiskstats(benchmark::State& state) {
  const auto physical = getBlockDevicesWithoutSlaves(Roots()).value_or({});
  ParseBench(state, Live("/proc/diskstats"),
             [&](std::string_view t) { return parseDisksStatusLinux(t, physical); });
}
BENCHMARK(BM_ParseDiskstats);

void BM_ParseProcMounts(benchmark::State& state) {
  ParseBench(state, Live("/proc/mounts"), [](std::string_view t) { return parseProcMounts(t); });
}
BENCHMARK(BM_ParseProcMounts);

// The mount table with its stat and statfs calls, and the values made from it.
void BM_DiskUsageTick(benchmark::State& state) {
  ParseBench(state, Live("/proc/mounts"), [](std::string_view t) {
    qn::Result<MountTable> table = getMountStatsLinux(t);
    return parseDiskUsageLinux(*table);
  });
}
BENCHMARK(BM_DiskUsageTick);

// The same as the collector runs it: stat and statfs made by the prober's helper, which hung
// mounts cannot hold up. Real time is the collector's wait per tick; "helper_cpu_us" is the
// processor time per tick of a helper that is a child process (reaped at the end).
void BM_DiskUsageTickProbed(benchmark::State& state) {
  const std::string text = Live("/proc/mounts");
  struct rusage before {};
  ::getrusage(RUSAGE_CHILDREN, &before);
  {
    MountProber prober(std::chrono::milliseconds(300));
    ParseBench(state, text, [&](std::string_view t) {
      qn::Result<MountTable> table = getMountStatsLinux(t, &prober);
      return parseDiskUsageLinux(*table);
    });
  }
  struct rusage after {};
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto us = [](const struct rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  state.counters["helper_cpu_us"] =
      benchmark::Counter((us(after) - us(before)) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DiskUsageTickProbed)->UseRealTime();

void BM_ParseNetDev(benchmark::State& state) {
  ParseBench(state, Live("/proc/net/dev"),
             [](std::string_view t) { return parseProcNetDev(t, true); });
}
BENCHMARK(BM_ParseNetDev);

void BM_ParseNetSnmp(benchmark::State& state) {
  ParseBench(state, Live("/proc/net/snmp"),
             [](std::string_view t) { return parseProcNetCounters(t, snmpCounterSets()); });
}
BENCHMARK(BM_ParseNetSnmp);

void BM_ParseNetNetstat(benchmark::State& state) {
  ParseBench(state, Live("/proc/net/netstat"),
             [](std::string_view t) { return parseProcNetCounters(t, netstatCounterSets()); });
}
BENCHMARK(BM_ParseNetNetstat);

// One tick of the operator collector on this host: every file of its families read and parsed
// into a recycled sample, with the clock read (the whole per-second cost of the task but for its
// wake-up and the queue). "allocs" must stay 0: a tick in steady state allocates nothing.
void BM_OperatorTick(benchmark::State& state) {
  OperatorCollector collector(Roots(), 4096);
  auto pool = qn::telemetry::SamplePool::New();
  size_t values = 0;
  auto tick = [&] {
    qn::telemetry::Sample s = pool->Take(1, qn::ts::Ts(1));
    const uint32_t failed = collector.Collect(std::chrono::system_clock::now(), s);
    if (failed != 0) state.SkipWithError("a family failed");
    values = s.Points.size();
    qn::telemetry::Recycle(s);
  };
  tick();  // the first tick opens the files and fills the sample's names
  const uint64_t before = allocations.load();
  for (auto _ : state) tick();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                static_cast<double>(state.iterations()));
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_OperatorTick)->MeasureProcessCPUTime()->UseRealTime();

// Reading a kernel file once per tick: kept open and re-read with pread (what KernelFile does
// on procfs), against open, read and close every time.
void ReadBench(benchmark::State& state, const std::string& path, bool kept) {
  ReadBuffer buf;
  KernelFile file(path);
  for (auto _ : state) {
    if (kept) {
      if (!file.Read(buf).read.ok()) state.SkipWithError("read failed");
    } else if (!ReadKernelFile(path, buf).ok()) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buf.view());
  }
}
void BM_ReadKept(benchmark::State& state, const char* path) { ReadBench(state, path, true); }
void BM_ReadReopened(benchmark::State& state, const char* path) { ReadBench(state, path, false); }
BENCHMARK_CAPTURE(BM_ReadKept, meminfo, "/proc/meminfo");
BENCHMARK_CAPTURE(BM_ReadReopened, meminfo, "/proc/meminfo");
BENCHMARK_CAPTURE(BM_ReadKept, loadavg, "/proc/loadavg");
BENCHMARK_CAPTURE(BM_ReadReopened, loadavg, "/proc/loadavg");
BENCHMARK_CAPTURE(BM_ReadKept, net_dev, "/proc/net/dev");
BENCHMARK_CAPTURE(BM_ReadReopened, net_dev, "/proc/net/dev");
BENCHMARK_CAPTURE(BM_ReadKept, diskstats, "/proc/diskstats");
BENCHMARK_CAPTURE(BM_ReadReopened, diskstats, "/proc/diskstats");

// A buffer that once grew large does not make small reads slower (it is not zero-filled).
void BM_SmallReadAfterLargeBuffer(benchmark::State& state) {
  ReadBuffer buf(static_cast<size_t>(state.range(0)));
  KernelFile file("/proc/loadavg");
  for (auto _ : state) {
    (void)file.Read(buf);
    benchmark::DoNotOptimize(buf.view());
  }
}
BENCHMARK(BM_SmallReadAfterLargeBuffer)->Arg(4096)->Arg(1 << 20);

}  // namespace
