// The second of a wall-clock time point, as the agent stamps samples and records with it.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/ts/ts.h"

namespace qn::ts {

// Its whole seconds since the epoch (the fraction cut off toward zero), truncated to 32 bits.
inline Ts FromTimePoint(std::chrono::system_clock::time_point t) {
  return Ts(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
}

}  // namespace qn::ts
