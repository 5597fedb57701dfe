/*
 * Feeds one series to a bank of models and chooses among them on request, filtering by coverage
 * first and then ranking by squared error.
 */
#include "afd/model/optimizer.h"

#include <cmath>

namespace qn::afd::model {

namespace {
constexpr int64_t kWarmUpValues = 30;
}  // namespace

void Optimizer::Update(double x) {
  for (const std::unique_ptr<Model>& m : models_) m->Update(x);
  ++observed_;
}

Result<const Model*> Optimizer::Select() const {
  // The 31st value is the first that permits a choice.
  if (observed_ <= kWarmUpValues) return Error(kWarmingUp);
  const Model* best = nullptr;
  double best_error = 0;
  for (const std::unique_ptr<Model>& m : models_) {
    // Written as a negation so that a NaN coverage is skipped too.
    if (!(m->Coverage() > coverageThreshold_)) continue;
    const double e = m->SquareError();
    // A NaN error ranks after every number.
    if (best == nullptr || e < best_error || (std::isnan(best_error) && !std::isnan(e))) {
      best = m.get();
      best_error = e;
    }
  }
  if (best == nullptr) return Error(kAllUnsuitable);
  return best;
}

}  // namespace qn::afd::model
