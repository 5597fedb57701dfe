#include "agent/task_table.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qn::agent {
namespace {

using namespace std::chrono_literals;

int rowNumber(const TaskRow& r) { return std::stoi(std::string(r.row)); }

const TaskRow& rowOf(std::string_view label) {
  for (const TaskRow& r : TaskTable()) {
    if (r.row == label) return r;
  }
  throw std::runtime_error("no row " + std::string(label));
}

// The start order: stage by stage, and within the table by row number (a lettered row beside
// its number), except that the canceller 7a starts before the Cloud Monitoring row 7 it cancels.
TEST(TaskTableTest, StartOrderRules) {
  std::span<const TaskRow> rows = TaskTable();
  for (size_t i = 1; i < rows.size(); ++i) {
    const TaskRow& a = rows[i - 1];
    const TaskRow& b = rows[i];
    SCOPED_TRACE(std::string(a.row) + " then " + std::string(b.row));
    EXPECT_LE(static_cast<int>(a.stage), static_cast<int>(b.stage));
    if (a.row == "7a") {
      EXPECT_EQ(b.row, "7");
    } else {
      EXPECT_LE(rowNumber(a), rowNumber(b));
    }
  }
  // The shipping task takes its exit token before it starts, and comes before every producer of
  // the queue it reads; the event detection closes its own exit queue.
  EXPECT_EQ(rowOf("2").exitToken, &ShutdownQueues::sendToAggrExited);
  EXPECT_EQ(rowOf("16").exitToken, &ShutdownQueues::detectEventsExited);
  EXPECT_EQ(rowOf("16").stage, Stage::kEventDetection);
}

// Only ticker subscribers write `samples` (so that the shutdown closes it after the ticker has
// finished); the rows that write it are system collectors.
TEST(TaskTableTest, OnlySystemCollectorsWriteSamples) {
  for (const TaskRow& r : TaskTable()) {
    if (r.writesTo != WritesTo::kSamples) continue;
    SCOPED_TRACE(std::string(r.row));
    EXPECT_EQ(r.subscriptionKind, SubscriptionKind::kTicks);
    EXPECT_EQ(r.stage, Stage::kSystem);
  }
}

// Rules every row keeps, whatever it runs: one body; a collector has a check-in state, a tick
// subscription and a queue it writes; an enabling option names a registered boolean option bound
// to the flag the row tests.
TEST(TaskTableTest, RowsAreWellFormed) {
  for (const TaskRow& r : TaskTable()) {
    SCOPED_TRACE(std::string(r.row));
    EXPECT_EQ((r.make != nullptr) + (r.collect != nullptr) + (r.run != nullptr), 1)
        << "exactly one body";
    EXPECT_FALSE(r.thread.empty());
    if (r.shared) {
      EXPECT_NE(r.make, nullptr) << "only a collector of the shared contract shares the thread";
      EXPECT_TRUE(r.supervised);
      EXPECT_EQ(r.exitToken, nullptr);
    }
    if (r.make != nullptr || r.collect != nullptr) {
      EXPECT_EQ(r.thread, r.subscription) << "a collector's thread is named after it";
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
