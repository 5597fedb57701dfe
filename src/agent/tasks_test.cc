#include "agent/tasks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "eventually.h"
#include "log/logfile.h"

namespace qn::agent {
namespace {

using namespace std::chrono_literals;

// A collector that fails leaves nothing behind: its subscription is gone (so the ticker can
// finish at shutdown) and its check-in state reads "Exited" after "Error"; under GoRobust the
// supervisor runs it again under the same names.
TEST(TasksTest, FailingCollectorUnsubscribesAndIsRestarted) {
  std::shared_ptr<polytick::Ticker> ticker = polytick::New(1s, 1s);
  ProcessRunOptions().RateLimit = 100;
  ProcessRunOptions().Timeout = 10s;
  ProcessRunOptions().Logger = [](std::string_view) {};

  std::atomic<int> runs{0};
  task::Thread t = GoRobust("failing", [&] {
    runCollector(*ticker, "test.Failing", 0ns, "Failing",
                 [&](polytick::TickQueue& ticks, checkin::State& state) {
                   EXPECT_TRUE(ticker->IsSubscribed("Failing"));
                   state.Ok();
                   if (++runs == 1) throw qn::FatalError("collector broke");
                   while (ticks.Get()) {
                   }
                 });
  });
  ASSERT_TRUE(testing::Eventually([&] { return runs == 2; }, "the restart after the failure"));
  EXPECT_TRUE(ticker->IsSubscribed("Failing"));
  EXPECT_EQ(checkin::getState("test.Failing"), "OK");

  ticker->Stop();
  t.Join();
  EXPECT_FALSE(ticker->IsSubscribed("Failing"));
  EXPECT_TRUE(ticker->FinishCh()->Closed());
  EXPECT_EQ(checkin::getState("test.Failing"), "ExitedOK");
}

TEST(TasksTest, FatalErrorLeavesErrorThenExited) {
  std::shared_ptr<polytick::Ticker> ticker = polytick::New(1s, 1s);
  EXPECT_THROW(runDryCollector(*ticker, "test.Dry", "Dry",
                               [&] {
                                 EXPECT_TRUE(ticker->IsSubscribed("Dry"));
                                 throw qn::FatalError("boom");
                               }),
               qn::FatalError);
  EXPECT_FALSE(ticker->IsSubscribed("Dry"));
  EXPECT_EQ(checkin::getState("test.Dry"), "Exited");
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

// 2026-12-15 12:00:00 UTC plus `ms` milliseconds.
task::WallTime NoonPlus(int64_t ms) {
  return task::WallTime(std::chrono::seconds(1'797'336'000) + std::chrono::milliseconds(ms));
}

// One fake clock drives the ticker, the supervisor, a check-in state with its time-out watcher
// and the log file of one supervised task: ticks, restart pause, "Timeout" and backup names all
// follow the fake time, and nothing in the test sleeps.
TEST(OneClockTest, TickerSupervisorCheckinAndLogFileFollowOneFakeClock) {
  task::FakeClock clock(NoonPlus(58'350));
  std::shared_ptr<polytick::Ticker> ticker = polytick::New(1s, 1s, clock);
  checkin::Registry registry(clock);
  char dir[] = "/tmp/qn-one-clock-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/agent.log";
  // Every write rotates first: one backup per write, named after the writer's clock.
  auto file = logfile::logFileWriter::New(path, logfile::Options{1, 0, false, false}, clock);
  ASSERT_TRUE(file.ok()) << file.error().message();

  robustly::RunOptions options;
  options.RateLimit = 100;
  options.RetryDelay = 1500ms;
  options.TimeSource = &clock;
  std::atomic<int> runs{0}, ticks_taken{0};
  std::atomic<bool> reading{false};   // the current run holds its tick queue: ticks reach it
  std::vector<polytick::Time> ticks;  // written by the task, read after it ended
  int failures = -1;
  task::Thread task = task::Go("clocked", [&] {
    failures = robustly::Run(
        [&] {
          const int run = ++runs;
          std::shared_ptr<checkin::State> state = registry.StartWithTimeout("test.Clocked", 3s);
          checkin::ExitGuard exit(state);
          runSubscribed(*ticker, "Clocked", [&](polytick::TickQueue& queue) {
            reading = true;
            while (std::optional<polytick::Time> tick = queue.Get()) {
              ticks.push_back(*tick);
              // The second run reports once and then goes quiet.
              if (run == 1 || ticks.size() == 3) state->Ok();
              ASSERT_TRUE((*file)->Write("tick\n").ok());
              ++ticks_taken;
              if (run == 1 && ticks.size() == 2) throw FatalError("collector broke");
            }
          });
        },
        options);
  });
  // On an early return the task must still end before it is joined.
  struct EndTask {
    polytick::Ticker& ticker;
    task::FakeClock& clock;
    ~EndTask() {
      ticker.Stop();
      clock.Advance(std::chrono::hours(1));
    }
  } end_task{*ticker, clock};
  const auto step = [&](task::Duration d, int ticker_and_others) {
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForSleepers(ticker_and_others));
  };
  // Subscribed is not enough: the ticker skips a subscriber until it has asked for its queue.
  ASSERT_TRUE(testing::Eventually([&] { return reading.load(); }, "first run"));
  ASSERT_TRUE(clock.WaitForSleepers(2));  // the ticker's alignment and the check-in watcher

  step(650ms, 2);  // 12:00:59
  ASSERT_TRUE(testing::Eventually([&] { return ticks_taken == 1; }, "the first tick"));
  step(1s, 2);  // 12:01:00: the second tick breaks the first run; the supervisor pauses
  ASSERT_TRUE(clock.WaitForSleeperAt(clock.Monotonic() + 1500ms)) << "no pause before the restart";
  EXPECT_EQ(registry.getState("test.Clocked"), "Exited");
  reading = false;
  step(1s, 2);  // 12:01:01: the ticker and the pause until 12:01:01.5
  EXPECT_EQ(runs, 1) << "restarted before the supervisor's pause on the fake clock ended";
  EXPECT_FALSE(ticker->IsSubscribed("Clocked"));
  step(500ms, 1);  // 12:01:01.5: the pause ends, the second run subscribes again
  ASSERT_TRUE(testing::Eventually([&] { return reading.load(); }, "the restart"));
  EXPECT_EQ(runs, 2);
  ASSERT_TRUE(clock.WaitForSleeperAt(clock.Monotonic() + 3s)) << "no check-in watcher";
  step(500ms, 2);  // 12:01:02: reported once, then quiet
  ASSERT_TRUE(testing::Eventually([&] { return ticks_taken == 3; }, "the restarted run's tick"));
  // A tick not yet taken would be replaced by the next one: each is awaited before moving on.
  step(1s, 2);
  ASSERT_TRUE(testing::Eventually([&] { return ticks_taken == 4; }, "the first quiet tick"));
  step(1s, 2);
  ASSERT_TRUE(testing::Eventually([&] { return ticks_taken == 5; }, "the second quiet tick"));
  EXPECT_EQ(registry.getState("test.Clocked"), "OK");
  step(1s, 2);  // 12:01:05: three fake seconds without a report
  EXPECT_TRUE(testing::Eventually([&] { return registry.getState("test.Clocked") == "Timeout"; },
                                  "the check-in time-out"));
  ASSERT_TRUE(testing::Eventually([&] { return ticks_taken == 6; }, "the last tick"));
  EXPECT_EQ(registry.GetTaskStatuses().at(0).Ts,
            static_cast<uint32_t>(std::chrono::system_clock::to_time_t(NoonPlus(65'000))));

  ticker->Stop();
  task.Join();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(ticks,
            (std::vector<polytick::Time>{NoonPlus(59'000), NoonPlus(60'000), NoonPlus(62'000),
                                         NoonPlus(63'000), NoonPlus(64'000), NoonPlus(65'000)}));
  std::set<std::string> backups;
  for (const auto& b : logfile::ListBackups(path)) backups.insert(logfile::BackupName(path, b));
  EXPECT_EQ(backups.size(), 6u);
  EXPECT_TRUE(backups.contains(path + ".20261215.1200"));
  EXPECT_TRUE(backups.contains(path + ".20261215.1201.4"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qn::agent
