#include "sys/taskthrottler/taskthrottler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <vector>

#include "core/task/go.h"

namespace qn::taskthrottler {
namespace {

using namespace std::chrono_literals;
using task::Duration;
using task::FakeClock;

// 2026-12-15 12:00:00 UTC plus `ms` milliseconds.
Time At(int64_t ms) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// The socket collector's throttler. Each Throttle of ThrottleOnce runs on a thread of its own:
// a run's running time is taken as the fake clock's time from its release.
std::unique_ptr<AdaptiveThrottler> SocketThrottler(FakeClock& clock) {
  return NewAdaptiveThrottler(1s, 60s, 66, std::make_unique<ewma::VariableEWMA>(1.0 / 3), clock,
                              [&clock] { return clock.Monotonic().time_since_epoch(); });
}

struct Released {
  Time at;
  Duration waited;
};

// Runs one Throttle on a task of its own, lets the fake clock run through the wait it asks for
// and returns the release time and the wait.
Released ThrottleOnce(AdaptiveThrottler& th, FakeClock& clock) {
  std::pair<Time, bool> result;
  std::atomic<bool> done{false};
  task::Thread t = task::Go("throttle", [&] {
    result = th.Throttle();
    done = true;
  });
  Duration waited{0};
  while (!done) {
    if (clock.WaitForSleepers(1, 5ms)) {
      waited = *clock.NextDeadline() - clock.Monotonic();
      clock.Advance(waited);
      break;
    }
  }
  t.Join();
  EXPECT_FALSE(result.second);
  return {result.first, waited};
}

TEST(ThrottlerTest, FirstRunStartsATenthOfAnIntervalPastTheWholeInterval) {
  struct Case {
    int64_t now_ms, release_ms;
  };
  for (const Case& c : {Case{350, 1100}, Case{0, 100}, Case{100, 100}, Case{99, 100}}) {
    FakeClock clock(At(c.now_ms));
    auto th = SocketThrottler(clock);
    EXPECT_EQ(ThrottleOnce(*th, clock).at, At(c.release_ms)) << c.now_ms;
  }
}

TEST(ThrottlerTest, PeriodFollowsTheAverageRunningTime) {
  struct Case {
    const char* what;
    Duration runtime;
    Duration period;  // release to release
    std::tuple<uint32_t, uint32_t, uint32_t> counters_after_5;
  };
  const Case cases[] = {
      {"within budget", 200ms, 1s, {5, 0, 0}},
      {"just within", 659ms, 1s, {5, 0, 0}},
      {"at the budget: two intervals, still on time", 660ms, 2s, {5, 0, 0}},
      {"over budget", 800ms, 2s, {0, 5, 0}},
      {"1.5 s", 1500ms, 3s, {0, 5, 0}},
      {"50 s: capped at the ceiling", 50s, 60s, {0, 5, 0}},
      {"70 s: next ceiling boundary", 70s, 120s, {0, 0, 5}},
      {"119.5 s: too close to the ceiling boundary, one more interval", 119500ms, 121s, {0, 0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock(At(350));
    auto th = SocketThrottler(clock);
    Time prev = ThrottleOnce(*th, clock).at;
    for (int i = 0; i < 5; ++i) {
      clock.Advance(c.runtime);
      const Released r = ThrottleOnce(*th, clock);
      EXPECT_EQ(r.at - prev, c.period) << "run " << i;
      EXPECT_EQ(r.at, clock.Now());
      prev = r.at;
    }
    EXPECT_EQ(th->GetCounters(), c.counters_after_5);
  }
}

TEST(ThrottlerTest, AnOverrunAgainstALowAverageStartsAtTheNextWholeInterval) {
  FakeClock clock(At(350));
  auto th = SocketThrottler(clock);
  (void)ThrottleOnce(*th, clock);
  // Eleven short runs warm the average up to 100 ms.
  for (int i = 0; i < 11; ++i) {
    clock.Advance(100ms);
    EXPECT_EQ(ThrottleOnce(*th, clock).waited, 900ms);
  }
  // 2.5 s against an average of 0.9 s: planned period 2 s, already passed.
  clock.Advance(2500ms);
  EXPECT_EQ(ThrottleOnce(*th, clock).waited, 500ms);
  EXPECT_EQ(th->GetCounters(), std::make_tuple(12u, 0u, 0u));
  th->ResetCounters();
  EXPECT_EQ(th->GetCounters(), std::make_tuple(0u, 0u, 0u));
}

// The process stopped for 20 s (SIGSTOP) in the middle of a run: the pause is not the task's
// running time, so its period stays one second afterwards. By default a run's running time is
// the processor time of the thread that calls Throttle.
TEST(ThrottlerTest, AFrozenProcessIsNotTheTasksRunningTime) {
  FakeClock clock(At(350));
  auto th = NewAdaptiveThrottler(1s, 60s, 66, std::make_unique<ewma::VariableEWMA>(1.0 / 3), clock);
  task::Queue<int> go(1);
  task::Queue<Time> released(1);
  task::Thread t = task::Go("collector", [&] {
    while (go.Get()) (void)released.Put(th->Throttle().first);
  });
  // One run that takes `run` on the clock (a short one in processor time), then the next
  // Throttle: returns the release time.
  auto run = [&](Duration run) -> Time {
    clock.Advance(run);
    EXPECT_TRUE(go.Put(1));
    EXPECT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(*clock.NextDeadline() - clock.Monotonic());
    return released.Get().value_or(Time{});
  };
  Time prev = run(0ms);
  for (int i = 0; i < 12; ++i) prev = run(200ms);  // past the average's warm-up
  const Time thawed = run(20s);
  EXPECT_EQ(thawed - prev, 21s);  // the next whole interval after the pause
  prev = thawed;
  for (int i = 0; i < 5; ++i) {
    const Time next = run(200ms);
    EXPECT_EQ(next - prev, 1s) << "run " << i << " after the pause";
    prev = next;
  }
  go.Close();
  t.Join();
}

TEST(ThrottlerTest, DutyCycleSetsTheBudget) {
  FakeClock clock(At(350));
  auto th = SocketThrottler(clock);
  EXPECT_EQ(th->GetDutyCycle(), 66);
  (void)ThrottleOnce(*th, clock);
  th->SetDutyCycle(25);
  EXPECT_EQ(th->GetDutyCycle(), 25);
  clock.Advance(300ms);  // over a 250 ms budget: two intervals
  EXPECT_EQ(ThrottleOnce(*th, clock).waited, 1700ms);
}

TEST(ThrottlerTest, ClosingTheSubscriptionStopsAThrottleInProgress) {
  FakeClock clock(At(350));
  auto th = SocketThrottler(clock);
  auto ticks = std::make_shared<task::Queue<Time>>(1);
  TickerToStructChanAdaptor adaptor(ticks);
  ASSERT_TRUE(ticks->Put(At(0)));  // ticks are drained, not used
  ASSERT_TRUE(ticks->Put(At(1000)));

  std::pair<Time, bool> result;
  task::Thread t = task::Go("throttle", [&] { result = th->Throttle(adaptor.C().get()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(100ms);  // part of the 750 ms wait
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(adaptor.C()->Closed());
  ticks->Close();
  t.Join();
  EXPECT_TRUE(result.second);
  EXPECT_EQ(result.first, At(450));
  EXPECT_TRUE(adaptor.C()->Closed());

  // Once stopped, every further Throttle returns at once.
  EXPECT_TRUE(th->Throttle(adaptor.C().get()).second);
}

TEST(ThrottlerTest, AdaptorEndsWithItsOwnerWhileTheSubscriptionIsOpen) {
  auto ticks = std::make_shared<task::Queue<Time>>(1);
  std::shared_ptr<task::Done> signal;
  {
    TickerToStructChanAdaptor adaptor(ticks);
    signal = adaptor.C();
  }
  EXPECT_TRUE(signal->Closed());
  EXPECT_FALSE(ticks->Closed());
}

TEST(ThrottlerTest, ZeroDutyCycleIsAProgrammingError) {
  FakeClock clock(At(350));
  auto th = NewAdaptiveThrottler(1s, 60s, 0, std::make_unique<ewma::SimpleEWMA>(), clock);
  (void)ThrottleOnce(*th, clock);
  clock.Advance(10ms);
  EXPECT_THROW(th->Throttle(), qn::FatalError);
}

}  // namespace
}  // namespace qn::taskthrottler
