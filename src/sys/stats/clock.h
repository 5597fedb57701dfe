// The kernel clock's synchronisation state, read with adjtimex(2) in read-only mode (modes 0):
// whether a time daemon keeps the clock synchronised, and its offset and error bounds.
#pragma once

#include <sys/timex.h>

#include "base/error.h"

namespace qn::sys::stats {

struct ClockState {
  bool synced = false;  // STA_UNSYNC clear and the call did not return TIME_ERROR
  double offset_us = 0;
  double maxerror_us = 0;
  double esterror_us = 0;
};

// The state from adjtimex's return value and structure. The offset is in nanoseconds when
// STA_NANO is set, else in microseconds.
ClockState clockFromTimex(int rc, const struct timex& tx);

// The call itself (replaceable in tests).
using AdjtimexFn = int (*)(struct timex*);

// Reads the state with `adjtimex` (modes 0). Error: "adjtimex: <system text>".
Result<ClockState> readClock(AdjtimexFn adjtimex = ::adjtimex);

}  // namespace qn::sys::stats
