#include "checkin/report/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api-sink/sink.h"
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
    ASSERT_TRUE(sink.ok()) << sink.error().message();
    sink_ = std::move(sink).value();
    api::SetBaseURL(sink_->BaseURL());
    client_ = api::NewClient("tok-1");
  }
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
  EXPECT_EQ(records[0]["raw"].get<std::string>().find("\"tasks\":[]") != std::string::npos, true)
      << records[0]["raw"];
  EXPECT_EQ(records[0]["body"]["sha"], "");
}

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

TEST_F(ReportTest, LoopChecksInAtFirstTickThenOnSchedule) {
  reporter_.Setup("qn-os-metrics", "1.8.284", "b 1", client_);
  const uint32_t seed = CheckinSeed("tok-1", 42);
  const ts::Ts next = NextCheckin(ts::Ts(kMinute + 10), seed);
  // The first tick checks in at once; later ticks wait for the scheduled second.
  TickQueue ticks(8);
  for (uint32_t t : {kMinute + 10, kMinute + 11, next.value() - 1, next.value()}) {
    ASSERT_TRUE(ticks.Put(At(t)));
  }
  ticks.Close();
  reporter_.SendLoop("tok-1", 42, ticks);  // returns once the closed queue is drained
  EXPECT_EQ(sink_->Records().size(), 2u);
  EXPECT_THAT(Log(),
              HasSubstr("] \tCheckin done! Go again at " + std::to_string(next.value()) + "\n"));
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
  EXPECT_GT(seconds_across_hosts.size(), 5u);
  EXPECT_NE(CheckinSeed("tok-1", 42), CheckinSeed("tok-2", 42));
  EXPECT_NE(CheckinSeed("tok-1", 42), CheckinSeed("tok-1", 43));
}

TEST(CheckinScheduleTest, FirstTickIsDueThenOnlyFromNext) {
  CheckinSchedule s(CheckinSeed("tok-1", 42));
  EXPECT_TRUE(s.Due(ts::Ts(kMinute + 5)));
  ts::Ts next = s.Done(ts::Ts(kMinute + 5));
  EXPECT_FALSE(s.Due(ts::Ts(kMinute + 6)));
  EXPECT_FALSE(s.Due(next.Sub(ts::Ts(1))));
  EXPECT_TRUE(s.Due(next));
  EXPECT_TRUE(s.Due(next.Add(ts::Ts(30))));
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
  EXPECT_THAT(Log(), Not(HasSubstr("could not send")));

  sink_->PushReply(apisink::Reply{502, "{}", {}, {}});
  SendShutdownEvent(*client_, 42, "x");
  EXPECT_THAT(Log(),
              HasSubstr("] could not send shutdown event: HTTP Status Code: 502 Bad Gateway"));
}

}  // namespace
}  // namespace qn::checkin
