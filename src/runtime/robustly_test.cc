#include "runtime/robustly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "base/fatal_exit.h"
#include "core/task/go.h"

namespace qn::robustly {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A body that fails `failures` times (advancing the clock by `step` before each failure) and then
// returns; failures < 0 means for ever.
struct FailingBody {
  task::FakeClock* time;
  std::chrono::nanoseconds step;
  int failures;
  int runs = 0;
  void operator()() {
    ++runs;
    if (failures >= 0 && runs > failures) return;
    time->Advance(step);
    throw FatalError("boom " + std::to_string(runs));
  }
};

std::string GiveUpText(const std::function<void()>& body, const RunOptions& o) {
  try {
    robustly::Run(body, o);
  } catch (const FatalError& e) {
    return e.message();
  }
  return "";
}

TEST(RunTest, ReturnsAtOnce) {
  int runs = 0;
  EXPECT_EQ(robustly::Run([&] { ++runs; }), 0);
  EXPECT_EQ(runs, 1);
}

TEST(RunTest, LogsEachFailureWithStack) {
  task::FakeClock t;
  FailingBody body{&t, seconds(10), 2};
  std::vector<std::string> lines;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](std::string_view s) { lines.emplace_back(s); };
  o.TimeSource = &t;
  EXPECT_EQ(robustly::Run(std::ref(body), o), 2);
  EXPECT_EQ(body.runs, 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("[robustly] boom 1\n"));
  EXPECT_THAT(lines[1], StartsWith("[robustly] boom 2\n"));
  // The stack is the failed body's, from where the error was raised down through the supervisor.
  EXPECT_THAT(lines[0], HasSubstr("qn::robustly::Run"));
}

TEST(RunTest, OtherExceptionsAreSupervisedToo) {
  int runs = 0;
  std::vector<std::string> lines;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](std::string_view s) { lines.emplace_back(s); };
  EXPECT_EQ(robustly::Run(
                [&] {
                  if (++runs == 1) throw std::out_of_range("vector::at");
                },
                o),
            1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("[robustly] vector::at\n"));
}

TEST(RunTest, AgentSettingsGiveUpAboutFiveSecondsAfterTheEleventhFailure) {
  task::FakeClock t;
  FailingBody body{&t, milliseconds(1), -1};
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = seconds(5);
  o.TimeSource = &t;
  std::string text = GiveUpText(std::ref(body), o);
  // Failure n happens at n ms. The average reads 0 for ten failures; at the eleventh (11 ms) the
  // rate is 1000/s and the over-limit period starts; the first failure at or after 5.011 s gives
  // up.
  EXPECT_EQ(body.runs, 5011);
  EXPECT_THAT(text, StartsWith("giving up after 5011 errors at 1000.00/sec since "));
  // The period's start is shown as a point in time, 11 ms after the start.
  EXPECT_THAT(text, HasSubstr(":20.011 "));
}

TEST(RunTest, GiveUpRules) {
  struct Case {
    const char* name;
    double rate_limit;
    std::chrono::nanoseconds timeout;
    std::chrono::nanoseconds step;
    int failures;  // how many failures before the body returns
    int want;      // failures counted when giving up, or -1 when Run returns
  } cases[] = {
      // The simple average (age 30) sees a rate from the first failure: over the limit from
      // 0.1 s, given up at the first failure at or after 30.1 s.
      {"simple average", 1, seconds(30), milliseconds(100), -1, 301},
      // Any other age warms up for ten failures first: over from 1.1 s, given up at 32.1 s.
      {"variable average", 1, seconds(31), milliseconds(100), -1, 321},
      {"once a minute", 1, seconds(5), seconds(60), 2000, -1},
      // 0.91 errors/sec: below the default limit of 1, above 0.5.
      {"limit 0 means 1", 0, seconds(5), milliseconds(1100), 200, -1},
      {"limit 0.5", 0.5, seconds(5), milliseconds(1100), 200, 16},
      // Failures that take no time do not change the average.
      {"no time passes", 1, seconds(5), std::chrono::nanoseconds(0), 500, -1},
  };
  for (const auto& c : cases) {
    task::FakeClock t;
    FailingBody body{&t, c.step, c.failures};
    RunOptions o;
    o.RateLimit = c.rate_limit;
    o.Timeout = c.timeout;
    o.TimeSource = &t;
    if (c.want < 0) {
      EXPECT_EQ(robustly::Run(std::ref(body), o), c.failures) << c.name;
    } else {
      EXPECT_THAT(GiveUpText(std::ref(body), o),
                  StartsWith("giving up after " + std::to_string(c.want) + " errors at "))
          << c.name;
    }
  }
}

// A supervised task that fails ten times a second, behind the same boundary as a task thread.
void FailFastInTask() {
  task::FakeClock t;
  FailingBody body{&t, milliseconds(100), -1};
  RunOptions o;
  o.Timeout = seconds(1);
  o.TimeSource = &t;
  try {
    robustly::Run(std::ref(body), o);
  } catch (const FatalError& e) {
    DieOfUncaught(e);
  }
  std::exit(0);
}

// Giving up is a fatal error that no supervisor catches: the process ends with exit code 2 and
// the text on standard error.
TEST(RunDeathTest, GivingUpEndsTheProcessWithCode2) {
  EXPECT_EXIT(FailFastInTask(), ::testing::ExitedWithCode(2),
              "giving up after 21 errors at 10.00/sec since ");
}

// The pause before each restart is a wait on the supervisor's clock: the body runs again only
// once that clock has moved on by RetryDelay.
TEST(RunTest, RetryDelayWaitsOnTheGivenClock) {
  task::FakeClock t;
  FailingBody body{&t, seconds(10), 3};
  RunOptions o;
  o.RetryDelay = milliseconds(250);
  o.TimeSource = &t;
  std::atomic<int> failures{-1};
  task::Thread supervisor =
      task::Go("supervised", [&] { failures = robustly::Run(std::ref(body), o); });
  for (int pause = 1; pause <= 3; ++pause) {
    ASSERT_TRUE(t.WaitForSleepers(1)) << "the supervisor did not pause before restart " << pause;
    ASSERT_EQ(t.NextDeadline(), t.Monotonic() + milliseconds(250));
    t.Advance(milliseconds(249));
    ASSERT_TRUE(t.WaitForSleepers(1));
    EXPECT_EQ(body.runs, pause) << "restarted before the delay passed";
    t.Advance(milliseconds(1));
  }
  supervisor.Join();
  EXPECT_EQ(failures.load(), 3);
  EXPECT_EQ(body.runs, 4);
}

}  // namespace
}  // namespace qn::robustly
