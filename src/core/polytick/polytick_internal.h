// Package-internal access for this folder's tests and the benchmarks: one dispatch of a tick,
// as the ticker's own task performs it.
#pragma once

#include "core/polytick/polytick.h"

namespace qn::polytick::internal {

// Dispatches `t` to the subscribers of `ticker` (a ticker made by New) now.
void Dispatch(Ticker& ticker, Time t);

}  // namespace qn::polytick::internal
