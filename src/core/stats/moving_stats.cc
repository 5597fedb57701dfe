/*
 * Derives spread figures from two averages that Add feeds in step. Variance combines them, and the
 * other figures build on it or on the mean.
 */
#include "core/stats/moving_stats.h"

#include <algorithm>
#include <cmath>

namespace qn::stats {

void MovingStats::Add(double x) {
  avg->Add(x);
  square->Add(x * x);
}

double MovingStats::Variance() const {
  double m = avg->Value();
  // Averages of 4 and 17 give 17 - 16 = 1. The result is not clamped here, so Dispersion can see a
  // tiny negative value where Stddev sees 0.
  return square->Value() - m * m;
}

double MovingStats::Stddev() const { return std::sqrt(std::max(0.0, Variance())); }

double MovingStats::Zscore(double x) const {
  double sd = Stddev();
  return sd == 0 ? 0 : (x - avg->Value()) / sd;
}

double MovingStats::Dispersion() const {
  double m = avg->Value();
  return m == 0 ? 0 : Variance() / m;
}

double MovingStats::MinLikely(double k) const { return avg->Value() - k * Stddev(); }

double MovingStats::MaxLikely(double k) const { return avg->Value() + k * Stddev(); }

std::unique_ptr<MovingStats> NewMovingStats(const MovingAverageFactory& make) {
  auto avg = make();
  auto square = make();
  return std::make_unique<MovingStats>(std::move(avg), std::move(square));
}

}  // namespace qn::stats
