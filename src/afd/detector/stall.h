// The stall detector: a second in which throughput falls below the interval that the best
// throughput model predicted while concurrency rises above the one of the best concurrency model.
#pragma once

#include <optional>
#include <utility>

#include "afd/detector/detector.h"
#include "afd/model/optimizer.h"
#include "base/error.h"

namespace qn::afd::detector::stall {

struct Config {
  double ErrorDecay;
  double LevelFactorMin;
  double LevelFactorMax;
  double LevelFactorInc;
  double MultFactorMin;
  double MultFactorMax;
  double MultFactorInc;
  double TrendFactor;
  double MinCoverage;
  double MinSeverityThreshold;
};

inline constexpr Config kDefaultConfig = {
    .ErrorDecay = 0.03686635944700463,
    .LevelFactorMin = 0.01,
    .LevelFactorMax = 0.03,
    .LevelFactorInc = 1.25,
    .MultFactorMin = 2.1,
    .MultFactorMax = 6.0,
    .MultFactorInc = 1.25,
    .TrendFactor = 0,
    .MinCoverage = 0.8,
    .MinSeverityThreshold = 6.0,
};

inline constexpr Config kDiskConfig = {
    .ErrorDecay = 0.03686635944700463,
    .LevelFactorMin = 0.0002,
    .LevelFactorMax = 0.001,
    .LevelFactorInc = 1.25,
    .MultFactorMin = 3.0,
    .MultFactorMax = 8.0,
    .MultFactorInc = 1.25,
    .TrendFactor = 0.00089,
    .MinCoverage = 0.85,
    .MinSeverityThreshold = 6.0,
};

// Severity reported for a stall whose models have no error at all (an infinite score), so
// that it stays a finite number that the API can carry.
inline constexpr double kMaxSeverity = 1e9;

// The bank of models of `config`: alpha ascending, and for each alpha the multiplier ascending.
model::Optimizer newOptimizer(const Config& config);

class Detector final : public detector::Detector {
 public:
  // With no configuration, the default one.
  explicit Detector(const Config& config = kDefaultConfig);

  std::optional<Fault> Update(double throughput, double concurrency) override;
  // The selected models' means: concurrency first, then throughput.
  Result<std::pair<double, double>> Means() const;
  // The selected models' intervals, concurrency first.
  Result<std::pair<model::Interval, model::Interval>> PredictionIntervals() const;

 private:
  Result<std::pair<const model::Model*, const model::Model*>> selected() const;

  model::Optimizer tputOptimizer_;
  model::Optimizer concOptimizer_;
  Config config_;
};

}  // namespace qn::afd::detector::stall
