// One destination of the samples that the shipping path takes off its queue: the aggregator
// client, the Prometheus exposition snapshot, the remote-write queue. The shipping path hands
// every sample to each output in turn, on its own thread, and gives each output its timed work
// (pacing, batching, statistics) between samples on the same thread.
#pragma once

#include <chrono>
#include <optional>

#include "core/telemetry/telemetry.h"

namespace qn::outputs {

class Output {
 public:
  virtual ~Output() = default;
  // One sample, before it is recycled. Runs on the shipping thread: must not block on a peer
  // and must not keep references into `s` after it returns.
  virtual void Put(const telemetry::Sample& s) = 0;
  // The sample handed over for good: the shipping path calls it instead of Put on the last of
  // its outputs, so that an output that keeps samples for later (the aggregator's pacing) needs
  // no copy. The output recycles `s` once done with it. By default: Put, then recycle.
  virtual void Take(telemetry::Sample&& s) {
    Put(s);
    telemetry::Recycle(s);
  }
  // When the output next wants Tick, on the shipping path's monotonic clock; nullopt: no timed
  // work now. Asked again after every sample and every tick.
  virtual std::optional<std::chrono::steady_clock::time_point> NextTick() const {
    return std::nullopt;
  }
  // The timed work that is due. Runs on the shipping thread, with the same rules as Put.
  virtual void Tick() {}
  // The shipping path has handed over every sample queued so far: what an output holds back to
  // send together leaves now. Same rules as Put.
  virtual void Flush() {}
  // The shipping path ends (its queue was closed): flush what can still be sent before
  // `deadline`, then stop. Called once.
  virtual void Close(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace qn::outputs
