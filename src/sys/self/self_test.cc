/*
 * Checks the two collectors, the capability parser and the kernel release reader against exact
 * expected values. The API collector runs on the test's own thread over a queue filled beforehand.
 * Missed ticks are tested first by calling Step directly with stub tickers, then through the real
 * loop on a second thread, with a fake clock that moves only when the test advances it. Those
 * threaded tests wait for sleepers or results before relying on them, because the other thread
 * runs at its own pace.
 */
#include "sys/self/self.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/task/go.h"
#include "eventually.h"
#include "sys/paths.h"

namespace qn::sys::self {
namespace {

using namespace std::chrono_literals;

const polytick::Time kT0 = polytick::Time(std::chrono::seconds(1'700'000'000));

// Flattens a sample to name, value and type letter, so that one map comparison also catches
// missing and unexpected points.
std::map<std::string, std::pair<double, char>> Values(const telemetry::Sample& s) {
  std::map<std::string, std::pair<double, char>> m;
  for (const auto& [name, sp] : s.Points) m[name] = {sp.Value, static_cast<char>(sp.Type)};
  return m;
}

TEST(ApiTrafficTest, TotalsEveryTickIncreasesOnlyWhenTheyGrow) {
  checkin::Registry registry;
  auto state = registry.Start("GetApiTraffic");
  api::Stats stats{10, 5000, {{"agents", 3000}, {"host.vars", 2000}}};
  SampleQueue out(10);
  polytick::TickQueue ticks(3);
  // All three ticks are queued and the queue is closed before the collector starts, so the call
  // below makes three passes and returns without a second thread.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticks.Put(kT0 + std::chrono::seconds(i)));
  ticks.Close();
  int calls = 0;
  GetApiTraffic(out, 5, "qn-os-metrics", ticks, *state, [&] {
    // The statistics change on the third call only, which makes the second pass one without
    // growth.
    if (++calls == 3) stats = api::Stats{12, 5500, {{"agents", 3500}, {"host.vars", 2000}}};
    return stats;
  });
  ASSERT_EQ(out.Size(), 3u);
  using V = std::map<std::string, std::pair<double, char>>;
  // The first pass counts from zero, so the increases equal the totals. The dashes in the agent
  // name and the dot in "host.vars" come out as underscores.
  V first = {{"agents.qn_os_metrics.api.total.req_count", {10, 'd'}},
             {"agents.qn_os_metrics.api.total.bytes_sent", {5000, 'd'}},
             {"agents.qn_os_metrics.api.agents.bytes_sent", {3000, 'd'}},
             {"agents.qn_os_metrics.api.host_vars.bytes_sent", {2000, 'd'}},
             {"agents.all.api.total.req_count", {10, 'c'}},
             {"agents.all.api.total.bytes_sent", {5000, 'c'}}};
  std::optional<telemetry::Sample> s = out.TryGet();
  EXPECT_EQ(s->Host, 5u);
  EXPECT_EQ(s->Timestamp, ts::Ts(1'700'000'000));
  EXPECT_EQ(Values(*s), first);
  // Nothing grew, so the running totals are sent again and the two increases are left out.
  V second = first;
  second.erase("agents.all.api.total.req_count");
  second.erase("agents.all.api.total.bytes_sent");
  EXPECT_EQ(Values(*out.TryGet()), second);
  // The increases are measured from the first pass: 12 - 10 = 2 requests and 5500 - 5000 = 500
  // bytes.
  V third = {{"agents.qn_os_metrics.api.total.req_count", {12, 'd'}},
             {"agents.qn_os_metrics.api.total.bytes_sent", {5500, 'd'}},
             {"agents.qn_os_metrics.api.agents.bytes_sent", {3500, 'd'}},
             {"agents.qn_os_metrics.api.host_vars.bytes_sent", {2000, 'd'}},
             {"agents.all.api.total.req_count", {2, 'c'}},
             {"agents.all.api.total.bytes_sent", {500, 'c'}}};
  EXPECT_EQ(Values(*out.TryGet()), third);
  EXPECT_EQ(registry.getState("GetApiTraffic"), "OK");
}

// A ticker whose drop counts and stop state the test sets.
class StubTicker final : public polytick::Ticker {
 public:
  int64_t dropped = 0;
  std::unordered_map<std::string, int64_t> details;
  bool stopped = false;
  // Lets a test see whether Step asked for the details at all.
  int details_calls = 0;

  int64_t Dropped() override { return dropped; }
  std::unordered_map<std::string, int64_t> DroppedDetails() override {
    ++details_calls;
    return details;
  }
  bool Stopped() override { return stopped; }
  // Step calls only Dropped, DroppedDetails and Stopped, so the subscription and channel methods
  // can return empty results.
  std::shared_ptr<polytick::Subscriber> DrySubscribe(const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<task::Done> FinishCh() override { return nullptr; }
  bool IsSubscribed(const std::string&) override { return false; }
  void Stop() override { stopped = true; }
  std::shared_ptr<task::Done> StopCh() override { return nullptr; }
  std::shared_ptr<polytick::Subscriber> Subscribe(const std::string&) override { return nullptr; }
  std::shared_ptr<polytick::Ticker> WithContext(std::shared_ptr<task::Done>) override {
    return nullptr;
  }
};

TEST(MissedTicksTest, TotalEverySecondDetailsWhenChangedEndsWhenAllStopped) {
  auto a = std::make_shared<StubTicker>();
  auto b = std::make_shared<StubTicker>();
  MissedTicks m(3, "qn-os-metrics", {a, b});
  using V = std::map<std::string, std::pair<double, char>>;

  std::optional<telemetry::Sample> s = m.Step(ts::Ts(100));
  ASSERT_TRUE(s);
  // A total of zero is still sent. It equals the starting value of `last_`, so the details are not
  // fetched.
  EXPECT_EQ(Values(*s), (V{{"agents.qn_os_metrics.dropped_ticks", {0, 'c'}}}));
  EXPECT_EQ(a->details_calls, 0);

  a->dropped = 3;
  // Of these four only GetProcessStatus yields a point: SendLoop has a zero count, "ticker" is
  // left out by name, and "..." scrubs to an empty name.
  a->details = {{"GetProcessStatus", 3}, {"SendLoop", 0}, {"ticker", 3}, {"...", 1}};
  b->dropped = 1;
  b->details = {{"x.y", 1}, {"ticker", 1}};
  s = m.Step(ts::Ts(101));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 3u);
  EXPECT_EQ(s->Timestamp, ts::Ts(101));
  // The total is 3 + 1 = 4, taken from Dropped and not from adding up the details.
  EXPECT_EQ(Values(*s), (V{{"agents.qn_os_metrics.dropped_ticks", {4, 'c'}},
                           {"agents.qn_os_metrics.getprocessstatus.dropped_ticks", {3, 'g'}},
                           {"agents.qn_os_metrics.x_y.dropped_ticks", {1, 'g'}}}));
  // The same totals as a second ago, so the per-subscriber points disappear while the total stays.
  s = m.Step(ts::Ts(102));
  EXPECT_EQ(Values(*s), (V{{"agents.qn_os_metrics.dropped_ticks", {4, 'c'}}}));

  a->stopped = true;  // one of two stopped: still reporting, its count still summed
  s = m.Step(ts::Ts(103));
  ASSERT_TRUE(s);
  EXPECT_EQ(Values(*s), (V{{"agents.qn_os_metrics.dropped_ticks", {4, 'c'}}}));
  b->stopped = true;
  // The second stop leaves no ticker running, so there is no sample, although the drop counts are
  // still set.
  EXPECT_FALSE(m.Step(ts::Ts(104)));
}

// On its own one-second timer: after Stop of the real ticker it returns on its next tick
// without sending.
TEST(MissedTicksTest, CollectorEndsAfterTheTickerStops) {
  task::FakeClock clock;
  std::shared_ptr<polytick::Ticker> ticker = polytick::New(1s, 1s, clock);
  SampleQueue out(100);
  std::atomic<bool> done{false};
  task::Thread t = task::Go("missed", [&] {
    GetMissedMultiticks(out, 1, "a", {ticker}, clock);
    done = true;
  });
  ASSERT_TRUE(qn::testing::Eventually(
      [&] {
        // The clock goes forward in small steps, since the other thread has to arm its timer
        // between them; one large jump could pass before the timer exists.
        clock.Advance(100ms);
        return out.Size() >= 2;
      },
      "two samples of missed ticks"));
  ticker->Stop();
  const size_t sent = out.Size();
  ASSERT_TRUE(qn::testing::Eventually(
      [&] {
        clock.Advance(100ms);
        return done.load();
      },
      "the collector's end after the ticker stopped"));
  t.Join();
  EXPECT_EQ(out.Size(), sent);
  EXPECT_TRUE(out.TryGet()->Has("agents.a.dropped_ticks"));
}

// Its own timer fires just after each whole wall-clock second, however far into a second it
// started, and stamps the sample with that second.
TEST(MissedTicksTest, TimerFiresJustAfterEachWholeSecond) {
  // Starting half a second in shows that the timer aims at the whole second and does not simply
  // count one second from its start.
  task::FakeClock clock(task::WallTime(1'700'000'000s + 500ms));
  std::shared_ptr<polytick::Ticker> ticker = polytick::New(1s, 1s, clock);
  SampleQueue out(100);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the ticker's
  task::Thread t = task::Go("missed", [&] { GetMissedMultiticks(out, 1, "a", {ticker}, clock); });
  const task::MonoTime start = clock.Monotonic();
  // The collector's timer must be asleep before the clock moves. Its target is the 500 ms left of
  // the second plus the 2 ms phase.
  ASSERT_TRUE(clock.WaitForSleeperAt(start + 502ms, 5s));
  // Stops 1 ms short of the target, so nothing may have been sent yet.
  clock.Advance(501ms);
  EXPECT_EQ(out.Size(), 0u);
  clock.Advance(1ms);
  ASSERT_TRUE(qn::testing::Eventually([&] { return out.Size() == 1; }, "a sample"));
  EXPECT_EQ(out.TryGet()->Timestamp, ts::Ts(1'700'000'001));
  // The second round is due exactly one second after the first. Once it is armed, the ticker is
  // stopped, and the advance below wakes the loop to find that out and return.
  ASSERT_TRUE(clock.WaitForSleeperAt(start + 1502ms, 5s));
  ticker->Stop();
  clock.Advance(1s);
  t.Join();
}

// Seconds the shared ticker could not deliver (the agent was frozen) count as missed ticks.
TEST(MissedTicksTest, FrozenTickerCountsTheSecondsItCouldNotDeliver) {
  using V = std::map<std::string, std::pair<double, char>>;
  task::FakeClock clock;
  std::shared_ptr<polytick::Ticker> ticker = polytick::New(1s, 1s, clock);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto sub = ticker->Subscribe("GetCPU");
  auto ch = sub->C();
  MissedTicks m(3, "qn-os-metrics", {ticker});
  clock.Advance(1s);  // the first tick at the next whole second
  ASSERT_TRUE(qn::testing::Eventually([&] { return ch->TryGet().has_value(); }, "a first tick"));
  // The ticker has to be asleep again before the jump, so that all 20 seconds pass during one
  // wait.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(20s);
  ASSERT_TRUE(qn::testing::Eventually([&] { return ch->TryGet().has_value(); }, "the late tick"));
  std::optional<telemetry::Sample> s = m.Step(ts::Ts(100));
  ASSERT_TRUE(s);
  // Twenty seconds passed and one late tick was delivered for them, which leaves 19. No point for
  // GetCPU is expected, as the lost seconds show only in the total.
  EXPECT_EQ(Values(*s), (V{{"agents.qn_os_metrics.dropped_ticks", {19, 'c'}}}));
  sub->Unsubscribe();
  ticker->Stop();
}

TEST(PrivilegesTest, CapNetRawFromStatus) {
  struct Case {
    std::string status;
    bool want;
  };
  // After the two set bits and the empty set come a repeated line, where the first one wins, then
  // a bad digit, an odd count of 15 digits, a value under four digits, and a different capability
  // set.
  for (const Case& c : std::vector<Case>{
           {"Name:\tx\nCapEff:\t0000000000002000\n", true},
           {"CapEff:\t000001fffeffffff\n", true},
           {"CapEff:\t0000000000000000\n", false},
           {"CapEff:\t0000000000001000\nCapEff:\t0000000000002000\n", false},
           {"CapEff:\t00000000000020zz\n", false},
           {"CapEff:\t000000000002000\n", false},
           {"CapEff:\t20\n", false},
           {"CapPrm:\t0000000000002000\n", false},
       }) {
    EXPECT_EQ(hasCapNetRaw(c.status), c.want) << c.status;
  }
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  // Levels 1 and 4 can be met only by root, so the expected answer depends on who runs the test.
  // Level 2 would also depend on the capabilities of the test process.
  if (::geteuid() == 0) {
    EXPECT_TRUE(CurrentProcessHasPrivileges(1));
    EXPECT_TRUE(CurrentProcessHasPrivileges(4));
  } else {
    EXPECT_FALSE(CurrentProcessHasPrivileges(1));
  }
}

TEST(OsReleaseTest, FirstLineOrError) {
  const char* src = std::getenv("QN_SOURCE_DIR");
  // The first root takes the place of /proc, so the path read is that directory followed by
  // "sys/kernel/osrelease".
  auto [release, err] = GetOsRelease(
      Roots::From(std::string(src != nullptr ? src : "../..") + "/tests/fixtures/proc", ""));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(release, "6.18.44-fc-v1782");
  auto [none, err2] = GetOsRelease(Roots::From("/nonexistent", ""));
  EXPECT_EQ(none, "");
  EXPECT_EQ(err2.message(), "open /nonexistent/sys/kernel/osrelease: No such file or directory");
}

}  // namespace
}  // namespace qn::sys::self
