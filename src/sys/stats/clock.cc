/*
 * Asks the kernel for its clock state and converts the answer to microseconds, with the conversion
 * kept apart from the call.
 */
#include "sys/stats/clock.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace qn::sys::stats {

ClockState clockFromTimex(int rc, const struct timex& tx) {
  ClockState c;
  c.synced = (tx.status & STA_UNSYNC) == 0 && rc != TIME_ERROR;
  // With STA_NANO set, a raw offset of 1500 is 1.5 microseconds; without it, 1500 stays 1500.
  c.offset_us = (tx.status & STA_NANO) != 0 ? static_cast<double>(tx.offset) / 1000
                                            : static_cast<double>(tx.offset);
  c.maxerror_us = static_cast<double>(tx.maxerror);
  c.esterror_us = static_cast<double>(tx.esterror);
  return c;
}

Result<ClockState> readClock(AdjtimexFn adjtimex) {
  struct timex tx {};
  tx.modes = 0;  // read only
  const int rc = adjtimex(&tx);
  if (rc < 0) return Error(std::string("adjtimex: ") + std::strerror(errno));
  return clockFromTimex(rc, tx);
}

}  // namespace qn::sys::stats
