// One client shared by many threads against the local API sink.
#include <gtest/gtest.h>

#include <thread>

#include "api-sink/sink.h"
#include "api/client.h"

namespace qn::api {
namespace {

// Starts one local sink and lets six threads send 15 requests each through a single shared client,
// mixing events, host variables and agent check-ins. Afterwards it compares the client's own
// counters with what the sink recorded, so a lost or doubled update shows up as a difference. The
// counters may be compared only after the threads are joined.
TEST(ClientConcurrency, ManyThreadsShareOneClient) {
  apisink::Options options;
  options.token = "tok";
  auto server = apisink::Server::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto& sink = *server;
  SetBaseURL(sink->BaseURL());
  auto client = NewClient("tok");

  constexpr int kThreads = 6;
  constexpr int kRequests = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        Answer a;
        if (i % 3 == 0) {
          Event e;
          e.Message = fmt::format("thread {} request {}", t, i);
          a = client->Events.Create(e);
        } else if (i % 3 == 1) {
          a = client->Hosts.ReportVariables(static_cast<uint64_t>(t), {{"n", std::to_string(i)}});
        } else {
          // Statistics are read while others write them.
          Stats s = GetStats();
          (void)s;
          a = client->Agents.CheckIn(static_cast<uint64_t>(t), "agent", AgentStatus{});
        }
        // Threads only bump this atomic counter; the main thread checks it once after joining
        // them.
        if (!a.error.ok() || !a.response || a.response->status_code != 200) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto records = sink->Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kRequests));
  std::map<std::string, uint64_t> wire;
  for (const auto& r : records) {
    std::string path = r["path"].get<std::string>();
    // Variables and check-ins both go to paths under /hosts, so the two kinds share one bucket, as
    // in the client's count by first path segment.
    wire[path == "/api/v2/events" ? "events" : "hosts"] += r["bytes"].get<uint64_t>();
  }
  Stats s = client->GetStats();
  EXPECT_EQ(s.requests, static_cast<uint64_t>(kThreads * kRequests));
  EXPECT_EQ(s.bytes_sent, wire);
  EXPECT_EQ(s.bytes, wire["events"] + wire["hosts"]);
}

}  // namespace
}  // namespace qn::api
