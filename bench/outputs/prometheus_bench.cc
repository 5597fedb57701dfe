// The /metrics exposition of about 1,500 series made from the agent's own catalogue: filing one
// second's samples, publishing the snapshot, rendering the body and compressing it with gzip at
// a few levels, with the heap allocations of each in steady state.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "alloc_count.h"
#include "core/telemetry/catalog/catalog.h"
#include "outputs/prometheus/exposition.h"
#include "outputs/prometheus/server.h"

namespace qn::outputs::prometheus {
namespace {

// A name of `family` with every slot filled with a value made from `i` ("{path*}" takes two
// components).
std::string Instance(std::string_view pattern, size_t i) {
  std::string out;
  while (!pattern.empty()) {
    const size_t open = pattern.find('{');
    if (open == std::string_view::npos) {
      out += pattern;
      break;
    }
    out += pattern.substr(0, open);
    const size_t close = pattern.find('}', open);
    const bool rest = pattern[close - 1] == '*';
    out += rest ? fmt::format("api{}.v1", i) : fmt::format("x{}", i);
    pattern.remove_prefix(close + 1);
  }
  return out;
}

// About `want` series: every family once, and the families with slots again for more slot
// values, spread over samples of at most 100 values (a collector's sample).
std::vector<telemetry::Sample> Samples(size_t want) {
  std::vector<std::string> names;
  const auto families = telemetry::catalog::Families();
  for (size_t i = 0; names.size() < want; ++i) {
    for (const auto& f : families) {
      if (i > 0 && f.pattern.find('{') == std::string_view::npos) continue;
      names.push_back(Instance(f.pattern, i));
      if (names.size() == want) break;
    }
  }
  std::vector<telemetry::Sample> samples;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i % 100 == 0) samples.emplace_back().Host = 42;
    samples.back().Add(names[i], static_cast<double>(i) * 1234.5, telemetry::kTypeGauge);
  }
  return samples;
}

void BM_AddOneSecond(benchmark::State& state) {
  const std::vector<telemetry::Sample> samples = Samples(static_cast<size_t>(state.range(0)));
  Exposition e(42);
  for (const auto& s : samples) e.Add(s);  // every series known
  const uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    for (const auto& s : samples) e.Add(s);
  }
  state.counters["series"] = static_cast<double>(e.SeriesCount());
  state.counters["allocs_per_second"] = static_cast<double>(bench::AllocationCount() - before) /
                                        static_cast<double>(state.iterations());
}
BENCHMARK(BM_AddOneSecond)->Arg(1500)->Unit(benchmark::kMicrosecond);

// One whole second on the shipping thread: every sample filed, then the snapshot published.
void BM_OneRound(benchmark::State& state) {
  const std::vector<telemetry::Sample> samples = Samples(static_cast<size_t>(state.range(0)));
  Exposition e(42);
  for (const auto& s : samples) e.Add(s);
  e.Publish();
  const uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    for (const auto& s : samples) e.Add(s);
    e.Publish();
  }
  state.counters["shown"] = static_cast<double>(e.Current()->entries.size());
  state.counters["allocs_per_round"] = static_cast<double>(bench::AllocationCount() - before) /
                                       static_cast<double>(state.iterations());
}
BENCHMARK(BM_OneRound)->Arg(1500)->Unit(benchmark::kMicrosecond);

void BM_Render(benchmark::State& state) {
  const std::vector<telemetry::Sample> samples = Samples(static_cast<size_t>(state.range(0)));
  Exposition e(42);
  for (const auto& s : samples) e.Add(s);
  e.Publish();
  std::shared_ptr<const Snapshot> snap = e.Current();
  std::string body;
  Render(*snap, e.HostLabel(), body);  // the buffer grows once
  const uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    Render(*snap, e.HostLabel(), body);
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["series"] = static_cast<double>(snap->entries.size());
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["allocs_per_render"] = static_cast<double>(bench::AllocationCount() - before) /
                                        static_cast<double>(state.iterations());
}
BENCHMARK(BM_Render)->Arg(1500)->Unit(benchmark::kMicrosecond);

// A scrape that accepts gzip: the body rendered and compressed at zlib level `range(1)`, with the
// between two snapshots.
void BM_RenderGzip(benchmark::State& state) {
  const std::vector<telemetry::Sample> samples = Samples(static_cast<size_t>(state.range(0)));
  Exposition e(42);
  for (const auto& s : samples) e.Add(s);
  e.Publish();
  std::shared_ptr<const Snapshot> snap = e.Current();
  std::string body, gz;
  GzipEncoder encoder(static_cast<int>(state.range(1)));
  Render(*snap, e.HostLabel(), body);
  if (!encoder.Encode(body, gz)) state.SkipWithError("zlib failed");
  const uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    Render(*snap, e.HostLabel(), body);
    if (!encoder.Encode(body, gz)) state.SkipWithError("zlib failed");
    benchmark::DoNotOptimize(gz.data());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["gzip_bytes"] = static_cast<double>(gz.size());
  state.counters["allocs_per_scrape"] = static_cast<double>(bench::AllocationCount() - before) /
                                        static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderGzip)
    ->ArgsProduct({{1500}, {1, 3, 6, 9}})
    ->ArgNames({"series", "level"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qn::outputs::prometheus
