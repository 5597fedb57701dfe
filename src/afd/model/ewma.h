// The exponentially smoothed model with a trend (double exponential smoothing) whose prediction
// interval is asymmetric: errors of values above and below the forecast are smoothed apart.
// Not thread-safe: a model belongs to the task that feeds it.
#pragma once

#include <cmath>
#include <string>

#include "afd/model/model.h"

namespace qn::afd::model::ewma {

class Model final : public model::Model {
 public:
  // `alpha` smooths the level, `beta` the trend, `error_decay` the squared errors; the interval
  // is `multiplier` error units wide on each side of the forecast.
  Model(double alpha, double beta, double error_decay, double multiplier)
      : alpha_(alpha), beta_(beta), errorDecay_(error_decay), multiplier_(multiplier) {}

  // The smoothed share corrected for its start at 0: divided by the total weight of the values
  // scored so far (1 - (1 - alpha)^k after k of them), so that it is a share of the values
  // seen from the start rather than of thousands of seconds to come. 0 before any was scored.
  double Coverage() const override;
  double Mean() const override { return levelValue_; }
  // NaN bounds until two values were seen.
  Interval PredictionInterval() const override;
  double SquareError() const override { return errorValueBelow_ + errorValueAbove_; }
  void Update(double x) override;
  // "(a=..., b=..., m=...){l=... t=... e=(below, above) c=...}" with four decimals each.
  std::string String() const override;

  double alpha() const { return alpha_; }
  double multiplier() const { return multiplier_; }

 private:
  double alpha_;
  double beta_;
  double errorDecay_;
  double levelValue_ = NAN;       // NaN until the first value
  double trendValue_ = NAN;       // NaN until the second value
  double errorValueBelow_ = NAN;  // NaN until the second value
  double errorValueAbove_ = NAN;  // NaN until the second value
  double coverageProportion_ = 0;
  // The weight coverageProportion_ would have had every scored value been covered.
  double coverageWeight_ = 0;
  double multiplier_;
};

}  // namespace qn::afd::model::ewma
