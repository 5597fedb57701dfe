#include "core/telemetry/timeseries/deriver.h"

#include <gtest/gtest.h>

namespace qn::timeseries {
namespace {

TEST(DeriverTest, RatesAndResets) {
  struct Step {
    double x;
    uint32_t t;
    double want;
  } steps[] = {
      {100, 10, 0},   // first value
      {160, 13, 20},  // 60 over 3 s
      {50, 14, 0},    // counter went down: recorded, rate 0
      {60, 14, 0},    // time did not advance
      {60, 12, 0},    // time went back
      {90, 22, 3},    // 30 over 10 s from (60, 12)
      {90, 23, 0},    // no change
  };
  Deriver d;
  for (const auto& s : steps) {
    EXPECT_DOUBLE_EQ(d.Add(s.x, ts::Ts(s.t)), s.want) << s.x << "@" << s.t;
    EXPECT_EQ(d.CurrentTs(), ts::Ts(s.t));
    EXPECT_EQ(d.PrevVal, s.x);
  }
}

TEST(DeriverTest, DerivativeAndAdvance) {
  Deriver d;
  EXPECT_EQ(d.Derivative(5, ts::Ts(1)), 0);
  d.Add(100, ts::Ts(10));
  EXPECT_DOUBLE_EQ(d.Derivative(110, ts::Ts(15)), 2);
  EXPECT_EQ(d.CurrentTs(), ts::Ts(10));  // unchanged
  EXPECT_EQ(d.PrevVal, 100);
  d.Advance(ts::Ts(20));
  EXPECT_EQ(d.PrevVal, 100);
  EXPECT_DOUBLE_EQ(d.Add(110, ts::Ts(25)), 2);
}

}  // namespace
}  // namespace qn::timeseries
