#include "outputs/remote_write/delivery.h"

#include <gtest/gtest.h>

namespace qn::outputs::remote_write {
namespace {

using std::chrono::milliseconds;

Batch MakeBatch(uint32_t second, size_t series, size_t bytes = 10) {
  Batch b;
  b.body.assign(bytes, 'x');
  b.series = series;
  b.first = b.last = ts::Ts(second);
  return b;
}

// The queue keeps the newest `span_seconds` of data and drops the oldest batches beyond it.
TEST(BatchQueue, DropsTheOldestBeyondItsSpan) {
  BatchQueue q({.span_seconds = 10, .max_bytes = 1 << 20, .max_batches = 100});
  size_t dropped = 0;
  for (uint32_t t = 100; t < 120; ++t) dropped += q.Push(MakeBatch(t, 3));
  // Seconds 109..119 are within 10 s of the newest.
  EXPECT_EQ(q.Batches(), 11u);
  EXPECT_EQ(dropped, 9u * 3);
  Batch b;
  ASSERT_TRUE(q.Take(b));
  EXPECT_EQ(b.first, ts::Ts(109));
  EXPECT_EQ(q.Series(), 10u * 3);
}

// Bytes and batch count bound the queue too; the newest batch is always kept.
TEST(BatchQueue, BytesAndCountBoundIt) {
  BatchQueue bytes({.span_seconds = 600, .max_bytes = 100, .max_batches = 100});
  size_t dropped = 0;
  for (uint32_t t = 0; t < 5; ++t) dropped += bytes.Push(MakeBatch(t, 1, 30));
  EXPECT_EQ(bytes.Batches(), 3u);
  EXPECT_EQ(bytes.Bytes(), 90u);
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(bytes.Push(MakeBatch(9, 7, 500)), 3u);  // larger than the limit alone: kept alone
  EXPECT_EQ(bytes.Batches(), 1u);

  BatchQueue count({.span_seconds = 600, .max_bytes = 1 << 20, .max_batches = 5});
  dropped = 0;
  for (uint32_t t = 0; t < 12; ++t) dropped += count.Push(MakeBatch(t, 2));
  EXPECT_EQ(count.Batches(), 5u);
  EXPECT_EQ(dropped, 14u);
  Batch b;
  ASSERT_TRUE(count.Take(b));
  EXPECT_EQ(b.first, ts::Ts(7));
}

// The batch in flight is the oldest data: when the queue overflows it is given up first, and
// the sender learns so; its bytes stop counting at once.
TEST(BatchQueue, TheBatchInFlightIsDroppedFirst) {
  BatchQueue q({.span_seconds = 5, .max_bytes = 1 << 20, .max_batches = 100});
  (void)q.Push(MakeBatch(100, 4));
  Batch flying;
  ASSERT_TRUE(q.Take(flying));
  EXPECT_FALSE(q.Take(flying)) << "one batch in flight at a time";
  EXPECT_EQ(q.Bytes(), 10u);
  size_t dropped = 0;
  for (uint32_t t = 101; t <= 105; ++t) dropped += q.Push(MakeBatch(t, 1));
  EXPECT_EQ(dropped, 0u);
  EXPECT_FALSE(q.InFlightDropped());
  EXPECT_EQ(q.Push(MakeBatch(106, 1)), 4u);  // 106 - 100 > 5: the batch in flight goes
  EXPECT_TRUE(q.InFlightDropped());
  EXPECT_EQ(q.Batches(), 6u);
  EXPECT_EQ(q.Bytes(), 60u);
  q.Finish();
  EXPECT_EQ(q.Bytes(), 60u);
  Batch next;
  ASSERT_TRUE(q.Take(next));
  EXPECT_EQ(next.first, ts::Ts(101));
  q.Finish();
  EXPECT_EQ(q.Bytes(), 50u);
  EXPECT_EQ(q.Clear(), 5u);
  EXPECT_EQ(q.Bytes(), 0u);
}

// Waits double from the first to the cap, each drawn from [d/2, d); a success starts over.
TEST(Backoff, DoublesToTheCapWithJitter) {
  double u = 0;
  Backoff b(milliseconds(100), milliseconds(1000), [&] { return u; });
  std::vector<task::Duration> lows;
  for (int i = 0; i < 6; ++i) lows.push_back(b.Next());
  EXPECT_EQ(lows,
            (std::vector<task::Duration>{milliseconds(50), milliseconds(100), milliseconds(200),
                                         milliseconds(400), milliseconds(500), milliseconds(500)}));
  b.Reset();
  u = 0.5;
  EXPECT_EQ(b.Next(), milliseconds(75));
  EXPECT_EQ(b.Next(), milliseconds(150));
  u = 0.999;
  const task::Duration high = b.Next();
  EXPECT_GT(high, milliseconds(399));
  EXPECT_LT(high, milliseconds(400));
  EXPECT_EQ(b.attempts(), 3);
}

}  // namespace
}  // namespace qn::outputs::remote_write
