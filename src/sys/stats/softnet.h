// Packet processing of the kernel's receive path per CPU, from /proc/net/softnet_stat: packets
// processed, packets dropped because a CPU's backlog queue was full, and the times the receive
// work ran out of budget with packets left ("time squeezed").
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace qn::sys::stats {

// The first three columns summed over the CPUs, in 64 bits (a column is a 32-bit counter of one
// CPU; the sum over many CPUs is not).
struct Softnet {
  uint64_t processed = 0;
  uint64_t dropped = 0;
  uint64_t time_squeezed = 0;
  size_t cpus = 0;  // rows read
};

// Parses the rows of hexadecimal columns. Every row must have the same number of columns, at
// least three (a shorter last row is a cut file). Errors: "no rows", "row <n>: ...".
Result<Softnet> parseSoftnetStat(std::string_view text);

}  // namespace qn::sys::stats
