/*
 * Keeps each average in one double. VariableEWMA uses that field as a plain sum during warm-up,
 * which is why Value() reports 0 until the sum has become a mean.
 */
#include "core/ewma/ewma.h"

namespace qn::ewma {
namespace {
constexpr double kSimpleDecay = 2.0 / (kAvgMetricAge + 1.0);
}  // namespace

void SimpleEWMA::Add(double x) {
  if (value == 0) {
    value = x;
  } else {
    value = x * kSimpleDecay + value * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double x) {
  if (count < kWarmupSamples) {
    ++count;
    value += x;
  } else if (count == kWarmupSamples) {
    // The eleventh sample turns the sum into a mean and then decays it; count stops at 11, so the
    // uint8_t cannot wrap.
    ++count;
    value = value / kWarmupSamples;
    value = x * decay + value * (1 - decay);
  } else {
    value = x * decay + value * (1 - decay);
  }
}

void VariableEWMA::Set(double v) {
  value = v;
  if (count <= kWarmupSamples) count = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count <= kWarmupSamples ? 0.0 : value; }

std::unique_ptr<MovingAverage> NewMovingAverage() { return std::make_unique<SimpleEWMA>(); }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kAvgMetricAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2.0 / (age + 1.0));
}

}  // namespace qn::ewma
