// Exponentially weighted moving averages: SimpleEWMA (fixed age of 30 samples) and VariableEWMA
// (any age, warmed up by the mean of its first ten samples). Each average belongs to one task and
// is not locked.
#pragma once

#include <cstdint>
#include <memory>

namespace qn::ewma {

// The age in samples of SimpleEWMA, and the number of samples VariableEWMA averages before it
// starts to decay.
inline constexpr double kAvgMetricAge = 30.0;
inline constexpr uint8_t kWarmupSamples = 10;

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual void Set(double v) = 0;
  virtual double Value() const = 0;
};

// value = x * 2/31 + value * 29/31; a stored 0 counts as "no value yet" and takes x as it is.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  void Set(double v) override { value = v; }
  double Value() const override { return value; }

 private:
  double value = 0;
};

// value = x * decay + value * (1 - decay), seeded with the mean of the first kWarmupSamples
// samples; reads 0 until more than kWarmupSamples samples were added (or Set was called).
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay(decay) {}
  void Add(double x) override;
  void Set(double v) override;
  double Value() const override;

 private:
  double decay;
  double value = 0;
  uint8_t count = 0;
};

// No age, or an age of exactly 30, gives a SimpleEWMA; any other age a VariableEWMA with
// decay 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage();
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace qn::ewma
