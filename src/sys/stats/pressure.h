// Pressure stall information: the share of time that tasks waited for CPU, memory or I/O, as the
// kernel writes it in /proc/pressure/{cpu,memory,io}.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qn::sys::stats {

// One resource's file: the "some" line (some task waited) and the "full" line (every non-idle
// task waited), which older kernels do not write for the CPU.
struct Pressure {
  double some_total_us = 0;  // the "total=" field: microseconds stalled since boot
  double some_avg10 = 0;     // percent of the last 10 seconds, as the kernel gives it
  bool has_full = false;
  double full_total_us = 0;
  double full_avg10 = 0;
};

// Parses one /proc/pressure file. Lines of other kinds are skipped. Errors: "no some line",
// "line <n>: ..." for a line of a known kind without a numeric "avg10=" or "total=" field, or
// repeated.
Result<Pressure> parsePressure(std::string_view text);

}  // namespace qn::sys::stats
