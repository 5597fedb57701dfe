// Moving mean and variance of a series, kept as two moving averages (of x and of x squared).
// A MovingStats belongs to one task and is not locked.
#pragma once

#include <functional>
#include <memory>

#include "core/ewma/ewma.h"

namespace qn::stats {

class MovingStatser {
 public:
  virtual ~MovingStatser() = default;
  virtual void Add(double x) = 0;
  virtual double Dispersion() const = 0;
  virtual double MaxLikely(double k) const = 0;
  virtual double MinLikely(double k) const = 0;
  virtual double Stddev() const = 0;
  virtual double Value() const = 0;
  virtual double Variance() const = 0;
  virtual double Zscore(double x) const = 0;
};

// Makes one moving average; called without an age.
using MovingAverageFactory = std::function<std::unique_ptr<ewma::MovingAverage>()>;

class MovingStats final : public MovingStatser {
 public:
  MovingStats(std::unique_ptr<ewma::MovingAverage> avg, std::unique_ptr<ewma::MovingAverage> square)
      : avg(std::move(avg)), square(std::move(square)) {}

  // Feeds x to the mean and x² to the mean of squares.
  void Add(double x) override;
  // Variance / mean, or 0 when the mean is 0.
  double Dispersion() const override;
  // mean ± k standard deviations.
  double MaxLikely(double k) const override;
  double MinLikely(double k) const override;
  // √Variance; 0 when rounding makes Variance slightly negative.
  double Stddev() const override;
  double Value() const override { return avg->Value(); }
  // mean of squares − mean².
  double Variance() const override;
  // (x − mean) / Stddev, or 0 when Stddev is 0.
  double Zscore(double x) const override;

 private:
  std::unique_ptr<ewma::MovingAverage> avg;
  std::unique_ptr<ewma::MovingAverage> square;
};

// Calls `make` twice, for the mean and for the mean of squares.
std::unique_ptr<MovingStats> NewMovingStats(const MovingAverageFactory& make);

}  // namespace qn::stats
