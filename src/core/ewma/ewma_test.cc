/*
 * Checks both averages against values worked out by hand, then the choice between them by age,
 * using the dynamic type of the result.
 */
#include "core/ewma/ewma.h"

#include <gtest/gtest.h>

namespace qn::ewma {
namespace {

TEST(SimpleEWMATest, FirstValueAndDecay) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(0);  // a stored zero counts as no value yet
  e.Add(31);
  EXPECT_EQ(e.Value(), 31);
  // 0 * 2/31 + 31 * 29/31 = 29: a zero sample decays a stored non-zero value like any other.
  e.Add(0);
  EXPECT_DOUBLE_EQ(e.Value(), 29);
  e.Set(5);
  e.Add(36);
  EXPECT_DOUBLE_EQ(e.Value(), 36 * 2.0 / 31 + 5 * 29.0 / 31);
}

TEST(VariableEWMATest, WarmupThenDecay) {
  VariableEWMA e(0.5);
  for (int i = 1; i <= 10; ++i) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << "after " << i << " samples";
  }
  // The warm-up sum is 55, so the mean that enters the first decay is 5.5.
  e.Add(20);
  EXPECT_DOUBLE_EQ(e.Value(), 5.5 * 0.5 + 20 * 0.5);  // 12.75
  e.Add(0.75);
  EXPECT_DOUBLE_EQ(e.Value(), 6.75);
}

TEST(VariableEWMATest, SetEndsWarmup) {
  VariableEWMA e(0.5);
  e.Add(100);
  // Set discards the 100 summed so far and makes the next Add decay at once: 8 * 0.5 + 4 * 0.5 =
  // 6.
  e.Set(4);
  EXPECT_EQ(e.Value(), 4);
  e.Add(8);
  EXPECT_DOUBLE_EQ(e.Value(), 6);
}

TEST(NewMovingAverageTest, ChoosesByAge) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  // Age 5 gives decay 1/3: ten warm-up samples of 3, then 6 -> 3 * 2/3 + 6 / 3 = 4.
  auto v = NewMovingAverage(5);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(v.get()), nullptr);
  for (int i = 0; i < 10; ++i) v->Add(3);
  v->Add(6);
  EXPECT_DOUBLE_EQ(v->Value(), 4);
}

}  // namespace
}  // namespace qn::ewma
