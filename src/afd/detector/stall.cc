/*
 * Finds stalls with two equally configured banks of EWMA models, one for throughput and one for
 * concurrency. Update tests a new pair against the intervals of the models that the banks select,
 * then teaches the pair to both. While either bank has no model to offer, no fault is reported,
 * and Means and PredictionIntervals return the bank's error.
 */
#include "afd/detector/stall.h"

#include <cmath>
#include <memory>
#include <vector>

#include "afd/model/ewma.h"

namespace qn::afd::detector::stall {

model::Optimizer newOptimizer(const Config& c) {
  std::vector<std::unique_ptr<model::Model>> bank;
  for (double alpha = c.LevelFactorMin; alpha < c.LevelFactorMax; alpha *= c.LevelFactorInc) {
    // The upper bounds are exclusive. The default configuration gives multipliers 2.1, 2.625,
    // 3.28, 4.10 and 5.13, as the next, 6.41, is past 6; with five alphas that makes 25 models.
    for (double m = c.MultFactorMin; m < c.MultFactorMax; m *= c.MultFactorInc) {
      bank.push_back(std::make_unique<model::ewma::Model>(alpha, c.TrendFactor, c.ErrorDecay, m));
    }
  }
  return model::Optimizer(c.MinCoverage, std::move(bank));
}

Detector::Detector(const Config& config)
    : tputOptimizer_(newOptimizer(config)), concOptimizer_(newOptimizer(config)), config_(config) {}

Result<std::pair<const model::Model*, const model::Model*>> Detector::selected() const {
  // Asked first, so its error is the one returned when both banks fail.
  Result<const model::Model*> conc = concOptimizer_.Select();
  if (!conc.ok()) return conc.error();
  Result<const model::Model*> tput = tputOptimizer_.Select();
  if (!tput.ok()) return tput.error();
  return std::make_pair(*conc, *tput);
}

Result<std::pair<double, double>> Detector::Means() const {
  auto m = selected();
  if (!m.ok()) return m.error();
  return std::make_pair(m->first->Mean(), m->second->Mean());
}

Result<std::pair<model::Interval, model::Interval>> Detector::PredictionIntervals() const {
  auto m = selected();
  if (!m.ok()) return m.error();
  return std::make_pair(m->first->PredictionInterval(), m->second->PredictionInterval());
}

std::optional<Fault> Detector::Update(double t, double c) {
  std::optional<Fault> fault;
  // The test uses the models as they were before this pair; both banks learn it afterwards.
  if (auto m = selected(); m.ok()) {
    const model::Model& conc = *m->first;
    const model::Model& tput = *m->second;
    const model::Interval ti = tput.PredictionInterval();
    const model::Interval ci = conc.PredictionInterval();
    if (ti.Below(t) && ci.Above(c) && !(conc.Mean() < 4 * config_.MultFactorMin)) {
      // Each deviation is divided by the root of its model's squared error. Throughput 80 off with
      // squared error 100 scores 8, concurrency 20 off with 25 scores 4: severity 12.
      double severity = std::abs(t - tput.Mean()) / std::sqrt(tput.SquareError()) +
                        std::abs(c - conc.Mean()) / std::sqrt(conc.SquareError());
      // A model without error gives an infinite score: still a stall, reported at the cap.
      // A NaN score (no deviation over no error) is no evidence of one.
      if (std::isinf(severity)) severity = kMaxSeverity;
      if (!std::isnan(severity) && !(severity < config_.MinSeverityThreshold)) {
        fault = Fault{.Detector = "stall",
                      .Severity = severity,
                      .Diagnostics = "{t: " + model::FormatFixed(t, 6) + " " + ti.String() +
                                     ", c: " + model::FormatFixed(c, 6) + " " + ci.String() +
                                     "} ms{t: [" + tput.String() + "], c: [" + conc.String() + "]"};
      }
    }
  }
  // Reached on a fault too, so the values of a stall also enter the models.
  tputOptimizer_.Update(t);
  concOptimizer_.Update(c);
  return fault;
}

}  // namespace qn::afd::detector::stall
