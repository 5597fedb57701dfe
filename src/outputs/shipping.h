// The agent's shipping task: the one loop that takes the outgoing samples off their queue and
// hands each one to every output, all on the calling thread. The outputs come from the outputs
// table (outputs/table); the loop knows them only through the Output interface.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "checkin/checkin.h"
#include "core/task/clock.h"
#include "core/task/queue.h"
#include "core/telemetry/sample_queue.h"
#include "outputs/output.h"

namespace qn::outputs {

// The check-in name of the shipping task.
inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";

// Receives one value when the shipping task returns.
using ExitQueue = task::Queue<int>;

// Test seams; the defaults are the agent's.
struct ShipOptions {
  checkin::Registry* registry = nullptr;  // nullptr: the process-wide registry
  task::Clock* clock = nullptr;           // nullptr: task::RealClock()
  // How long the outputs may take to flush once the queue is closed.
  std::chrono::nanoseconds close_budget = std::chrono::seconds(2);
};

// Takes the check-in state kCheckinName, starts the outputs in order (those whose Start says
// no are left out) and runs until `samples` is closed and drained, then closes every started
// output in order with the deadline `close_budget` from then. For each sample with values, in
// turn: every output adds its own metrics, then every output but the last is handed it (Put)
// and the last takes it over (Take); samples without values are recycled without being shown
// to any output, as are all samples when no output started. The samples queued together are
// handed over before one Flush of every output; each output's timed work runs when due. The
// outputs are borrowed and may be started again by a later call (a restart after a fatal
// error). `exit_queue` (may be null) receives one value when the task returns, whichever way.
void Ship(telemetry::SampleQueue& samples, std::span<Output* const> outputs, ExitQueue* exit_queue,
          const ShipOptions& opts = {});

}  // namespace qn::outputs
