/*
 * Turns successive counter readings into per-second rates, using the previously stored pair.
 */
#include "core/telemetry/timeseries/deriver.h"

namespace qn::timeseries {

double Deriver::Derivative(double x, ts::Ts t) const {
  // The negated comparisons also catch NaN, which then yields 0.
  if (PrevTs.value() == 0 || !(PrevTs < t) || !(x >= PrevVal)) return 0;
  return (x - PrevVal) / static_cast<double>(t.value() - PrevTs.value());
}

double Deriver::Add(double x, ts::Ts t) {
  double rate = Derivative(x, t);
  PrevVal = x;
  PrevTs = t;
  return rate;
}

}  // namespace qn::timeseries
