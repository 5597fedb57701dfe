// Encoding samples for the aggregator: observations per second, and heap allocations per sample
// once the sender's buffers are warm (counted by replacing the global operator new). The target
// is zero allocations per sample.
#include <benchmark/benchmark.h>

#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "outputs/aggregator/sender.h"

namespace qn::aggregator {
namespace {

// Takes every write and keeps nothing, so that only the encoding is measured.
class NullClient final : public Client {
 public:
  std::string Addr() const override { return "null"; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return packet_; }
  void Reset() override {}
  WriteResult Write(std::string_view b) override {
    benchmark::DoNotOptimize(b.data());
    return {b.size(), Error()};
  }
  bool packet_ = false;
};

telemetry::Sample MakeSample(int n) {
  telemetry::Sample s;
  s.Host = 42;
  s.Timestamp = ts::Ts(1600000000);
  for (int i = 0; i < n; ++i) {
    s.Add(fmt::format("os.disk.nvme0n1p{}.read_bytes", i), 1234567.0 + i, 'd');
  }
  return s;
}

template <typename Writer>
void Run(benchmark::State& state, Writer& writer, bool packet) {
  const int n = static_cast<int>(state.range(0));
  telemetry::Sample s = MakeSample(n);
  telemetry::Specimen sent{"agents.qn_os_metrics.metrics_sent.count", double(n), 'c'};
  NullClient client;
  client.packet_ = packet;
  SenderStats stats;
  for (int i = 0; i < 10; ++i) writer.Send(s, &sent, client, stats);  // warm-up
  const uint64_t before = qn::bench::AllocationCount();
  for (auto _ : state) writer.Send(s, &sent, client, stats);
  const uint64_t allocs = qn::bench::AllocationCount() - before;
  state.SetItemsProcessed(state.iterations() * (n + 1));
  state.counters["allocs_per_sample"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["bytes_per_sample"] =
      benchmark::Counter(static_cast<double>(stats.cntBytes) / (state.iterations() + 10.0));
}

void BM_BinaryStream(benchmark::State& state) {
  BinarySampleWriter w(kMaxStreamFrame);
  Run(state, w, false);
}
void BM_BinaryPacket(benchmark::State& state) {
  BinarySampleWriter w(kMaxPacketFrame);
  Run(state, w, true);
}
void BM_Text(benchmark::State& state) {
  TextSampleWriter w;
  Run(state, w, true);
}

BENCHMARK(BM_BinaryStream)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_BinaryPacket)->Arg(10)->Arg(100);
BENCHMARK(BM_Text)->Arg(10)->Arg(100);

}  // namespace
}  // namespace qn::aggregator

BENCHMARK_MAIN();
