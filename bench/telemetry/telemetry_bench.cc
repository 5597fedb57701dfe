/*
 * Times metric-name scrubbing, the deriver, a pattern match over a sample and catalog lookups.
 * Fixed inputs are built before the timed loops, and DoNotOptimize keeps the compiler from
 * dropping results that nothing reads. The catalog benchmark takes its names from OneSecondOfNames
 * and also reads the allocation counter around each pass, so it reports allocations per lookup
 * next to time.
 */
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "alloc_count.h"
#include "core/telemetry/catalog/catalog.h"
#include "core/telemetry/telemetry.h"
#include "core/telemetry/timeseries/deriver.h"

namespace {

using qn::telemetry::ScrubMetricName;
using qn::telemetry::ScrubMetricNameComponent;

void BM_ScrubMetricName_Clean(benchmark::State& state) {
  const std::string name = "os.disk.sda.percent_free";
  for (auto _ : state) benchmark::DoNotOptimize(ScrubMetricName(name));
}
BENCHMARK(BM_ScrubMetricName_Clean);

void BM_ScrubMetricName_Odd(benchmark::State& state) {
  // Mixes spaces, parentheses, a slash, brackets, colons and a two-byte UTF-8 character into one
  // name, where the name above has only letters, dots and an underscore.
  const std::string name = "os.ps.Web Content (pid 4242)/[kworker:u8:2]\xc3\xa9.cpu_pml";
  for (auto _ : state) benchmark::DoNotOptimize(ScrubMetricName(name));
}
BENCHMARK(BM_ScrubMetricName_Odd);

void BM_ScrubMetricNameComponent_Process(benchmark::State& state) {
  const std::string name = "Web Content (pid 4242)";
  for (auto _ : state) benchmark::DoNotOptimize(ScrubMetricNameComponent(name));
}
BENCHMARK(BM_ScrubMetricNameComponent_Process);

void BM_DeriverAdd(benchmark::State& state) {
  qn::timeseries::Deriver d;
  uint32_t t = 1'700'000'000;
  double x = 0;
  for (auto _ : state) {
    // Value and timestamp both advance on each call, by 1000 and by 1, so the deriver sees a
    // steady slope and not a repeated point.
    x += 1000;
    benchmark::DoNotOptimize(d.Add(x, qn::ts::Ts(++t)));
  }
}
BENCHMARK(BM_DeriverAdd);

void BM_GetMatches(benchmark::State& state) {
  qn::telemetry::Sample s;
  for (const char* dev : {"sda", "sdb", "nvme0n1", "dm-0"}) {
    for (const char* m : {"tput", "percent_free", "read_bytes", "write_bytes"}) {
      s.Add(std::string("os.disk.") + dev + "." + m, 1, qn::telemetry::kTypeGauge);
    }
  }
  // The sample was filled by 16 Add calls, four devices times four metrics. The % stands where the
  // device name differs between the four names that end in .tput.
  for (auto _ : state) benchmark::DoNotOptimize(s.GetMatches("os.disk.%.tput"));
}
BENCHMARK(BM_GetMatches);

// One second's names of a busy host, as the outputs look them up: per-device, per-interface and
// per-program families, the top ports, and the fixed ones. Reported per name.
std::vector<std::string> OneSecondOfNames() {
  std::vector<std::string> names;
  for (const qn::telemetry::catalog::Family& f : qn::telemetry::catalog::Families()) {
    std::string_view p = f.pattern;
    // A pattern with a brace holds a placeholder and is no name that could be looked up, so only
    // the fixed names are taken here. The loops below write out names with devices, interfaces,
    // ports and programs filled in.
    if (p.find('{') == std::string_view::npos) names.emplace_back(p);
  }
  const char* diskSuffixes[] = {"read_tput", "read_sectors", "read_us",    "write_tput",
                                "write_us",  "tput",         "bytes_used", "percent_free"};
  for (int d = 0; d < 8; ++d) {
    for (const char* s : diskSuffixes) names.push_back(fmt::format("os.disk.nvme{}n1.{}", d, s));
  }
  for (int i = 0; i < 6; ++i) {
    for (const char* s : {"rx_bytes", "rx_packets", "tx_bytes", "tx_packets", "rx_drop", "up"}) {
      names.push_back(fmt::format("os.net.eth{}.{}", i, s));
    }
  }
  for (int port : {22, 443, 5432, 6379, 8080, 9090, 9100, 9117, 27017, 3306}) {
    names.push_back(fmt::format("os.net.socket.port.p{}", port));
  }
  const char* psSuffixes[] = {"count",
                              "user_us",
                              "sys_us",
                              "bytes_virtual_mem",
                              "bytes_resident_mem",
                              "chars_read",
                              "chars_written",
                              "syscalls_read",
                              "syscalls_write",
                              "bytes_read",
                              "bytes_written",
                              "fd_count",
                              "vol_ctxt",
                              "nonvol_ctxt",
                              "bytes_cancelled_write"};
  // The size is checked only between programs, so each program adds its whole set of 15 and the
  // list can end up to 14 names above 1500. The loops before this one add 64 + 36 + 10 = 110
  // names; with 40 fixed ones, 90 programs would give exactly 1500.
  for (int p = 0; names.size() < 1500; ++p) {
    for (const char* s : psSuffixes) names.push_back(fmt::format("os.ps.program{}.{}", p, s));
  }
  return names;
}

void BM_CatalogLookup(benchmark::State& state) {
  const std::vector<std::string> names = OneSecondOfNames();
  qn::telemetry::catalog::Match m;
  (void)qn::telemetry::catalog::Lookup(names[0], m);  // the index is built on first use
  uint64_t allocated = 0;
  for (auto _ : state) {
    // The counter covers the whole process, so it is read right around the lookups to keep
    // allocations made elsewhere out of the sum.
    const uint64_t before = qn::bench::AllocationCount();
    for (const std::string& n : names) {
      benchmark::DoNotOptimize(qn::telemetry::catalog::Lookup(n, m));
    }
    allocated += qn::bench::AllocationCount() - before;
  }
  // An item is one name, not one pass: 1000 passes over 1500 names count as 1.5 million items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
  state.counters["names"] = static_cast<double>(names.size());
  // Averaged over all passes: 3000 allocations in 2 passes of 1500 names give 1.
  state.counters["allocs_per_lookup"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations() * names.size());
}
BENCHMARK(BM_CatalogLookup);

}  // namespace
