// One remote-write push of one second's series: mapping each value through the metric
// catalogue, encoding the WriteRequest and compressing it with snappy, as the shipping thread
// does once a second. The target is at most 1 ms of CPU for about 1,500 series and no heap
// allocation per series once the buffers are warm (counted by replacing the global operator
// new): what is left per push is snappy's own working memory. A second variant adds the sweep for
// series that ended, as the writer runs it each second.
#include <benchmark/benchmark.h>

#include "alloc_count.h"

#include <string>

#include <fmt/format.h>

#include "core/telemetry/catalog/catalog.h"
#include "outputs/remote_write/encoder.h"

namespace qn::outputs::remote_write {
namespace {

// Names as the agent sends them, made from the catalogue's own patterns: every slot filled with
// a number (a device, a port, a program...), round after round over the families, until there
// are `n` names the catalogue matches.
telemetry::Sample MakeSecond(size_t n) {
  telemetry::Sample s;
  s.Host = 4242;
  s.Timestamp = ts::Ts(1765830000);
  namespace catalog = telemetry::catalog;
  for (int round = 0; s.Points.size() < n && round < 10000; ++round) {
    for (const catalog::Family& f : catalog::Families()) {
      if (s.Points.size() >= n) break;
      std::string name;
      std::string_view p = f.pattern;
      while (!p.empty()) {
        size_t open = p.find('{');
        if (open == std::string_view::npos) {
          name.append(p);
          break;
        }
        name.append(p.substr(0, open));
        size_t close = p.find('}', open);
        name += fmt::format("{}", 10 + round);
        p.remove_prefix(close + 1);
      }
      catalog::Match m;
      if (!catalog::Lookup(name, m) || s.Points.contains(name)) continue;
      s.Add(name, 1e6 + round * 17.25, f.type);
    }
  }
  return s;
}

void BM_EncodeAndCompressOneSecond(benchmark::State& state) {
  const telemetry::Sample s = MakeSecond(static_cast<size_t>(state.range(0)));
  SampleEncoder enc(4242);
  std::string raw, body;
  for (int i = 0; i < 3; ++i) {  // warm-up: the buffers reach their size
    raw.clear();
    (void)enc.Append(s, raw);
    Compress(raw, body);
  }
  const uint64_t before = qn::bench::AllocationCount();
  size_t series = 0;
  for (auto _ : state) {
    raw.clear();
    series = enc.Append(s, raw).series;
    Compress(raw, body);
    benchmark::DoNotOptimize(body.data());
  }
  const uint64_t allocs = qn::bench::AllocationCount() - before;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * series));
  state.counters["series"] = static_cast<double>(series);
  state.counters["allocs_per_push"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["raw_bytes"] = static_cast<double>(raw.size());
  state.counters["snappy_bytes"] = static_cast<double>(body.size());
}

BENCHMARK(BM_EncodeAndCompressOneSecond)->Arg(1500)->Arg(3000)->Unit(benchmark::kMicrosecond);

// The same as the writer does it each second: the sweep for series that ended (none here, so
// every series is looked at and kept), then the second's series, then compression.
void BM_ExpireEncodeAndCompressOneSecond(benchmark::State& state) {
  telemetry::Sample s = MakeSecond(static_cast<size_t>(state.range(0)));
  SampleEncoder enc(4242, {{"instance", "web-1"}, {"job", "qn-os-metrics"}});
  std::string raw, body;
  uint32_t second = s.Timestamp.value();
  auto push = [&] {
    s.Timestamp = ts::Ts(++second);
    raw.clear();
    (void)enc.AppendExpired(second, raw);
    const size_t n = enc.Append(s, raw).series;
    Compress(raw, body);
    return n;
  };
  for (int i = 0; i < 3; ++i) (void)push();
  const uint64_t before = qn::bench::AllocationCount();
  size_t series = 0;
  for (auto _ : state) {
    series = push();
    benchmark::DoNotOptimize(body.data());
  }
  const uint64_t allocs = qn::bench::AllocationCount() - before;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * series));
  state.counters["series"] = static_cast<double>(series);
  state.counters["allocs_per_push"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ExpireEncodeAndCompressOneSecond)->Arg(1500)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qn::outputs::remote_write

BENCHMARK_MAIN();
