#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "xnet/http.h"
#include "xnet/testing/servers.h"

namespace qn::xnet {
namespace {

using testing::HttpServer;
using testing::RelaySocksServer;
using testing::SeenRequest;

// Many threads share the transport; each keeps its own connection alive.
void Hammer(const std::string& url, int threads, int per_thread) {
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      for (int j = 0; j < per_thread; ++j) {
        auto r = Do({"POST", url, {{"X-Worker", std::to_string(i)}}, std::string(100 + j, 'b')});
        if (r.ok() && r->status == 200 && r->body == "done") ok++;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(ok.load(), threads * per_thread);
}

TEST(HttpConcurrency, ThreadsShareTheTransportDirectAndThroughSocks) {
  HttpServer server([](const SeenRequest&) { return HttpServer::Reply(200, "OK", "done"); });
  ASSERT_TRUE(NetSetup("", false, false).ok());
  Hammer("http://127.0.0.1:" + std::to_string(server.port()) + "/x", 4, 10);
  EXPECT_EQ(server.requests().size(), 40u);
  EXPECT_LE(server.connections(), 4);

  RelaySocksServer socks;
  ASSERT_TRUE(NetSetup("socks5://" + socks.addr(), false, false).ok());
  Hammer("http://localhost:" + std::to_string(server.port()) + "/y", 4, 5);
  EXPECT_LE(socks.connections(), 4);
  ASSERT_TRUE(NetSetup("", false, false).ok());
}

}  // namespace
}  // namespace qn::xnet
