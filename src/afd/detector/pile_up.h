// The pile-up detector: concurrency at or above 100 for a minute or more.
#pragma once

#include <cstdint>
#include <optional>

#include "afd/detector/detector.h"

namespace qn::afd::detector::pile_up {

inline constexpr double kConcurrencyThreshold = 100;
inline constexpr int64_t kSecondsOverThreshold = 60;

class Detector final : public detector::Detector {
 public:
  // The 60th consecutive second at or above the threshold, and every one after it, is a fault
  // with severity concurrency / 10. A lower (or NaN) concurrency starts the count again.
  std::optional<Fault> Update(double throughput, double concurrency) override;

 private:
  int64_t timeOverThreshold_ = 0;
};

}  // namespace qn::afd::detector::pile_up
