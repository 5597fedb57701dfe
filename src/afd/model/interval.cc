/*
 * Writes model numbers as fixed-point text, handling NaN and the infinities first so that their
 * spelling does not depend on the formatting library.
 */
#include "afd/model/interval.h"

#include <fmt/format.h>

#include <cmath>

namespace qn::afd::model {

std::string FormatFixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", v, decimals);
}

std::string Interval::String() const {
  return "(" + FormatFixed(lower_, 6) + ", " + FormatFixed(upper_, 6) + ")";
}

}  // namespace qn::afd::model
