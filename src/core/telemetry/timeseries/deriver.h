// Per-second rate of a cumulative counter: 0 for the first value, when time does not advance and
// after a counter reset. A Deriver belongs to one task and is not locked.
#pragma once

#include "core/ts/ts.h"

namespace qn::timeseries {

class Deriver {
 public:
  // The rate from the previous pair to (x, t); records (x, t) as the previous pair.
  double Add(double x, ts::Ts t);
  // The rate Add would return, without recording anything.
  double Derivative(double x, ts::Ts t) const;
  // Sets the previous timestamp only.
  void Advance(ts::Ts t) { PrevTs = t; }
  ts::Ts CurrentTs() const { return PrevTs; }

  double PrevVal = 0;
  ts::Ts PrevTs;  // 0: no previous value
};

}  // namespace qn::timeseries
