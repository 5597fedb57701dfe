#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "log/log.h"
#include "eventually.h"

namespace qn::checkin {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint32_t kStart = 1'700'000'000;

// Collects the logger's lines.
class Lines : public log::LineWriter {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  explicit Lines(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Shared> s_;
};

// The time-out watcher under a fake clock: the test moves time and waits for the watcher to act.
class TimeoutTest : public ::testing::Test {
 protected:
  AgentTaskStatus Entry(std::string_view name) {
    for (auto& e : registry.GetTaskStatuses()) {
      if (e.Name == name) return e;
    }
    return {};
  }
  void SetUp() override {
    lines = std::make_shared<Lines::Shared>();
    log::UseWriter(std::make_unique<Lines>(lines), false);
  }
  void TearDown() override { log::UseWriter(nullptr, true); }

  // Moves time on and waits until the watcher has acted and sleeps again.
  void Advance(std::chrono::seconds d) {
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  int Warnings() {
    std::lock_guard<std::mutex> lock(lines->mu);
    return static_cast<int>(std::count_if(lines->lines.begin(), lines->lines.end(), [](auto& l) {
      return l.find("checkin timeout for quiet") != std::string::npos;
    }));
  }

  std::shared_ptr<Lines::Shared> lines;
  task::FakeClock clock{task::WallTime(seconds(kStart))};
  Registry registry{clock};
};

TEST_F(TimeoutTest, SilentTaskTimesOutOncePerSilence) {
  auto s = registry.StartWithTimeout("quiet", seconds(10));
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& w) { seen.push_back(w); });
  ASSERT_TRUE(clock.WaitForSleepers(1));

  Advance(seconds(9));
  EXPECT_EQ(registry.getState("quiet"), "Started");
  Advance(seconds(1));
  EXPECT_EQ(Entry("quiet"), (AgentTaskStatus{"quiet", "Timeout", "", kStart + 10}));
  EXPECT_EQ(Warnings(), 1);
  {
    std::lock_guard<std::mutex> lock(lines->mu);
    EXPECT_THAT(lines->lines.back(), HasSubstr("[WARN]"));
  }

  // Still silent: no second write, a warning at most once a minute.
  for (int i = 0; i < 6; ++i) Advance(seconds(10));  // up to start + 70
  EXPECT_EQ(Entry("quiet").Ts, kStart + 10);
  EXPECT_EQ(Warnings(), 2);

  // A report between two wake-ups ends the silence; the next silence times out again.
  Advance(seconds(5));
  s->Ok();
  Advance(seconds(5));
  EXPECT_EQ(registry.getState("quiet"), "OK");
  Advance(seconds(5));
  EXPECT_EQ(registry.getState("quiet"), "Timeout");
  EXPECT_THAT(seen, ElementsAre("Timeout", "OK", "Timeout"));

  // Exit ends the watcher at once.
  s->Exit();
  EXPECT_EQ(registry.getState("quiet"), "Exited");
  EXPECT_TRUE(qn::testing::Eventually([&] { return clock.Sleepers() == 0; },
                                      "the watcher's end after Exit"));
}

TEST_F(TimeoutTest, NoTimeoutNoWatcher) {
  auto s = registry.Start("quiet");
  EXPECT_EQ(clock.Sleepers(), 0u);
  clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(registry.getState("quiet"), "Started");
  EXPECT_EQ(Warnings(), 0);
}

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
