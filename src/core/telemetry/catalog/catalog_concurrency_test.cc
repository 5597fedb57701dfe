// The catalogue used from several threads at once from its first use on, as the exposition and
// remote write do: the index and the Prometheus names are built once, and lookups read them
// together.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/telemetry/catalog/catalog.h"

namespace qn::telemetry::catalog {
namespace {

TEST(CatalogConcurrencyTest, FirstUseAndLookupsFromManyThreads) {
  const std::vector<std::string> names = {"os.disk.vda.read_sectors", "os.net.eth0.rx_bytes",
                                          "os.cpu.user_us", "agents.all.api.total.req_count",
                                          "gcp.apis.compute.instance.uptime.time_us"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string& name = names[static_cast<size_t>(t + i) % names.size()];
        Match m;
        if (!Lookup(name, m) || CountMatches(name) != 1 || Prometheus(*m.family).name.empty()) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qn::telemetry::catalog
