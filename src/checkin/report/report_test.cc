/*
 * Runs the reporter, the check-in schedule and the event senders, mostly against a local HTTP
 * sink, and judges them by the requests it recorded and the text that was logged. The fixture
 * swaps in a capturing log writer, points the API base URL at the sink and gives registry and
 * reporter one fake clock, so check-in stamps are exact. The loop test adds a thread and moves the
 * clock in step with it. The schedule tests need neither sink nor log.
 */
#include "checkin/report/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api-sink/sink.h"
#include "core/polytick/polytick.h"
#include "core/task/go.h"
#include "eventually.h"
#include "log/log.h"

namespace qn::checkin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// 2027-01-15 08:00:00 UTC, a whole minute.
constexpr uint32_t kMinute = 1'800'000'000;
static_assert(kMinute % 60 == 0);

task::WallTime At(uint32_t secs) { return task::WallTime(std::chrono::seconds(secs)); }

// The logger takes ownership of the writer, so buffer and mutex are shared pointers that the
// fixture copies and can still read. The lock is needed because the loop test logs from another
// thread while the test reads.
struct Capture : log::LineWriter {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(*mu);
    text->append(line);
  }
};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_unique<Capture>();
    log_mu_ = c->mu;
    log_ = c->text;
    log::UseWriter(std::move(c), false);
    log::SetLevel(log::kDebug);
    apisink::Options opts;
    opts.token = "tok-1";
    auto sink = apisink::Server::Start(opts);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null sink_.
    ASSERT_TRUE(sink.ok()) << sink.error().message();
    sink_ = std::move(sink).value();
    api::SetBaseURL(sink_->BaseURL());
    client_ = api::NewClient("tok-1");
  }
  // The log writer and level outlive the fixture; a fresh Capture cuts the logger off from this
  // test's buffer.
  void TearDown() override {
    log::SetLevel(log::kInfo);
    log::UseWriter(std::make_unique<Capture>(), false);
  }

  std::string Log() {
    std::lock_guard lock(*log_mu_);
    return *log_;
  }

  std::shared_ptr<std::mutex> log_mu_;
  std::shared_ptr<std::string> log_;
  std::unique_ptr<apisink::Server> sink_;
  std::shared_ptr<api::Client> client_;
  task::FakeClock clock_{At(kMinute + 10)};
  Registry registry_{clock_};
  Reporter reporter_{registry_, clock_};
};

// The clock stands at +10 for Setup and both tasks and at +30 for the send, so each stamp shows
// which time it came from: 1800000010 for the start and the tasks, 1800000030 for the check-in.
TEST_F(ReportTest, CheckinCarriesTemplateAndRegistry) {
  reporter_.Setup("qn-os-metrics", "1.8.284", "go1.21 linux/amd64 3f2a9c1", client_);
  auto cpu = registry_.Start("stats.GetCpusStatus");
  cpu->Ok();
  auto disk = registry_.Start("stats.GetDisksUsage");
  disk->Warn("/data 95% full");
  clock_.Advance(20s);

  reporter_.Send(42);
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  const api::Json& r = records[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_THAT(r["path"].get<std::string>(),
              ::testing::EndsWith("/v2/hosts/42/agents/qn-os-metrics/checkin"));
  const api::Json& b = r["body"];
  EXPECT_EQ(b["pid"], ::getpid());
  EXPECT_EQ(b["version"], "1.8.284");
  EXPECT_EQ(b["sha"], "3f2a9c1");
  EXPECT_EQ(b["started"], kMinute + 10);
  EXPECT_EQ(b["ts"], kMinute + 30);
  ASSERT_EQ(b["tasks"].size(), 2u);
  // A set makes the comparison independent of the order of the tasks; the size check above still
  // catches a duplicate, which the set would swallow.
  std::set<std::string> tasks;
  for (const auto& t : b["tasks"]) {
    tasks.insert(t["name"].get<std::string>() + "|" + t["status"].get<std::string>() + "|" +
                 t["event"].get<std::string>() + "|" + std::to_string(t["ts"].get<uint32_t>()));
  }
  EXPECT_EQ(tasks, (std::set<std::string>{"stats.GetCpusStatus|OK||1800000010",
                                          "stats.GetDisksUsage|Warn|/data 95% full|1800000010"}));
  EXPECT_THAT(Log(), HasSubstr("] checkin OK\n"));
  // Setup's time stays the start; each check-in stamps its own time.
  EXPECT_EQ(reporter_.Template().Started, kMinute + 10);
  EXPECT_EQ(reporter_.Template().Ts, kMinute + 30);
}

TEST_F(ReportTest, EmptyRegistrySendsEmptyTaskList) {
  reporter_.Setup("qn-os-metrics", "1.8.284", "dev", client_);
  reporter_.Send(7);
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  // Searched in the raw text to pin the exact form, an empty array rather than null or a missing
  // key.
  EXPECT_EQ(records[0]["raw"].get<std::string>().find("\"tasks\":[]") != std::string::npos, true)
      << records[0]["raw"];
  EXPECT_EQ(records[0]["body"]["sha"], "");
}

// Each of the first two sends meets one prepared reply, so two records show that neither was tried
// again. A 202 counts as a failure too, but is logged at INFO instead of WARN.
TEST_F(ReportTest, FailedCheckinsAreLoggedNotRetried) {
  reporter_.Setup("qn-os-metrics", "1.8.284", "b 1", client_);

  sink_->PushReply(apisink::Reply{503, "{}", {}, {}});
  reporter_.Send(42);
  EXPECT_THAT(Log(), HasSubstr("[WARN] pid[" + std::to_string(getpid()) +
                               "] checkin failed: HTTP Status Code: 503 Service Unavailable "
                               "[sending "));

  sink_->PushReply(apisink::Reply{202, "", {}, {}});
  reporter_.Send(42);
  EXPECT_THAT(Log(), HasSubstr("[INFO] pid[" + std::to_string(getpid()) +
                               "] checkin failed with http status 202 202 Accepted\n"));
  EXPECT_EQ(sink_->Records().size(), 2u);
  EXPECT_THAT(Log(), Not(HasSubstr("checkin OK")));

  // With the sink stopped there is no HTTP answer at all. The 202 line has no colon after
  // "failed", so the last "checkin failed: " is either this failure or the old 503 one, and only
  // the new one lies after the 202 text.
  sink_->Stop();
  reporter_.Send(42);
  std::string log = Log();
  auto last = log.rfind("checkin failed: ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_GT(last, log.find("202 Accepted"));
}

TEST_F(ReportTest, SendBeforeSetupIsAProgrammingError) {
  EXPECT_THROW(reporter_.Send(1), qn::FatalError);
}

// The loop on a one-second ticker of the fake clock: it checks in at the first tick, then on
// the planned second; a step of the wall clock an hour back or two hours forward neither
// stops nor hurries the check-in planned before it, and the stamps sent follow the wall clock.
TEST_F(ReportTest, LoopChecksInOnScheduleWhateverTheWallClockDoes) {
  reporter_.Setup("qn-os-metrics", "1.8.284", "b 1", client_);
  const uint32_t seed = CheckinSeed("tok-1", 42);
  std::shared_ptr<polytick::Ticker> ticker = polytick::New(1s, -1ns, clock_);
  std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("SendLoop");
  std::shared_ptr<polytick::TickQueue> ticks = sub->C();
  task::Thread loop = task::Go("SendLoop", [&] { reporter_.SendLoop("tok-1", 42, *ticks); });
  // Ends the thread on every way out of the test, including a failed ASSERT, which returns early.
  // SendLoop returns only when its tick queue is closed, so the ticker must be stopped before the
  // join.
  struct Stop {
    polytick::Ticker& t;
    polytick::Subscriber& sub;
    task::Thread& loop;
    ~Stop() {
      t.Stop();
      loop.Join();
      sub.Unsubscribe();
    }
  } stop{*ticker, *sub, loop};

  // Moves the clock on a second at a time until the sink holds `n` check-ins; returns the
  // seconds that took (0: not within `limit`) and the stamp of the last check-in. The loop may
  // read the clock a second late (the test moves on once it took a tick), so stamps are
  // compared within a second.
  auto secondsUntil = [&](size_t n, int limit) -> std::pair<int, uint32_t> {
    for (int i = 1; i <= limit; ++i) {
      // The ticker must be asleep before the clock moves, or the advance may not give it exactly
      // one tick to deliver.
      EXPECT_TRUE(clock_.WaitForSleepers(1));
      clock_.Advance(1s);
      // The ticker delivered the tick and sleeps again; the loop took it.
      EXPECT_TRUE(clock_.WaitForSleepers(1));
      // An empty queue means the loop took the tick, not that its check-in has reached the sink,
      // so a record may be seen only in a later round.
      EXPECT_TRUE(qn::testing::WaitUntil([&] { return ticks->Size() == 0; }));
      auto records = sink_->Records();
      if (records.size() >= n) return {i, records.back()["body"]["ts"].get<uint32_t>()};
    }
    return {0, 0};
  };
  auto near = [](uint32_t got, int64_t want) { return got == want || got == want + 1; };
  // The second planned after the `n`th check-in, once the loop has planned it.
  auto plannedAfter = [&](size_t n) -> int64_t {
    const std::string marker = "\tCheckin done! Go again at ";
    std::string log;
    // The sink records a request before the loop logs the plan that follows it, so the marker has
    // to be polled for. `log` keeps the last text polled, which is then searched for the newest
    // marker.
    EXPECT_TRUE(qn::testing::WaitUntil([&] {
      log = Log();
      size_t count = 0;
      for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        ++count;
      }
      return count >= n;
    }));
    const size_t at = log.rfind(marker);
    return at == std::string::npos ? 0 : std::stoll(log.substr(at + marker.size()));
  };

  // The first tick (at +11 s) checks in at once.
  auto [first_wait, first] = secondsUntil(1, 5);
  ASSERT_NE(first_wait, 0);
  ASSERT_PRED2(near, first, kMinute + 11);
  const int64_t planned = plannedAfter(1);
  // Exact, although `first` may be a second late: +11 and +12 both round up to +60 and give the
  // same plan.
  EXPECT_EQ(planned, NextCheckin(ts::Ts(first), seed).value());
  // The longest possible wait is 118 s, from second 1 of a minute to second 59 of the next; 130
  // leaves room for late reads.
  auto [wait, second] = secondsUntil(2, 130);
  ASSERT_NE(wait, 0);
  EXPECT_PRED2(near, second, planned);

  struct Step {
    std::chrono::seconds step;
    const char* name;
  };
  for (const Step& step : {Step{-1h, "an hour back"}, Step{2h, "two hours forward"}}) {
    SCOPED_TRACE(step.name);
    const size_t done = sink_->Records().size();
    // The plan must be in the log before the wall clock steps, or the loop could plan on the
    // stepped clock and the step would not fall within a wait.
    const int64_t next = plannedAfter(done);
    clock_.StepWall(step.step);
    // The check-in planned before the step comes after the planned wait, stamped with the
    // stepped wall clock.
    auto [after_step, stamp] = secondsUntil(done + 1, 130);
    ASSERT_NE(after_step, 0) << "no check-in within 130 s";
    // If the plan was 1800000090, an hour back gives a stamp of 1799996490 or a second more: the
    // wait is unchanged and only the stamp moves.
    EXPECT_PRED2(near, stamp, next + step.step.count());
    // The one after it is planned on the stepped wall clock: its own second in its minute.
    const int64_t replanned = plannedAfter(done + 1);
    // The loop may read the clock for its plan a second after the stamp, which matters on a whole
    // minute: 1800000060 plans within the minute starting there, 1800000061 within the one
    // starting at 1800000120.
    EXPECT_TRUE(replanned == NextCheckin(ts::Ts(stamp), seed).value() ||
                replanned == NextCheckin(ts::Ts(stamp + 1), seed).value());
    auto [again, realigned] = secondsUntil(done + 2, 130);
    ASSERT_NE(again, 0) << "no second check-in within 130 s";
    EXPECT_PRED2(near, realigned, NextCheckin(ts::Ts(stamp), seed).value());
  }
}

TEST(CheckinScheduleTest, NextCheckinFallsInTheMinuteAfterRoundingUp) {
  const uint32_t seed = CheckinSeed("tok-1", 42);
  struct Case {
    uint32_t now, lo;
  } cases[] = {
      {kMinute, kMinute},            // on a whole minute: that same minute
      {kMinute + 1, kMinute + 60},   // just after: the next one
      {kMinute + 59, kMinute + 60},  //
      {kMinute + 60, kMinute + 60},
  };
  for (const auto& c : cases) {
    // Only the half-open range is checked, as the second inside it depends on the seed. 1800000001
    // rounds up to 1800000060, so its plan lies from there to 1800000119.
    ts::Ts next = NextCheckin(ts::Ts(c.now), seed);
    EXPECT_GE(next.value(), c.lo) << c.now;
    EXPECT_LT(next.value(), c.lo + 60) << c.now;
  }
}

TEST(CheckinScheduleTest, SecondIsFixedByTokenAndHost) {
  std::set<uint32_t> seconds_of_host_42;
  std::set<uint32_t> seconds_across_hosts;
  for (uint32_t m = 0; m < 5; m++) {
    ts::Ts start(kMinute + 60 * m);
    EXPECT_EQ(NextCheckin(start, CheckinSeed("tok-1", 42)),
              NextCheckin(start, CheckinSeed("tok-1", 42)));
    seconds_of_host_42.insert(NextCheckin(start, CheckinSeed("tok-1", 42)).value() % 60);
  }
  for (uint64_t host = 1; host <= 20; host++) {
    seconds_across_hosts.insert(NextCheckin(ts::Ts(kMinute), CheckinSeed("tok-1", host)).value() %
                                60);
  }
  // Twenty hosts share 60 possible seconds, so some may collide; the loose bound only shows that
  // the host id spreads them.
  EXPECT_GT(seconds_across_hosts.size(), 5u);
  EXPECT_NE(CheckinSeed("tok-1", 42), CheckinSeed("tok-2", 42));
  EXPECT_NE(CheckinSeed("tok-1", 42), CheckinSeed("tok-1", 43));
}

TEST(CheckinScheduleTest, FirstTickIsDueThenThePlannedMomentOnTheMonotonicClock) {
  const uint32_t seed = CheckinSeed("tok-1", 42);
  const std::chrono::seconds steps[] = {0s, -1h, 1h};
  for (std::chrono::seconds step : steps) {
    SCOPED_TRACE(step.count());
    task::FakeClock clock(At(kMinute + 5));
    CheckinSchedule s(seed);
    EXPECT_TRUE(s.Due(clock.Monotonic()));
    const ts::Ts next = s.Done(clock);
    EXPECT_EQ(next, NextCheckin(ts::Ts(kMinute + 5), seed));
    // From second 5 the plan lies in the next minute, so the wait is 55 to 114 s and the advances
    // below stay positive.
    const std::chrono::seconds wait(next.value() - (kMinute + 5));
    clock.Advance(1s);
    clock.StepWall(step);
    EXPECT_FALSE(s.Due(clock.Monotonic()));
    // With the second already passed this makes wait - 1 s, outside the 500 ms of slack; the next
    // second reaches the planned moment. For a wait of 60 s the advances are 1 + 58 + 1.
    clock.Advance(wait - 2s);
    EXPECT_FALSE(s.Due(clock.Monotonic()));  // a second early
    clock.Advance(1s);
    EXPECT_TRUE(s.Due(clock.Monotonic()));
    // Being due has no upper end: a late tick still counts until Done plans a new moment.
    EXPECT_TRUE(s.Due(clock.Monotonic() + 1h));
    // The next one is planned from the wall clock as it is now.
    const ts::Ts now(static_cast<uint32_t>(std::chrono::system_clock::to_time_t(clock.Now())));
    EXPECT_EQ(s.Done(clock), NextCheckin(now, seed));
    EXPECT_FALSE(s.Due(clock.Monotonic()));
  }
}

TEST(ShaTest, LastWordOfBuildDescription) {
  struct Case {
    const char* in;
    const char* sha;
  } cases[] = {
      {"go1.21 linux/amd64 3f2a9c1", "3f2a9c1"},
      {"1.8.284 abc", "abc"},
      {"nospace", ""},
      {" onlyleading", ""},
      {"", ""},
      {"trailing ", ""},
  };
  // A blank counts only after the first character, so " onlyleading" has no last word to take,
  // while in "trailing " nothing follows the blank.
  for (const auto& c : cases) EXPECT_EQ(ShaFromBuildVersion(c.in), c.sha) << c.in;
}

class EventTest : public ReportTest {};

TEST_F(EventTest, StartupEvent) {
  SendStartupEvent(*client_, 42, "qn-os-metrics", "1.8.284");
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0]["path"].get<std::string>(), ::testing::EndsWith("/v2/events"));
  const api::Json& e = records[0]["body"];
  EXPECT_EQ(e["type"], "Agent Startup");
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["host"], 42);
  EXPECT_EQ(e["message"], "qn-os-metrics starting version 1.8.284");
  EXPECT_EQ(e["group"], "system");
  EXPECT_THAT(e["uuid"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  // The senders take no clock and stamp the event with real time. It is read here after the send,
  // so start cannot be later than now; 5 s of delay is tolerated.
  auto now = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_LE(e["start"].get<uint32_t>(), now);
  EXPECT_GE(e["start"].get<uint32_t>() + 5, now);
  EXPECT_THAT(Log(), HasSubstr("] sent agent startup event to API\n"));

  sink_->PushReply(apisink::Reply{500, "{}", {}, {}});
  SendStartupEvent(*client_, 42, "qn-os-metrics", "1.8.284");
  EXPECT_THAT(Log(), HasSubstr("] could not send agent startup event to API\n"));
}

TEST_F(EventTest, ShutdownEvent) {
  SendShutdownEvent(*client_, 42, "qn-os-metrics 1.8.284 stopped: signal received (terminated)");
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  const api::Json& e = records[0]["body"];
  EXPECT_EQ(e["type"], "Agent Shutdown");
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["host"], 42);
  EXPECT_EQ(e["message"], "qn-os-metrics 1.8.284 stopped: signal received (terminated)");
  EXPECT_THAT(Log(), HasSubstr("] sending shutdown event\n"));
  // Must come before the failing case below, because the captured log grows through the whole test
  // and is not cleared.
  EXPECT_THAT(Log(), Not(HasSubstr("could not send")));

  sink_->PushReply(apisink::Reply{502, "{}", {}, {}});
  SendShutdownEvent(*client_, 42, "x");
  EXPECT_THAT(Log(),
              HasSubstr("] could not send shutdown event: HTTP Status Code: 502 Bad Gateway"));
}

}  // namespace
}  // namespace qn::checkin
