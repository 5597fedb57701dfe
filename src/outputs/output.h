// One destination of the samples that the shipping path takes off its queue: the aggregator
// client, the Prometheus exposition snapshot, the remote-write queue. The shipping path hands
// every sample to each output in turn, on its own thread.
#pragma once

#include <chrono>

#include "core/telemetry/telemetry.h"

namespace qn::outputs {

class Output {
 public:
  virtual ~Output() = default;
  // One sample, before it is recycled. Runs on the shipping thread: must not block on a peer
  // and must not keep references into `s` after it returns.
  virtual void Put(const telemetry::Sample& s) = 0;
  // The shipping path ends (its queue was closed): flush what can still be sent before
  // `deadline`, then stop. Called once.
  virtual void Close(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace qn::outputs
