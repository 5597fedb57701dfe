// The collector contract. A collector is an object whose Pass reads its sources for one tick
// and sends that tick's samples on a queue; the same object serves every tick, so it keeps its
// open files, buffers, sample pools and rate-limited loggers between passes. RunCollector is the
// one loop that drives a collector on a thread of its own; CollectorGroup (group.h) drives
// several in turn on one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/task/queue.h"
#include "core/telemetry/telemetry.h"

namespace qn::collect {

using SampleQueue = task::Queue<telemetry::Sample>;
using TickQueue = polytick::TickQueue;

class Collector {
 public:
  virtual ~Collector() = default;
  // One pass for the tick `tick` (the wall-clock time it fired): reads, sends the tick's
  // samples on `out` and reports its health on `state`. Returns false once `out` is closed
  // (the agent is stopping): the collector is done. Not thread-safe: one thread at a time.
  virtual bool Pass(polytick::Time tick, SampleQueue& out, checkin::State& state) = 0;
};

// Runs `c` once per tick taken from `ticks` until `ticks` is closed or a pass finds `out`
// closed.
void RunCollector(Collector& c, SampleQueue& out, TickQueue& ticks, checkin::State& state);

}  // namespace qn::collect
