#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "checkin/checkin.h"

namespace qn::checkin {
namespace {

using namespace std::chrono_literals;

// Tasks report while a sender copies the registry and watchers time out under them.
TEST(CheckinConcurrencyTest, ReportsCopiesAndWatchersRace) {
  Registry registry;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      for (const auto& e : registry.GetTaskStatuses()) ASSERT_FALSE(e.Status.empty());
    }
  });
  std::vector<std::thread> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.emplace_back([&registry, i] {
      // Pairs of tasks share a name; half of them have a watcher with a tiny time-out.
      std::string name = "task." + std::to_string(i / 2);
      auto s = i % 2 == 0 ? registry.StartWithTimeout(name, 1ms) : registry.Start(name);
      std::atomic<int> calls{0};
      s->Subscribe([&calls](const std::string&) { calls.fetch_add(1); });
      ExitGuard exit(s);
      for (int k = 0; k < 300; ++k) {
        if (k % 3 == 0) s->Ok();
        if (k % 3 == 1) s->Warn("w");
        if (k % 3 == 2) (void)s->Get();
        if (k % 50 == 0) std::this_thread::sleep_for(2ms);
      }
      EXPECT_GE(calls.load(), 200);
    });
  }
  for (auto& t : tasks) t.join();
  stop.store(true);
  reader.join();
  auto all = registry.GetTaskStatuses();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& e : all) {
    EXPECT_TRUE(e.Status == "ExitedOK" || e.Status == "ExitedWarn" || e.Status == "Exited")
        << e.Name << " " << e.Status;
  }
}

// Dropping a State ends its watcher without waiting out the time-out.
TEST(CheckinConcurrencyTest, DestroyStopsWatcher) {
  Registry registry;
  auto start = std::chrono::steady_clock::now();
  {
    auto s = registry.StartWithTimeout("long", 1h);
    s->Ok();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(registry.getState("long"), "OK");
}

}  // namespace
}  // namespace qn::checkin
