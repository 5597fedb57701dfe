// Picks, from a bank of models fed the same series, the one whose intervals have covered the
// data well enough and whose squared error is smallest. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "afd/model/model.h"
#include "base/error.h"

namespace qn::afd::model {

inline constexpr char kWarmingUp[] = "optimizer: warming up";
inline constexpr char kAllUnsuitable[] = "optimizer: all models unsuitable";

class Optimizer {
 public:
  // `models` in bank order (ties in Select go to the earlier one).
  Optimizer(double coverage_threshold, std::vector<std::unique_ptr<Model>> models)
      : coverageThreshold_(coverage_threshold), models_(std::move(models)) {}

  // Feeds `x` to every model.
  void Update(double x);
  // The model to use now: "optimizer: warming up" until more than 30 values were fed,
  // "optimizer: all models unsuitable" when no model's coverage is above the threshold.
  // The model stays owned by the optimizer.
  Result<const Model*> Select() const;

  const std::vector<std::unique_ptr<Model>>& models() const { return models_; }
  int64_t observed() const { return observed_; }

 private:
  double coverageThreshold_;
  std::vector<std::unique_ptr<Model>> models_;
  int64_t observed_ = 0;
};

}  // namespace qn::afd::model
