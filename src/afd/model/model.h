// The interface of a forecasting model: fed one value per second, it predicts an interval for
// the next value and keeps score of how well its intervals covered the values seen.
#pragma once

#include <string>

#include "afd/model/interval.h"

namespace qn::afd::model {

class Model {
 public:
  virtual ~Model() = default;
  // Smoothed share of values that fell inside the interval predicted for them (0 to 1).
  virtual double Coverage() const = 0;
  // The smoothed level.
  virtual double Mean() const = 0;
  // The interval predicted for the next value.
  virtual Interval PredictionInterval() const = 0;
  // The smoothed squared error of the forecasts (below plus above).
  virtual double SquareError() const = 0;
  virtual void Update(double x) = 0;
  virtual std::string String() const = 0;
};

}  // namespace qn::afd::model
