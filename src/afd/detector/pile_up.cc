/*
 * Counts consecutive seconds of high concurrency and reports a fault from the 60th on; throughput
 * is ignored.
 */
#include "afd/detector/pile_up.h"

#include "afd/model/interval.h"

namespace qn::afd::detector::pile_up {

std::optional<Fault> Detector::Update(double, double c) {
  // Negated so that NaN, which fails every comparison, also resets the count.
  if (!(c >= kConcurrencyThreshold)) {
    timeOverThreshold_ = 0;
    return std::nullopt;
  }
  if (++timeOverThreshold_ < kSecondsOverThreshold) return std::nullopt;
  return Fault{.Detector = "pile-up",
               .Severity = c / 10,
               .Diagnostics = "pile-up {c: " + model::FormatFixed(c, 6) + "}"};
}

}  // namespace qn::afd::detector::pile_up
