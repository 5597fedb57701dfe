/*
 * Runs Select and TrySelect against queues, a Done, one-shot timers and a periodic timer, and
 * checks both the chosen index and the state the winning case is left in. Blocking tests start a
 * second thread with Go and join it before they read its results. Timer tests mostly step a
 * FakeClock, so that deadlines are hit to the millisecond without real waiting. The last test
 * covers the fake clock's own Sleep.
 */
#include "core/task/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/task/go.h"

namespace qn::task {
namespace {

using namespace std::chrono_literals;

TEST(SelectTest, TakesTheReadyItemAndReportsCloses) {
  Queue<int> a(2), b(2);
  ASSERT_TRUE(b.Put(42));
  Recv ra(a), rb(b);
  EXPECT_EQ(Select(ra, rb), 1);
  EXPECT_EQ(rb.value(), std::optional<int>(42));
  EXPECT_FALSE(rb.closed());
  EXPECT_EQ(b.Size(), 0u);

  EXPECT_EQ(TrySelect(ra, rb), kNoneReady);
  a.Close();
  // b is open and empty again, so the close of a is the one ready case, wherever the rotating scan
  // starts.
  EXPECT_EQ(Select(ra, rb), 0);
  EXPECT_TRUE(ra.closed());
  EXPECT_FALSE(ra.value().has_value());
}

TEST(SelectTest, WakesWhenAnotherThreadPutsOrCloses) {
  for (bool close : {false, true}) {
    Queue<int> idle(1), busy(1);
    Done done;
    Thread t = Go("feeder", [&] {
      // Gives Select time to block before the change. The result does not hang on it: a change
      // made earlier is found by the first scan.
      std::this_thread::sleep_for(10ms);
      if (close) {
        done.Close();
      } else {
        ASSERT_TRUE(busy.Put(7));
      }
    });
    Recv ri(idle), rb(busy);
    Recv rd(done);
    const int chosen = Select(ri, rb, rd);
    t.Join();
    if (close) {
      EXPECT_EQ(chosen, 2);
      EXPECT_TRUE(rd.closed());
    } else {
      EXPECT_EQ(chosen, 1);
      EXPECT_EQ(rb.value(), std::optional<int>(7));
    }
  }
}

TEST(SelectTest, TimerFiresOnlyWhenTheFakeClockPassesItsDeadline) {
  FakeClock clock;
  Queue<int> q(1);
  std::atomic<int> chosen{-2};
  Thread t = Go("select", [&] {
    Recv r(q);
    Timer timer(clock, 3s);
    chosen = Select(r, timer);
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // One millisecond short of the 3 s deadline. chosen must keep -2, a value that is neither an
  // index nor kNoneReady.
  clock.Advance(2999ms);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(chosen.load(), -2);
  clock.Advance(1ms);
  t.Join();
  EXPECT_EQ(chosen.load(), 1);
}

TEST(SelectTest, RealTimeDeadlineWithinShortBounds) {
  Queue<int> q(1);
  Recv r(q);
  Timer timer(RealClock(), 30ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Select(r, timer), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 30ms);
  EXPECT_LT(took, 2s);
  // A spent timer no longer fires.
  EXPECT_EQ(TrySelect(r, timer), kNoneReady);
}

TEST(SelectTest, AlwaysReadyCasesTakeTurns) {
  Queue<int> a(1), b(1), c(1);
  Recv ra(a), rb(b), rc(c);
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 900; ++i) {
    (void)a.TryPut(1);
    (void)b.TryPut(2);
    (void)c.TryPut(3);
    // Each round refills the queue emptied before, so all three cases are ready and the start
    // alone decides. It moves on by one per call, which gives 300 wins each; 200 leaves room.
    ++counts[Select(ra, rb, rc)];
  }
  for (int n : counts) EXPECT_GE(n, 200);
}

TEST(SelectTest, PeriodicTimerKeepsItsPhaseAndCollapsesMissedPeriods) {
  FakeClock clock;
  PeriodicTimer every(clock, 10s, 3s);
  const MonoTime start = clock.Monotonic();
  EXPECT_EQ(TrySelect(every), kNoneReady);
  clock.Advance(3s);
  EXPECT_EQ(TrySelect(every), 0);
  EXPECT_EQ(every.fired_at(), clock.Now());
  EXPECT_EQ(TrySelect(every), kNoneReady);
  // Three and a half periods pass unobserved: one firing, next one back on the grid.
  clock.Advance(35s);
  EXPECT_EQ(TrySelect(every), 0);
  EXPECT_EQ(TrySelect(every), kNoneReady);
  // The firing at 3 s set the next one to 13 s. At 38 s TryFire adds one period (23 s), then (38 -
  // 23) / 10 + 1 = 2 more, which gives 43 s.
  EXPECT_EQ(every.Deadline(), start + 43s);
}

TEST(SelectTest, SeveralSelectingReadersLoseNoItem) {
  constexpr int kItems = 20000;
  // Far smaller than kItems, so writer and readers keep having to wait for each other.
  Queue<int> q(4);
  Done stop;
  std::vector<std::vector<int>> got(3);
  std::vector<Thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.push_back(Go("reader", [&, r] {
      Recv items(q);
      Recv done(stop);
      while (true) {
        if (Select(items, done) == 1) return;
        if (items.closed()) return;
        // Each reader appends to its own vector, so no lock is needed; the vectors are read after
        // the joins.
        got[r].push_back(*items.value());
      }
    }));
  }
  Thread writer = Go("writer", [&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.Put(i));
    q.Close();
  });
  writer.Join();
  for (auto& t : readers) t.Join();
  std::set<int> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  size_t total = got[0].size() + got[1].size() + got[2].size();
  EXPECT_EQ(total, size_t{kItems});
  // The total alone would miss one item lost and another taken twice; the set of distinct values
  // rules that out.
  EXPECT_EQ(all.size(), size_t{kItems});
}

TEST(ClockTest, FakeSleepEndsWhenAdvancedPastItsDeadline) {
  FakeClock clock;
  const WallTime wall0 = clock.Now();
  std::atomic<bool> woke{false};
  Thread t = Go("sleeper", [&] {
    clock.Sleep(2s);
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  t.Join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.Now() - wall0, 2s);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

}  // namespace
}  // namespace qn::task
