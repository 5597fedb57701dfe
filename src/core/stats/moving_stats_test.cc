#include "core/stats/moving_stats.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qn::stats {
namespace {

std::unique_ptr<MovingStats> Simple() {
  return NewMovingStats([] { return ewma::NewMovingAverage(); });
}

TEST(MovingStatsTest, MeanVarianceAndDerived) {
  auto s = Simple();
  s->Add(2);  // both averages take their first value as it is
  s->Add(4);
  const double d = 2.0 / 31;
  const double mean = 4 * d + 2 * (1 - d);
  const double sq = 16 * d + 4 * (1 - d);
  const double var = sq - mean * mean;
  EXPECT_DOUBLE_EQ(s->Value(), mean);
  EXPECT_DOUBLE_EQ(s->Variance(), var);
  EXPECT_DOUBLE_EQ(s->Stddev(), std::sqrt(var));
  EXPECT_DOUBLE_EQ(s->Zscore(5), (5 - mean) / std::sqrt(var));
  EXPECT_DOUBLE_EQ(s->Dispersion(), var / mean);
  EXPECT_DOUBLE_EQ(s->MinLikely(3), mean - 3 * std::sqrt(var));
  EXPECT_DOUBLE_EQ(s->MaxLikely(3), mean + 3 * std::sqrt(var));
}

TEST(MovingStatsTest, ZeroGuards) {
  auto s = Simple();
  EXPECT_EQ(s->Zscore(10), 0);  // no spread yet
  EXPECT_EQ(s->Dispersion(), 0);
  s->Add(5);
  EXPECT_EQ(s->Stddev(), 0);
  EXPECT_EQ(s->Zscore(10), 0);
}

TEST(MovingStatsTest, ConstantSeriesHasNoSpread) {
  // Rounding makes mean-of-squares minus squared-mean slightly negative for 0.1; the spread must
  // still read as 0, not NaN.
  auto s = Simple();
  for (int i = 0; i < 100; ++i) s->Add(0.1);
  EXPECT_EQ(s->Stddev(), 0);
  EXPECT_EQ(s->Zscore(0.2), 0);
  EXPECT_FALSE(std::isnan(s->MaxLikely(3)));
}

TEST(MovingStatsTest, UsesTheGivenAverages) {
  int made = 0;
  auto s = NewMovingStats([&] {
    ++made;
    return std::make_unique<ewma::VariableEWMA>(0.5);
  });
  EXPECT_EQ(made, 2);
  for (int i = 0; i < 10; ++i) s->Add(3);
  EXPECT_EQ(s->Value(), 0);  // still warming up
  s->Add(5);
  EXPECT_DOUBLE_EQ(s->Value(), 4);
  EXPECT_DOUBLE_EQ(s->Variance(), 17 - 16);
}

}  // namespace
}  // namespace qn::stats
