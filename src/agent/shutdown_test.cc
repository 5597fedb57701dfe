#include "agent/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/task/go.h"
#include "eventually.h"

namespace qn::agent {
namespace {

using namespace std::chrono_literals;

ShutdownQueues newQueues() {
  ShutdownQueues q;
  q.ticker = polytick::New(1s, 1s);
  q.samples = std::make_shared<SampleQueue>(400);
  q.samplesOut = std::make_shared<SampleQueue>(400);
  q.detectEventsExited = newExitQueue();
  q.sendToAggrExited = newExitQueue();
  return q;
}

telemetry::Sample sampleAt(uint32_t second) {
  telemetry::Sample s;
  s.Host = 42;
  s.Timestamp = ts::Ts(second);
  s.Add("os.cpu.util_pml", 1, 'g');
  return s;
}

// Nothing started yet: the exit tokens answer for the missing tasks.
TEST(ShutdownTest, CompletesAtOnceWithoutTasks) {
  ShutdownQueues q = newQueues();
  runtime::ProgressMarker progress;
  EXPECT_TRUE(shutdownSequence(q, progress));
  EXPECT_TRUE(q.ticker->Stopped());
  EXPECT_TRUE(q.samples->Closed());
  EXPECT_TRUE(q.samplesOut->Closed());
  EXPECT_EQ(progress.Render(), "sendToAggrExited");
}

// A collector still subscribed holds the sequence; the marker names it. Everything the
// collector put before its tick queue closed reaches the shipping reader before the sequence
// returns, and nothing is written after a queue is closed.
TEST(ShutdownTest, WaitsForSubscribersThenDrainsInOrder) {
  ShutdownQueues q = newQueues();
  (void)q.sendToAggrExited->Get();  // the shipping task runs
  std::shared_ptr<polytick::Subscriber> sub = q.ticker->Subscribe("GetCpusStatus");
  std::shared_ptr<polytick::Subscriber> dry = q.ticker->DrySubscribe("GetMissedMultiticks");

  std::atomic<int> shipped{0};
  task::Thread shipping = task::Go("shipping", [&] {
    while (auto s = q.samplesOut->Get()) shipped++;
    q.sendToAggrExited->Put(1);
  });
  std::atomic<bool> put_after_close{false};
  task::Thread collector = task::Go("collector", [&] {
    (void)sub->C()->Get();  // returns once the ticker stops and closes the tick queue
    for (uint32_t i = 0; i < 50; ++i) {
      if (!q.samplesOut->Put(sampleAt(1000 + i))) put_after_close = true;
    }
    sub->Unsubscribe();
  });

  runtime::ProgressMarker progress;
  std::atomic<bool> done{false};
  task::Thread seq = task::Go("shutdown", [&] { done = shutdownSequence(q, progress); });

  // The sequence stopped the ticker and waits for both subscribers.
  ASSERT_TRUE(testing::Eventually([&] { return q.ticker->Stopped(); }, "the ticker's stop"));
  collector.Join();
  EXPECT_FALSE(done);  // the dry subscriber still holds the ticker
  EXPECT_EQ(progress.Render(), "ticker(stopped=true, subscribers=[GetMissedMultiticks])");
  EXPECT_FALSE(q.samplesOut->Closed());
  dry->Unsubscribe();
  seq.Join();
  shipping.Join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(put_after_close);
  EXPECT_EQ(shipped, 50);
}

// The event detection exit: the sequence closes samples and waits until its reader ends before
// it closes samplesOut.
TEST(ShutdownTest, WaitsForEventDetectionBeforeClosingSamplesOut) {
  ShutdownQueues q = newQueues();
  (void)q.detectEventsExited->Get();
  std::atomic<bool> samples_out_open_at_end{false};
  task::Thread detect = task::Go("detect", [&] {
    while (auto s = q.samples->Get()) q.samplesOut->Put(std::move(*s));
    std::this_thread::sleep_for(50ms);
    samples_out_open_at_end = !q.samplesOut->Closed();
    q.detectEventsExited->Close();
  });
  ASSERT_TRUE(q.samples->Put(sampleAt(5)));
  runtime::ProgressMarker progress;
  EXPECT_TRUE(shutdownSequence(q, progress));
  detect.Join();
  EXPECT_TRUE(samples_out_open_at_end);
  EXPECT_EQ(q.samplesOut->Size(), 1u);  // left for the shipping task (not started here)
}

}  // namespace
}  // namespace qn::agent
