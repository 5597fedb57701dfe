/*
 * Forecasts the next value as level plus trend and learns from how far off it was. The first value
 * sets the level and the second the errors and trend; from the third on, all of them are smoothed.
 * An update reads the old state before changing it, so a value is scored against the interval
 * predicted without it.
 */
#include "afd/model/ewma.h"

#include <cmath>

namespace qn::afd::model::ewma {

double Model::Coverage() const {
  return coverageWeight_ > 0 ? coverageProportion_ / coverageWeight_ : 0;
}

Interval Model::PredictionInterval() const {
  const double f = levelValue_ + trendValue_;
  // With level 11, trend 0, both errors 4 and multiplier 2, this gives 11 - 2 * 2 = 7 and 11 + 2 *
  // 2 = 15.
  return Interval(std::floor(f - std::ceil(std::sqrt(errorValueBelow_)) * multiplier_),
                  std::ceil(f + std::ceil(std::sqrt(errorValueAbove_)) * multiplier_));
}

void Model::Update(double x) {
  const double a = alpha_;
  const double b = beta_;
  const double d = errorDecay_;
  if (std::isnan(levelValue_)) {
    levelValue_ = x;
    return;
  }
  const double f = levelValue_ + trendValue_;
  // While the trend is unknown the bounds are NaN and the value counts as not covered.
  const double covered = PredictionInterval().Contains(x) ? 1 : 0;
  coverageProportion_ = a * covered + (1 - a) * coverageProportion_;
  coverageWeight_ = a + (1 - a) * coverageWeight_;
  if (!std::isnan(trendValue_)) {
    const double e = (f - x) * (f - x);
    // Only one side learns from a value; one equal to the forecast shrinks the lower error.
    if (x > f) {
      errorValueAbove_ = (1 - d) * errorValueAbove_ + d * e;
    } else {
      errorValueBelow_ = (1 - d) * errorValueBelow_ + d * e;
    }
    const double level = (1 - a) * f + a * x;
    trendValue_ = (1 - b) * trendValue_ + b * (level - levelValue_);
    levelValue_ = level;
    return;
  }
  // The second value: first errors and trend.
  errorValueAbove_ = errorValueBelow_ = (levelValue_ - x) * (levelValue_ - x);
  const double level = (1 - a) * levelValue_ + a * x;
  // For 10 then 12 with alpha and beta 0.5, the level becomes 11 and the trend 0.5.
  trendValue_ = b != 0 ? b * (x - level) : 0;
  levelValue_ = level;
}

std::string Model::String() const {
  return "(a=" + FormatFixed(alpha_, 4) + ", b=" + FormatFixed(beta_, 4) +
         ", m=" + FormatFixed(multiplier_, 4) + "){l=" + FormatFixed(levelValue_, 4) +
         " t=" + FormatFixed(trendValue_, 4) + " e=(" + FormatFixed(errorValueBelow_, 4) + ", " +
         FormatFixed(errorValueAbove_, 4) + ") c=" + FormatFixed(Coverage(), 4) + "}";
}

}  // namespace qn::afd::model::ewma
