#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/polytick/movingavg.h"
#include "core/task/select.h"
#include "log/log.h"

namespace qn::polytick {
namespace {

using namespace std::chrono_literals;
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

// A ticker on a fake clock. Every step advances the clock and waits until the ticker's task is
// back in its wait, so that each tick has been dispatched when the step returns.
class TickerTest : public testing::Test {
 protected:
  void Start(task::Duration period = 1s, task::Duration offset = 1s, int64_t start_ms = 350) {
    ticker_.reset();  // a ticker never outlives its clock
    clock_.emplace(At(start_ms));
    ticker_ = New(period, offset, *clock_);
    ASSERT_TRUE(clock_->WaitForSleepers(1));
  }
  void Advance(task::Duration d) {
    clock_->Advance(d);
    ASSERT_TRUE(clock_->WaitForSleepers(1));
  }
  // Moves to the next tick of the 1s ticker (which has already aligned).
  void Tick() { Advance(1s); }

  std::optional<FakeClock> clock_;
  std::shared_ptr<Ticker> ticker_;
};

TEST_F(TickerTest, AlignsTheFirstTickThenFiresEveryPeriod) {
  struct Case {
    std::chrono::seconds period;
    task::Duration offset;
    int64_t start_ms;
    int64_t first_ms;  // expected first tick
  };
  const Case cases[] = {
      {1s, 1s, 350, 1000},        // next whole second, at once after the alignment
      {60s, 7s, 350, 7000},       // second 7 of this minute
      {60s, 7s, 10'000, 67'000},  // already past: second 7 of the next minute
      {1s, -1ns, 350, 1350},      // no alignment: one period after the start
      {60s, 0s, 59'999, 60'000},  // offset 0: the next whole minute
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.period.count() << "s/" << c.offset.count() << "ns@" << c.start_ms);
    Start(c.period, c.offset, c.start_ms);
    auto sub = ticker_->Subscribe("A");
    auto ch = sub->C();
    Advance(std::chrono::milliseconds(c.first_ms - c.start_ms - 1));
    EXPECT_FALSE(ch->TryGet().has_value());
    Advance(1ms);
    EXPECT_EQ(ch->TryGet(), std::optional<Time>(At(c.first_ms)));
    Advance(c.period - 1ms);
    EXPECT_FALSE(ch->TryGet().has_value());
    Advance(1ms);
    EXPECT_EQ(ch->TryGet(), std::optional<Time>(At(c.first_ms) + c.period));
    sub->Unsubscribe();
    ticker_->Stop();
    ticker_.reset();
  }
}

TEST_F(TickerTest, SlowSubscriberGetsTheNewestTickAndDropsAreCounted) {
  Start();
  auto slow = ticker_->Subscribe("slow");
  auto idle = ticker_->Subscribe("idle");  // never calls C(): no ticks, no drops
  auto ch = slow->C();
  Advance(650ms);  // first tick, 12:00:01
  for (int i = 2; i <= 10; ++i) {
    Tick();
    // Takes two seconds per tick: reads after every second one.
    if (i % 2 == 0) {
      EXPECT_EQ(ch->TryGet(), std::optional<Time>(At(i * 1000)));
    }
  }
  EXPECT_EQ(ticker_->Dropped(), 5);
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::unordered_map<std::string, int64_t>{{"slow", 5}, {"idle", 0}, {"ticker", 5}}));
  EXPECT_FALSE(slow->NukedByDroppedRate());
}

struct LogText : log::LineWriter {
  std::string* out;
  explicit LogText(std::string* o) : out(o) {}
  void WriteLine(std::string_view line) override { out->append(line); }
};

// The process frozen for 20 s (SIGSTOP): the timer fires once when it runs again; the 19 ticks
// that were due meanwhile reached nobody, are counted as dropped and logged in one line.
TEST_F(TickerTest, TicksDueWhileTheTickerCouldNotRunAreCountedAndLogged) {
  std::string logged;
  log::UseWriter(std::make_unique<LogText>(&logged), false);
  Start();
  auto sub = ticker_->Subscribe("reader");
  auto ch = sub->C();
  Advance(650ms);  // 12:00:01
  EXPECT_EQ(ch->TryGet(), std::optional<Time>(At(1000)));
  Tick();
  EXPECT_EQ(ch->TryGet(), std::optional<Time>(At(2000)));
  Advance(20300ms);  // frozen from just after 12:00:02 until 12:00:22.3
  EXPECT_EQ(ch->TryGet(), std::optional<Time>(At(22300)));
  EXPECT_EQ(ticker_->Dropped(), 19);
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::unordered_map<std::string, int64_t>{{"reader", 0}, {"ticker", 19}}));
  Advance(700ms);  // back in step: 12:00:23
  EXPECT_EQ(ch->TryGet(), std::optional<Time>(At(23000)));
  EXPECT_EQ(ticker_->Dropped(), 19);
  log::UseWriter(nullptr, true);
  EXPECT_NE(logged.find("ticker: 19 ticks of 1s were not delivered: the ticker ran 19.3s late\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

TEST_F(TickerTest, DroppedDetailsHidesASubscriberNamedTicker) {
  Start();
  auto a = ticker_->Subscribe("A");
  auto b = ticker_->Subscribe("B");
  auto t = ticker_->Subscribe("ticker");
  auto cha = a->C(), chb = b->C(), cht = t->C();
  Advance(650ms);
  (void)chb->TryGet();
  for (int i = 0; i < 3; ++i) {
    Tick();
    (void)chb->TryGet();
    if (i == 0) (void)cht->TryGet();
  }
  // A: 3 drops, B: 0, "ticker": 2; the total overwrites the subscriber's entry.
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::unordered_map<std::string, int64_t>{{"A", 3}, {"B", 0}, {"ticker", 5}}));
}

TEST(MovingAverageTest, PercentSuccessRoundsDown) {
  struct Case {
    uint32_t val;
    int64_t pct;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 3}, Case{0x0000ffff, 50}, Case{0x7fff0000, 46},
                        Case{0xfffffffe, 96}, Case{0xffffffff, 100}}) {
    EXPECT_EQ((MovingAverage{c.val, 31}.PercentSuccess()), c.pct) << std::hex << c.val;
  }
}

TEST_F(TickerTest, DropRateRule) {
  struct Case {
    int64_t max_dropped_pct;
    int reader_every;  // reads after every n-th tick
    int nuked_at;      // tick at which the queue is closed, 0 = never within the run
  };
  const Case cases[] = {
      // Alternating delivery and loss: 50 % success.
      {30, 2, 32},  // needs 70 %: nuked by the first loss once 31 outcomes are recorded
      {50, 2, 0},   // 50 % is enough
      {0, 2, 0},    // rule off
      {100, 2, 0},  // rule off
      {99, 2, 0},
      // One delivery, then an unbroken run of losses: records a single lost outcome.
      {30, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.max_dropped_pct << " every " << c.reader_every);
    Start();
    auto sub = ticker_->Subscribe("s");
    sub->NukeOnDroppedRate(c.max_dropped_pct);
    auto ch = sub->C();
    Advance(649ms);
    int nuked_at = 0;
    for (int tick = 1; tick <= 70 && nuked_at == 0; ++tick) {
      Advance(tick == 1 ? 1ms : 1s);
      if (sub->NukedByDroppedRate()) {
        nuked_at = tick;
        EXPECT_TRUE(ch->Closed());
        EXPECT_FALSE(ch->Get().has_value());  // the stale tick was taken, nothing new sent
      }
      if (tick % c.reader_every == 0) (void)ch->TryGet();
    }
    EXPECT_EQ(nuked_at, c.nuked_at);
    EXPECT_TRUE(ticker_->IsSubscribed("s"));
    sub->Unsubscribe();
    ticker_->Stop();
    ticker_.reset();
  }
}

TEST_F(TickerTest, SetPeriodAndPhase) {
  struct Case {
    int64_t period, phase;
    bool stale_tick_pending;  // a tick is waiting in the queue when SetPeriod is called
    std::vector<int> served;  // ticks (counted from the call) that deliver, up to tick 125
  };
  const Case cases[] = {
      {60, 0, false, {60, 120}},
      {60, 59, false, {1, 61, 121}},
      {60, 60, false, {1, 61, 121}},
      {60, -1, false, {1, 61, 121}},
      {0, 0, false, {}},
      {-5, 3, false, {}},
      {3, 1, false, {2, 5, 8}},
      {3, 0, true, {2, 5, 8}},  // the stale tick counts as one skipped
      {1, 0, true, {1, 2, 3}},  // not a change: the pending tick stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.period << "/" << c.phase << " stale " << c.stale_tick_pending);
    Start();
    auto sub = ticker_->Subscribe("s");
    auto ch = sub->C();
    Advance(650ms);
    if (!c.stale_tick_pending) (void)ch->TryGet();
    sub->SetPeriod(c.period, c.phase);
    std::vector<int> served;
    const int last = c.served.empty() ? 125 : c.served.back();
    for (int tick = 1; tick <= last; ++tick) {
      Tick();
      if (ch->TryGet().has_value()) served.push_back(tick);
    }
    if (c.period == 1) {
      EXPECT_EQ(ticker_->Dropped(), 1);  // the pending tick was replaced by tick 1
    }
    // Keep only the first three to compare long runs.
    if (served.size() > 3) served.resize(3);
    std::vector<int> want = c.served;
    if (want.size() > 3) want.resize(3);
    EXPECT_EQ(served, want);
    sub->Unsubscribe();
    ticker_->Stop();
    ticker_.reset();
  }
}

TEST_F(TickerTest, SubscribingAgainReplacesTheOldSubscriber) {
  for (bool nuke_first : {false, true}) {
    SCOPED_TRACE(nuke_first ? "first nuked" : "first open");
    Start();
    auto first = ticker_->Subscribe("A");
    auto ch1 = first->C();
    Advance(650ms);
    Tick();  // one drop for the first
    if (nuke_first) first->Nuke();
    auto second = ticker_->Subscribe("A");
    EXPECT_TRUE(ch1->Closed());
    first->Unsubscribe();  // harmless: the name now belongs to the second
    EXPECT_TRUE(ticker_->IsSubscribed("A"));
    auto ch2 = second->C();
    Tick();
    EXPECT_EQ(ch2->TryGet(), std::optional<Time>(At(3000)));
    EXPECT_EQ(ticker_->DroppedDetails().at("A"), 1);
    second->Unsubscribe();
    EXPECT_FALSE(ticker_->IsSubscribed("A"));
    ticker_->Stop();
    EXPECT_TRUE(ticker_->FinishCh()->Closed());
    ticker_.reset();
  }
}

TEST_F(TickerTest, StopClosesQueuesAndFinishWaitsForTheLastUnsubscribe) {
  Start();
  auto a = ticker_->Subscribe("A");
  auto dry = ticker_->DrySubscribe("dry");
  EXPECT_TRUE(dry->C()->Closed());
  auto ch = a->C();
  Advance(650ms);
  EXPECT_TRUE(ch->TryGet().has_value());

  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->StopCh()->Closed());
  EXPECT_FALSE(ch->Get().has_value());  // closed by the ticker's task
  EXPECT_TRUE(ticker_->Subscribe("late")->C()->Closed());

  auto finish = ticker_->FinishCh();
  a->Unsubscribe();
  ticker_->Subscribe("late")->Unsubscribe();
  EXPECT_FALSE(finish->Closed());  // the dry subscriber still holds it back
  dry->Unsubscribe();
  EXPECT_TRUE(finish->Closed());
}

TEST_F(TickerTest, StopWithoutSubscribersFinishesAtOnceEvenDuringTheAlignment) {
  Start(60s, 30s);  // aligning: nothing fires until second 30
  auto a = ticker_->Subscribe("A");
  auto ch = a->C();
  ticker_->Stop();
  EXPECT_FALSE(ch->Get().has_value());
  EXPECT_FALSE(ticker_->FinishCh()->Closed());
  a->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh()->Closed());

  Start();
  ticker_->Stop();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh()->Closed());
}

TEST_F(TickerTest, CancellingTheContextStopsTheTicker) {
  Start();
  auto cancel = std::make_shared<task::Done>();
  EXPECT_EQ(ticker_->WithContext(cancel), ticker_);
  auto sub = ticker_->Subscribe("A");
  auto ch = sub->C();
  EXPECT_FALSE(ticker_->Stopped());
  cancel->Close();
  EXPECT_FALSE(ch->Get().has_value());
  EXPECT_TRUE(ticker_->Stopped());
  sub->Unsubscribe();

  // A watcher whose context is never cancelled ends with the ticker.
  Start();
  ticker_->WithContext(std::make_shared<task::Done>());
  ticker_->Stop();
  ticker_.reset();
}

// Without a clock argument the ticker runs on the real clock. Alignment and periods are shown on
// the fake clock above; here only that real ticks come, in order and stamped with the real time.
TEST(TickerRealTimeTest, RunsOnTheRealClockByDefault) {
  const Time started = std::chrono::system_clock::now();
  auto ticker = New(20ms, 20ms);
  auto sub = ticker->Subscribe("real");
  auto ch = sub->C();
  std::optional<Time> prev;
  for (int i = 0; i < 3; ++i) {
    task::Recv tick(ch);
    task::Timer limit(task::RealClock(), 30s);
    ASSERT_EQ(task::Select(tick, limit), 0) << "no real tick " << i << " within 30 s";
    const Time t = *tick.value();
    EXPECT_GE(t, prev.value_or(started));
    EXPECT_LE(t, std::chrono::system_clock::now());
    prev = t;
  }
  ticker->Stop();
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

}  // namespace
}  // namespace qn::polytick
