#include <benchmark/benchmark.h>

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
  for (auto _ : state) benchmark::DoNotOptimize(s.GetMatches("os.disk.%.tput"));
}
BENCHMARK(BM_GetMatches);

}  // namespace
