/*
 * Pins down rounding, day boundaries, 32-bit wrapping, conversion to and from time points, and
 * slot selection. The slot tests compare against fixed results, so a change to the hash input, its
 * byte order or the use of seeds shows up as a failure.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/fatal_error.h"
#include "core/ts/time_point.h"

namespace qn::ts {
namespace {

TEST(TsTest, Rounding) {
  EXPECT_EQ(Ts(125).Floor(60), Ts(120));
  EXPECT_EQ(Ts(125).Ceil(60), Ts(180));
  EXPECT_EQ(Ts(120).Ceil(60), Ts(120));
  EXPECT_EQ(Ts(120).Floor(60), Ts(120));
  // Ceil near the top of the range wraps like the rest of the arithmetic.
  EXPECT_EQ(Ts(0xFFFFFFFFu).Ceil(10), Ts(0xFFFFFFFFu + (10 - 0xFFFFFFFFu % 10)));
}

TEST(TsTest, Days) {
  // This is 6400 seconds into its UTC day, so both results must also drop the time of day.
  const Ts t(1000000000);                   // 2001-09-09T01:46:40Z
  EXPECT_EQ(t.Yesterday(), Ts(999907200));  // 2001-09-08T00:00:00Z
  EXPECT_EQ(t.Tomorrow(), Ts(1000080000));  // 2001-09-10T00:00:00Z
}

TEST(TsTest, ArithmeticWraps) {
  // 0xFFFFFFF0 + 0x20 is 0x100000010, of which the low 32 bits are 0x10.
  EXPECT_EQ(Ts(0xFFFFFFF0u).Add(Ts(0x20)), Ts(0x10));
  EXPECT_EQ(Ts(5).Sub(Ts(10)), Ts(0xFFFFFFFBu));
  EXPECT_LT(Ts(5), Ts(6));
  EXPECT_EQ(fmt::format("{}", Ts(42)), "42");
}

TEST(TsTest, TimeAndNow) {
  EXPECT_EQ(Ts(1000000000).Time(), std::chrono::system_clock::from_time_t(1000000000));
  uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  // The clock may tick during the test, so the value is only required to lie between two readings
  // taken around it.
  uint32_t now = Now().value();
  uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// Whole seconds, the fraction cut off toward zero, in 32 wrapping bits.
TEST(TsTest, FromTimePoint) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const struct {
    system_clock::duration since_epoch;
    uint32_t want;
  } cases[] = {
      {seconds(1'700'000'000), 1'700'000'000u},
      {seconds(1'700'000'000) + milliseconds(999), 1'700'000'000u},
      {milliseconds(-1500), 0xFFFFFFFFu},  // toward zero: -1
      {seconds(int64_t{1} << 32) + seconds(5), 5u},
  };
  // The last case is 2^32 + 5 seconds, where the cast to 32 bits leaves 5.
  for (const auto& c : cases) {
    EXPECT_EQ(FromTimePoint(system_clock::time_point(c.since_epoch)).value(), c.want)
        << c.since_epoch.count();
  }
}

TEST(TsTest, RandomlyWithinNextKnownValues) {
  // Reference values: t + (big-endian first 4 bytes of MD5(be32(t + seed)) mod q).
  struct Case {
    uint32_t t, q, seed, want;
  } cases[] = {
      {1000000000, 60, 0, 1000000054},
      {1000000000, 60, 7, 1000000049},
      {1700000040, 60, 12345, 1700000059},
      {0xFFFFFFFFu, 40, 1, 3},  // t + seed and the result both wrap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ts(c.t).RandomlyWithinNext(c.q, {c.seed}), Ts(c.want)) << c.t << " " << c.seed;
  }
}

TEST(TsTest, RandomlyWithinSeedsAndRange) {
  const Ts t(1000000000);
  // An absent seed adds nothing to the hash input, the same as seed 0.
  EXPECT_EQ(t.RandomlyWithinNext(60), t.RandomlyWithinNext(60, {0}));
  // Only the first seed is used, so the extra 8 changes nothing.
  EXPECT_EQ(t.RandomlyWithinNext(60, {7, 8}), t.RandomlyWithinNext(60, {7}));
  for (uint32_t s = 0; s < 200; ++s) {
    Ts r = Ts(1700000000 + s * 13).RandomlyWithinNext(60, {s});
    // The unsigned difference checks both ends at once: a result before the start would wrap to a
    // huge number and fail too.
    EXPECT_LT(r.value() - (1700000000 + s * 13), 60u);
  }
  // RandomlyWithin works from the start of the window.
  EXPECT_EQ(Ts(1000000050).RandomlyWithin(60, {7}), Ts(1000000020).RandomlyWithinNext(60, {7}));
  // 999999960 is a multiple of 60, so adding 59 gives the last second of that same window.
  EXPECT_EQ(Ts(999999960 + 59).RandomlyWithin(60), Ts(999999960).RandomlyWithinNext(60));
}

TEST(TsTest, ZeroDivisorIsFatal) {
  EXPECT_THROW(Ts(5).Floor(0), FatalError);
  EXPECT_THROW(Ts(5).Ceil(0), FatalError);
  // RandomlyWithin has no check of its own; the error comes from its call to Floor.
  EXPECT_THROW(Ts(5).RandomlyWithin(0), FatalError);
  EXPECT_THROW(Ts(5).RandomlyWithinNext(0), FatalError);
}

}  // namespace
}  // namespace qn::ts
