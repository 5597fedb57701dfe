#include "agent/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fatal_error.h"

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
  for (int i = 0; i < 200 && runs < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(runs, 2);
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

}  // namespace
}  // namespace qn::agent
