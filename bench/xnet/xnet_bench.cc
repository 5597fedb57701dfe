/*
 * Times POST requests to a local HTTP server, directly and through a local SOCKS relay, and the
 * choice of a dialer by host. The proxy set by NetSetup outlasts the call, so both request
 * benchmarks set it before RunRequests and the SOCKS one clears it afterwards.
 */
#include <benchmark/benchmark.h>

#include "xnet/http.h"
#include "xnet/proxy/proxy.h"
#include "xnet/testing/servers.h"

namespace qn::xnet {
namespace {

using testing::HttpServer;
using testing::RelaySocksServer;
using testing::SeenRequest;

HttpServer& Server() {
  // Started on first use, shared by both request benchmarks and never deleted, so repeated runs
  // reuse one server and one port.
  static auto* server = new HttpServer(
      [](const SeenRequest&) { return HttpServer::Reply(200, "OK", std::string(512, 'x')); });
  return *server;
}

void RunRequests(benchmark::State& state, const std::string& url) {
  std::string body(2048, 'b');
  for (auto _ : state) {
    auto r = Do({"POST", url, {{"Content-Type", "application/json"}}, body});
    if (!r.ok() || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KeptAliveRequest(benchmark::State& state) {
  (void)NetSetup("", false, false);
  RunRequests(state, "http://127.0.0.1:" + std::to_string(Server().port()) + "/v2/x");
}
// Wall time is used because waiting for the server takes no CPU time on this thread.
BENCHMARK(BM_KeptAliveRequest)->UseRealTime();

void BM_KeptAliveRequestThroughSocks(benchmark::State& state) {
  static auto* socks = new RelaySocksServer();
  (void)NetSetup("socks5://" + socks->addr(), false, false);
  RunRequests(state, "http://localhost:" + std::to_string(Server().port()) + "/v2/x");
  (void)NetSetup("", false, false);
}
BENCHMARK(BM_KeptAliveRequestThroughSocks)->UseRealTime();

void BM_PerHostChoice(benchmark::State& state) {
  proxy::PerHost ph(proxy::Direct(), proxy::Direct());
  ph.AddFromString(
      "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,*.internal.example,*.corp.example,"
      "db1,db2,metadata.google.internal,169.254.169.254");
  const char* hosts[] = {"api.example.com", "10.1.2.3", "a.b.internal.example", "db2"};
  size_t i = 0;
  // The mask cycles through the four hosts and works only while their number is a power of two.
  for (auto _ : state) benchmark::DoNotOptimize(ph.DialerFor(hosts[i++ & 3]));
}
BENCHMARK(BM_PerHostChoice);

}  // namespace
}  // namespace qn::xnet
