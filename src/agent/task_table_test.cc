#include "agent/task_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn::agent {
namespace {

using namespace std::chrono_literals;

// The task table as the start-up sequence documents it: row label, thread, stage, check-in
// name, subscription, the queue it writes and enabling option, in start order.
TEST(TaskTableTest, RowsInStartOrder) {
  struct Expected {
    std::string row, thread;
    Stage stage;
    std::string checkin;
    SubscriptionKind kind;
    std::string subscription;
    WritesTo writesTo;
    std::string enabledBy;
  };
  const std::vector<Expected> want = {
      {"1", "SendLoop", Stage::kAlways, "", SubscriptionKind::kTicks, "SendLoop", WritesTo::kNone,
       ""},
      {"2", "SendToAggr", Stage::kAlways, "", SubscriptionKind::kNone, "", WritesTo::kNone, ""},
      {"3", "MissedTicks", Stage::kAlways, "sys.GetMissedMultiticks", SubscriptionKind::kDry,
       "GetMissedMultiticks", WritesTo::kSamplesOut, ""},
      {"4", "GetApiTraffic", Stage::kAlways, "GetApiTraffic", SubscriptionKind::kTicks,
       "GetApiTraffic", WritesTo::kSamplesOut, ""},
      {"5", "detectOomEvents", Stage::kAlways, "", SubscriptionKind::kNone, "", WritesTo::kNone,
       "enable-oom-events"},
      {"6", "GetProcessStatus", Stage::kAlways, "ps.GetProcessStatus", SubscriptionKind::kTicks,
       "GetProcessStatus", WritesTo::kSamplesOut, ""},
      {"7a", "StackDriverStop", Stage::kAlways, "", SubscriptionKind::kNone, "", WritesTo::kNone,
       ""},
      {"7", "StackDriver", Stage::kAlways, "", SubscriptionKind::kNone, "", WritesTo::kSamplesOut,
       ""},
      {"8", "GetSocketStatus", Stage::kSystem, "stats.GetSocketStatus", SubscriptionKind::kTicks,
       "GetSocketStatus", WritesTo::kSamplesOut, ""},
      {"9", "GetNetStatus", Stage::kSystem, "stats.GetNetStatus", SubscriptionKind::kTicks,
       "GetNetStatus", WritesTo::kSamplesOut, ""},
      {"10", "GetCpusFreq", Stage::kSystem, "stats.GetCpusFreq", SubscriptionKind::kTicks,
       "GetCpusFreq", WritesTo::kSamplesOut, ""},
      {"11", "GetLoadavg", Stage::kSystem, "stats.GetLoadavg", SubscriptionKind::kTicks,
       "GetLoadavg", WritesTo::kSamplesOut, ""},
      {"12", "GetDisksStatus", Stage::kSystem, "stats.GetDisksStatus", SubscriptionKind::kTicks,
       "GetDisksStatus", WritesTo::kSamples, ""},
      {"13", "GetDisksUsage", Stage::kSystem, "stats.GetDisksUsage", SubscriptionKind::kTicks,
       "GetDisksUsage", WritesTo::kSamples, ""},
      {"14", "GetMemStatus", Stage::kSystem, "stats.GetMemStatus", SubscriptionKind::kTicks,
       "GetMemStatus", WritesTo::kSamples, ""},
      {"15", "GetCpusStatus", Stage::kSystem, "stats.GetCpusStatus", SubscriptionKind::kTicks,
       "GetCpusStatus", WritesTo::kSamplesOut, ""},
      {"15a", "GetOperatorStatus", Stage::kSystem, "stats.GetOperatorStatus",
       SubscriptionKind::kTicks, "GetOperatorStatus", WritesTo::kSamplesOut, ""},
      {"16", "detectEvents", Stage::kEventDetection, "detectEvents", SubscriptionKind::kNone, "",
       WritesTo::kSamplesOut, ""},
  };
  std::span<const TaskRow> rows = TaskTable();
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const TaskRow& r = rows[i];
    const Expected& w = want[i];
    SCOPED_TRACE("row " + w.row);
    EXPECT_EQ(r.row, w.row);
    EXPECT_EQ(r.thread, w.thread);
    EXPECT_EQ(r.stage, w.stage);
    EXPECT_EQ(r.checkinName, w.checkin);
    EXPECT_EQ(r.subscriptionKind, w.kind);
    EXPECT_EQ(r.subscription, w.subscription);
    EXPECT_EQ(r.writesTo, w.writesTo);
    EXPECT_EQ(r.enabledBy, w.enabledBy);
  }
}

// Rules every row keeps, whatever it runs: one body; a collector has a check-in state, a tick
// subscription and a queue it writes; an enabling option names a registered boolean option bound
// to the flag the row tests.
TEST(TaskTableTest, RowsAreWellFormed) {
  for (const TaskRow& r : TaskTable()) {
    SCOPED_TRACE(std::string(r.row));
    EXPECT_NE(r.collect == nullptr, r.run == nullptr) << "exactly one body";
    EXPECT_FALSE(r.thread.empty());
    if (r.collect != nullptr) {
      EXPECT_FALSE(r.checkinName.empty());
      EXPECT_EQ(r.subscriptionKind, SubscriptionKind::kTicks);
      EXPECT_NE(r.writesTo, WritesTo::kNone);
    }
    if (r.subscriptionKind == SubscriptionKind::kNone) {
      EXPECT_TRUE(r.subscription.empty());
    }
    EXPECT_EQ(r.enabledBy.empty(), r.enableFlag == nullptr);
    if (r.enableFlag == nullptr) continue;
    for (bool value : {true, false}) {
      config::Config cfg;
      Options o;
      registerOptions(cfg, o);
      ASSERT_TRUE(cfg.Set(r.enabledBy, value ? "true" : "false").ok()) << r.enabledBy;
      EXPECT_EQ(rowEnabled(r, o), value == r.enabledWhen) << r.enabledBy << "=" << value;
    }
  }
}

// A collector row is handed the queue of its WritesTo column, takes the initial token of its exit
// queue before it starts, and leaves its subscription and check-in state behind when it ends.
TEST(TaskTableTest, StartRowWiresQueuesAndTokens) {
  Options o;
  ShutdownQueues q;
  q.ticker = polytick::New(1s, 1s);
  q.samples = std::make_shared<SampleQueue>(4);
  q.samplesOut = std::make_shared<SampleQueue>(4);
  q.detectEventsExited = newExitQueue();
  q.sendToAggrExited = newExitQueue();
  auto ctx = std::make_shared<const TaskContext>(
      TaskContext{.options = o, .client = nullptr, .oneSec = q.ticker, .queues = q, .host = 42});

  const TaskRow row{.row = "test",
                    .thread = "TestCollector",
                    .checkinName = "test.Collector",
                    .subscriptionKind = SubscriptionKind::kTicks,
                    .subscription = "TestCollector",
                    .writesTo = WritesTo::kSamples,
                    .exitToken = &ShutdownQueues::detectEventsExited,
                    .collect = [](SampleQueue& out, uint64_t host, polytick::TickQueue&,
                                  checkin::State& state, const sys::Roots&) {
                      telemetry::Sample s;
                      s.Host = host;
                      state.Ok();
                      (void)out.Put(std::move(s));
                    }};
  task::Thread t = startRow(row, ctx);
  EXPECT_FALSE(q.detectEventsExited->TryGet().has_value()) << "the token was not taken";
  std::optional<telemetry::Sample> s = q.samples->Get();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 42u);
  t.Join();
  EXPECT_FALSE(q.ticker->IsSubscribed("TestCollector"));
  EXPECT_EQ(checkin::getState("test.Collector"), "ExitedOK");
  EXPECT_EQ(q.samplesOut->Size(), 0u);
  q.ticker->Stop();
}

}  // namespace
}  // namespace qn::agent
