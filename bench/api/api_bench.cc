// One small gzip-JSON POST after another over a kept-alive loopback connection to the local API
// sink, on one thread: the client's request rate including encoding, compression and the
// exchange.
#include <benchmark/benchmark.h>

#include "api-sink/sink.h"
#include "api/client.h"

namespace {

void BM_PostEvent(benchmark::State& state) {
  qn::apisink::Options options;
  options.token = "bench-token";
  auto server = qn::apisink::Server::Start(options);
  if (!server.ok()) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  qn::api::SetBaseURL((*server)->BaseURL());
  auto client = qn::api::NewClient("bench-token");
  qn::api::Event event;
  event.Start = 1700000000;
  event.UUID = "0123456789abcdef0123456789abcdef";
  event.Host = 42;
  event.Type = "Disk Full";
  event.Level = "warn";
  event.Metric = "os.disk.sda1.percent_free";
  event.Message = "disk sda1 is 95% full";
  for (auto _ : state) {
    qn::api::Answer a = client->Events.Create(event);
    if (!a.error.ok()) {
      state.SkipWithError(a.error.message().c_str());
      break;
    }
    // The sink keeps every record; drop them now and then so memory stays flat.
    if (state.iterations() % 4096 == 0) (*server)->Reset();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>((*server)->connections());
  state.counters["wire_bytes_per_request"] =
      static_cast<double>(client->GetStats().bytes) /
      static_cast<double>(std::max<uint64_t>(1, client->GetStats().requests));
}
BENCHMARK(BM_PostEvent)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
