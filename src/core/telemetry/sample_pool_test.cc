#include <gtest/gtest.h>

#include <thread>

#include "core/telemetry/telemetry.h"

namespace qn::telemetry {
namespace {

// Every key equals its specimen's name: what the senders and matchers rely on.
void ExpectKeysAreNames(const Sample& s) {
  for (const auto& [key, sp] : s.Points) EXPECT_EQ(key, sp.Name);
}

TEST(SamplePoolTest, RecycledSampleHoldsOnlyThisRound) {
  auto pool = SamplePool::New();
  Sample first = pool->Take(7, ts::Ts(100));
  first.Put("os.disk.sda.tput", 1, kTypeCounter);
  first.Put("os.disk.sdb.tput", 2, kTypeCounter);
  first.Add("os.disk.sdc.a_rather_long_metric_name", 3, kTypeGauge);
  first.Points.emplace("direct", Specimen{"direct", 4, kTypeGauge});
  Recycle(first);
  EXPECT_TRUE(first.Points.empty());
  EXPECT_EQ(pool->size(), 1u);

  Sample second = pool->Take(8, ts::Ts(101));
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(second.Host, 8u);
  EXPECT_EQ(second.Timestamp, ts::Ts(101));
  EXPECT_TRUE(second.Points.empty());
  // sda again; sdb vanished; a new name takes a spare entry and must be renamed in full; the
  // same name through Add; one written to the map directly while a spare has its name.
  second.Put("os.disk.sda.tput", 10, kTypeCounter);
  second.Put("os.disk.nvme0n1.tput", 11, kTypeGauge);
  second.Add(Specimen{"os.disk.sdc.a_rather_long_metric_name", 12, kTypeCounter});
  second.Points.emplace("direct", Specimen{"direct", 13, kTypeGauge});

  Sample want;
  want.Add("os.disk.sda.tput", 10, kTypeCounter);
  want.Add("os.disk.nvme0n1.tput", 11, kTypeGauge);
  want.Add("os.disk.sdc.a_rather_long_metric_name", 12, kTypeCounter);
  want.Add("direct", 13, kTypeGauge);
  EXPECT_TRUE(second.Equal(want));
  ExpectKeysAreNames(second);
  EXPECT_FALSE(second.Has("os.disk.sdb.tput"));

  // A name written straight into the map while its spare entry was left over does not come
  // back as a stale value in the round after.
  Recycle(second);
  Sample third = pool->Take(8, ts::Ts(102));
  EXPECT_TRUE(third.Points.empty());
  third.Put("direct", 20, kTypeGauge);
  EXPECT_EQ(third.GetNumMetrics(), 1u);
  EXPECT_EQ(third.Get("direct").Value, 20);
  ExpectKeysAreNames(third);
}

TEST(SamplePoolTest, CapacityForeignSamplesAndThreads) {
  auto pool = SamplePool::New(2);
  for (int i = 0; i < 3; ++i) {
    Sample s = pool->Take(1, ts::Ts(1));
    s.Put("x", i, kTypeGauge);
    pool->Give(std::move(s));
  }
  EXPECT_EQ(pool->size(), 1u);  // each Take took the one given back before
  Sample a = pool->Take(1, ts::Ts(1)), b = pool->Take(1, ts::Ts(1)), c = pool->Take(1, ts::Ts(1));
  Recycle(a);
  Recycle(b);
  Recycle(c);
  EXPECT_EQ(pool->size(), 2u);  // the third is dropped

  // A sample of no pool is only emptied, and a copy goes back to the pool of its original.
  Sample loose;
  loose.Add("y", 1, kTypeGauge);
  Recycle(loose);
  EXPECT_TRUE(loose.Points.empty());
  EXPECT_EQ(pool->size(), 2u);

  // A producer takes while a consumer hands back, as the collectors and the sender do.
  auto shared = SamplePool::New();
  std::thread consumer([&] {
    for (int i = 0; i < 200; ++i) {
      Sample s = shared->Take(1, ts::Ts(static_cast<uint32_t>(i)));
      s.Put("os.cpu.a_name_longer_than_sso", i, kTypeGauge);
      Recycle(s);
    }
  });
  for (int i = 0; i < 200; ++i) {
    Sample s = shared->Take(2, ts::Ts(static_cast<uint32_t>(i)));
    s.Put("os.cpu.another_name_longer_than_sso", i, kTypeGauge);
    EXPECT_EQ(s.GetNumMetrics(), 1u);
    Recycle(s);
  }
  consumer.join();
}

}  // namespace
}  // namespace qn::telemetry
