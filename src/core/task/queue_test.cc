/*
 * Exercises the queue's ring, its close behaviour and its blocking paths. Single-threaded cases
 * count items in and out, so a lost, repeated or reordered item shows as a mismatch. Threaded
 * cases join their tasks before reading the results those tasks wrote, and the timeout case drives
 * waiting through a fake clock instead of real time.
 */
#include "core/task/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/task/go.h"

namespace qn::task {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, FifoAcrossTheRingBoundaryWithMoveOnlyItems) {
  // Capacity 3 is below the initial slot limit, so the ring has three slots from the start and
  // never grows.
  Queue<std::unique_ptr<int>> q(3);
  int next_in = 0, next_out = 0;
  // Interleave so head and tail wrap around the three slots several times.
  for (int round = 0; round < 5; ++round) {
    while (q.TryPut(std::make_unique<int>(next_in)) == QueueStatus::kOk) ++next_in;
    EXPECT_EQ(q.Size(), 3u);
    // Taking two of three leaves one item behind, so the head moves on by two each round: 2, 1, 0,
    // 2, 1. In all 11 items go in and 10 come out here, leaving one for the final drain.
    for (int i = 0; i < 2; ++i) {
      auto v = q.TryGet();
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(**v, next_out++);
    }
  }
  while (auto v = q.TryGet()) EXPECT_EQ(**v, next_out++);
  EXPECT_EQ(next_in, next_out);
}

// A deep queue keeps its order while its ring grows with the head in the middle of the ring,
// and still holds exactly its capacity.
TEST(QueueTest, FifoWhileTheRingGrowsToTheCapacity) {
  // The ring starts with 16 slots and grows to 32, 64 and then 100, where doubling is cut off at
  // the capacity.
  Queue<std::unique_ptr<int>> q(100);
  int next_in = 0, next_out = 0;
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(q.TryPut(std::make_unique<int>(next_in++)), QueueStatus::kOk);
  // Leaves the head at slot 7 with three items, so the first growth, at 16 items, has to copy a
  // wrapped ring back into order.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(**q.TryGet(), next_out++);
  while (q.TryPut(std::make_unique<int>(next_in)) == QueueStatus::kOk) ++next_in;
  EXPECT_EQ(q.Size(), 100u);
  // With the ring at its full 100 slots, this moves the head to 30; the 30 refills then wrap into
  // slots 0 to 29. The totals end at 137 in and 137 out.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(**q.TryGet(), next_out++);
  while (q.TryPut(std::make_unique<int>(next_in)) == QueueStatus::kOk) ++next_in;
  EXPECT_EQ(q.Size(), 100u);
  while (auto v = q.TryGet()) EXPECT_EQ(**v, next_out++);
  EXPECT_EQ(next_in, next_out);
}

TEST(QueueTest, FullAndClosedLeaveTheItemWithTheCaller) {
  Queue<std::unique_ptr<int>> q(1);
  ASSERT_EQ(q.TryPut(std::make_unique<int>(1)), QueueStatus::kOk);
  auto item = std::make_unique<int>(2);
  // std::move only casts here; the item is moved from when a slot accepts it, so a refused put
  // leaves the pointer set.
  EXPECT_EQ(q.TryPut(std::move(item)), QueueStatus::kFull);
  ASSERT_NE(item, nullptr);

  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Close());
  EXPECT_EQ(q.TryPut(std::move(item)), QueueStatus::kClosed);
  ASSERT_NE(item, nullptr);
  // Put takes its argument by value, so unlike TryPut a refused item is destroyed, not handed
  // back.
  EXPECT_FALSE(q.Put(std::make_unique<int>(3)));

  // What was queued before the close is still delivered, then the close shows.
  auto v = q.Get();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 1);
  EXPECT_FALSE(q.Get().has_value());
  std::optional<std::unique_ptr<int>> out;
  EXPECT_EQ(q.TryGet(out), QueueStatus::kClosed);
}

TEST(QueueTest, TryGetOnEmptyOpenQueue) {
  Queue<int> q(2);
  // Starts with a value to show that a failed take clears `out` instead of leaving stale data.
  std::optional<int> out = 7;
  EXPECT_EQ(q.TryGet(out), QueueStatus::kEmpty);
  EXPECT_FALSE(out.has_value());
}

TEST(QueueTest, ManyWritersOneReaderDeliverEverythingInPerWriterOrder) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 5000;
  // Eight places for 20000 items make writers run into a full queue and wait.
  Queue<std::pair<int, int>> q(8);
  std::vector<Thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Go("writer", [&q, w] {
      for (int i = 0; i < kPerWriter; ++i) ASSERT_TRUE(q.Put({w, i}));
    }));
  }
  std::vector<int> next(kWriters, 0);
  // The reader knows the exact total, so the loop ends without a close.
  for (int n = 0; n < kWriters * kPerWriter; ++n) {
    auto v = q.Get();
    ASSERT_TRUE(v.has_value());
    // Order holds only within one writer; items of different writers may interleave freely, hence
    // one counter for each.
    ASSERT_EQ(v->second, next[v->first]) << "writer " << v->first;
    ++next[v->first];
  }
  for (auto& t : writers) t.Join();
  EXPECT_EQ(q.Size(), 0u);
}

TEST(QueueTest, ManyWritersManyReadersUntilClose) {
  constexpr int kWriters = 3, kReaders = 3, kPerWriter = 4000;
  Queue<int> q(4);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<Thread> readers, writers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(Go("reader", [&] {
      while (auto v = q.Get()) {
        sum += *v;
        ++count;
      }
    }));
  }
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Go("writer", [&] {
      for (int i = 1; i <= kPerWriter; ++i) ASSERT_TRUE(q.Put(i));
    }));
  }
  for (auto& t : writers) t.Join();
  // Closing must follow the writers' joins, or a pending Put would return false. Readers still
  // drain what is queued before their loops end.
  q.Close();
  for (auto& t : readers) t.Join();
  EXPECT_EQ(count.load(), kWriters * kPerWriter);
  // Each writer adds 1 to 4000, which is 8002000, so three give 24006000. Together with the count
  // this catches both lost and doubled items.
  EXPECT_EQ(sum.load(), long{kWriters} * kPerWriter * (kPerWriter + 1) / 2);
}

TEST(QueueTest, CloseReleasesBlockedWritersAndReaders) {
  Queue<int> full(1);
  ASSERT_TRUE(full.Put(0));
  Queue<int> empty(1);
  std::atomic<int> refused{0}, ended{0};
  std::vector<Thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(Go("put", [&] {
      if (!full.Put(1)) ++refused;
    }));
    threads.push_back(Go("get", [&] {
      if (!empty.Get().has_value()) ++ended;
    }));
  }
  std::this_thread::sleep_for(20ms);  // let them block (the result holds either way)
  full.Close();
  empty.Close();
  for (auto& t : threads) t.Join();
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(ended.load(), 3);
  // The refused writers left the original item in place, and it is still delivered after the
  // close.
  EXPECT_EQ(full.Get(), std::optional<int>(0));
}

TEST(QueueTest, PutForTimesOutOnTheGivenClockAndSucceedsWhenRoomAppears) {
  FakeClock clock;
  Queue<int> q(1);
  ASSERT_TRUE(q.Put(1));

  // Starts as the opposite of the expected result, so a status that was never written fails the
  // check.
  QueueStatus timed_out_status = QueueStatus::kOk;
  Thread t = Go("put", [&] {
    int v = 2;
    timed_out_status = q.PutFor(v, 5s, clock);
  });
  // PutFor fixes its deadline from the clock on entry, so time may advance only once the task is
  // asleep; otherwise the deadline would shift later.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(4s);
  EXPECT_EQ(q.Size(), 1u);
  // Reaches exactly 5s; the deadline check uses >=, so being equal already counts as timed out.
  clock.Advance(1s);
  t.Join();
  EXPECT_EQ(timed_out_status, QueueStatus::kTimedOut);

  QueueStatus ok_status = QueueStatus::kTimedOut;
  t = Go("put", [&] {
    int v = 3;
    ok_status = q.PutFor(v, 5s, clock);
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Taking the item notifies the waiting writer, which succeeds without the fake clock moving.
  EXPECT_EQ(q.Get(), std::optional<int>(1));
  t.Join();
  EXPECT_EQ(ok_status, QueueStatus::kOk);
  EXPECT_EQ(q.Get(), std::optional<int>(3));
}

}  // namespace
}  // namespace qn::task
