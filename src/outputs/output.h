// One destination of the samples that the shipping task takes off its queue: the aggregator
// stream, the Prometheus exposition snapshot, the remote-write queue. The shipping task starts
// every output, hands every sample to each output in turn, on its own thread, and gives each
// output its timed work (pacing, batching, statistics) between samples on the same thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/telemetry/telemetry.h"

namespace qn::outputs {

// What an output learns as the shipping task starts it.
struct StartInfo {
  // The shipping task's other outputs: an output that finds nowhere to send may leave the
  // samples to them, and must not when there are none.
  size_t others = 0;
  // True once the shipping task is asked to end (its queue was closed): a start that waits for
  // a peer gives up then.
  std::function<bool()> stopping;
};

class Output {
 public:
  virtual ~Output() = default;
  // Runs on the shipping thread before the first sample, again each time the shipping task is
  // restarted after a fatal error. False: the output has nowhere to send, and the shipping task
  // goes on without it (neither samples nor Close). By default: ready.
  virtual bool Start(const StartInfo&) { return true; }
  // Adds the output's own metrics (what it sent, what it dropped) to `s`, a sample with values,
  // before any output is handed it, so that every output ships them. Called for every sample,
  // on each output in turn (the aggregator, last, counts the values the others added); same
  // rules as Put. By default: none.
  virtual void AddSelfMetrics(telemetry::Sample&) {}
  // One sample, before it is recycled. Runs on the shipping thread: must not block on a peer
  // and must not keep references into `s` after it returns.
  virtual void Put(const telemetry::Sample& s) = 0;
  // The sample handed over for good: the shipping task calls it instead of Put on the last of
  // its outputs, so that an output that keeps samples for later (the aggregator's pacing) needs
  // no copy. The output recycles `s` once done with it. By default: Put, then recycle.
  virtual void Take(telemetry::Sample&& s) {
    Put(s);
    telemetry::Recycle(s);
  }
  // When the output next wants Tick, on the shipping task's monotonic clock; nullopt: no timed
  // work now. Asked again after every sample and every tick.
  virtual std::optional<std::chrono::steady_clock::time_point> NextTick() const {
    return std::nullopt;
  }
  // The timed work that is due. Runs on the shipping thread, with the same rules as Put.
  virtual void Tick() {}
  // The shipping task has handed over every sample queued so far: what an output holds back to
  // send together leaves now. Same rules as Put.
  virtual void Flush() {}
  // The shipping task ends (its queue was closed): flush what can still be sent before
  // `deadline`, then stop. Called once, on an output that started.
  virtual void Close(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace qn::outputs
