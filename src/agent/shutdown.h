// The agent's shutdown sequence: stop the shared ticker and wait for every subscriber to leave,
// then close the sample queues in flow order, waiting after each for its reader to drain it.
#pragma once

#include <memory>

#include "core/polytick/polytick.h"
#include "core/task/queue.h"
#include "core/telemetry/sample_queue.h"
#include "runtime/signals.h"

namespace qn::agent {

// A task's end signal: holds one token until the task starts, so that waiting on it returns at
// once for a task that never ran; the task puts a token back (or closes it) when it ends.
using ExitQueue = task::Queue<int>;
using telemetry::SampleQueue;

struct ShutdownQueues {
  std::shared_ptr<polytick::Ticker> ticker;
  std::shared_ptr<SampleQueue> samples;
  std::shared_ptr<ExitQueue> detectEventsExited;
  std::shared_ptr<SampleQueue> samplesOut;
  std::shared_ptr<ExitQueue> sendToAggrExited;
};

// A queue holding its one initial token.
std::shared_ptr<ExitQueue> newExitQueue();

// Runs the sequence, marking each step in `progress` (the ticker while it waits for the
// subscribers, then the name of the exit queue it waits on). Returns true.
bool shutdownSequence(const ShutdownQueues& q, runtime::ProgressMarker& progress);

// The ticker as the progress marker shows it: the subscribers still holding it up.
std::string describeTicker(polytick::Ticker& ticker);

}  // namespace qn::agent
