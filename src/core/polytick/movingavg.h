// The 32-outcome success window behind a subscriber's drop-rate rule.
#pragma once

#include <bit>
#include <cstdint>

namespace qn::polytick {

struct MovingAverage {
  uint32_t val = 0;      // shift register of outcomes; bit 0 is the newest, 1 = delivered
  uint32_t samples = 0;  // recorded outcomes, saturating at 31

  // Delivered outcomes among the last 32, in percent, rounded down.
  int64_t PercentSuccess() const { return int64_t{std::popcount(val)} * 100 / 32; }
};

}  // namespace qn::polytick
