// The shipping loop shared by every configuration of outputs: each sample taken off the queue
// goes to every output in turn (the last one takes it over), and each output's timed work runs
// between samples, all on the calling thread.
#pragma once

#include <chrono>
#include <span>

#include "core/task/clock.h"
#include "core/telemetry/sample_queue.h"
#include "outputs/output.h"

namespace qn::outputs {

// Runs until `samples` is closed and drained, then closes every output in order with the
// deadline `close_budget` from then. Samples without values are recycled without being shown
// to any output. With no outputs, samples are taken and recycled.
void Ship(telemetry::SampleQueue& samples, std::span<Output* const> outputs, task::Clock& clock,
          std::chrono::nanoseconds close_budget);

}  // namespace qn::outputs
