#include "sys/fdbudget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace qn::sys {
namespace {

TEST(KeptDescriptorBudget, AllButAReserveOfTheLimit) {
  const std::pair<uint64_t, size_t> cases[] = {
      {0, 0},
      {64, 0},
      {128, 0},
      {129, 1},
      {256, 128},
      {1024, 512},
      {2048, 1024},
      {2049, 1025},
      {20000, 18976},
      {524288, 523264},
      {UINT64_MAX, size_t{1} << 30},
  };
  for (auto [limit, kept] : cases) EXPECT_EQ(KeptDescriptorBudget(limit), kept) << limit;
}

UniqueFd openNull() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Holders draw from one count; what is refused stays with the caller; closing gives back; a
// lowered limit shows as an excess until the holders let go.
TEST(DescriptorBudget, TakeGiveAndALoweredLimit) {
  uint64_t limit = 131;  // a reserve of 128: room for 3
  DescriptorBudget b([&] { return limit; });
  ASSERT_EQ(b.Capacity(), 3u);

  std::vector<KeptFd> kept(4);
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd = openNull();
    ASSERT_TRUE(kept[i].Keep(fd, b));
    EXPECT_FALSE(fd.valid());  // taken over
  }
  EXPECT_EQ(b.Held(), 3u);
  EXPECT_EQ(b.Room(), 0u);
  UniqueFd refused = openNull();
  EXPECT_FALSE(kept[3].Keep(refused, b));
  EXPECT_TRUE(refused.valid());  // still the caller's
  EXPECT_FALSE(kept[3].valid());

  // Closing, moving and destroying keep the count right.
  kept[0].reset();
  EXPECT_EQ(b.Held(), 2u);
  EXPECT_TRUE(kept[3].Keep(refused, b));
  KeptFd moved = std::move(kept[3]);
  EXPECT_FALSE(kept[3].valid());
  EXPECT_EQ(b.Held(), 3u);
  moved = std::move(kept[1]);  // the descriptor moved over is closed and given back
  EXPECT_EQ(b.Held(), 2u);
  { KeptFd gone = std::move(moved); }
  EXPECT_EQ(b.Held(), 1u);

  // The limit drops: the one still held is over the budget until it is let go.
  limit = 100;
  b.Refresh();
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.Excess(), 1u);
  EXPECT_FALSE(b.TryTake());
  kept[2].reset();
  EXPECT_EQ(b.Excess(), 0u);
  EXPECT_EQ(b.Held(), 0u);
}

// Two holders on two threads, as the process walk and the link reader are: together they never
// hold more than the capacity, and every unit comes back.
TEST(DescriptorBudget, TwoHoldersNeverExceedIt) {
  DescriptorBudget b([] { return uint64_t{128 + 16}; });
  ASSERT_EQ(b.Capacity(), 16u);
  std::atomic<size_t> most{0};
  auto holder = [&] {
    size_t mine = 0;
    for (int i = 0; i < 20000; ++i) {
      if (i % 3 != 2 && b.TryTake()) {
        ++mine;
      } else if (mine > 0) {
        b.Give();
        --mine;
      }
      size_t seen = b.Held(), was = most.load();
      while (seen > was && !most.compare_exchange_weak(was, seen)) {
      }
    }
    b.Give(mine);
  };
  std::thread a(holder), c(holder);
  a.join();
  c.join();
  EXPECT_LE(most.load(), 16u);
  EXPECT_EQ(b.Held(), 0u);
}

TEST(OpenFileLimit, RaiseKeepsTheSoftLimitWithinTheHardOne) {
  struct rlimit rl {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const uint64_t soft = OpenFileLimit();
  EXPECT_EQ(soft, rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : rl.rlim_cur);
  // Asking for no more than the soft limit already is changes nothing.
  EXPECT_EQ(RaiseOpenFileLimit(soft > 1 ? soft - 1 : 1), soft);
  EXPECT_EQ(OpenFileLimit(), soft);
}

}  // namespace
}  // namespace qn::sys
