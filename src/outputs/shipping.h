// The agent's shipping task: picks the first aggregator address that accepts a probe (retrying
// the list for up to 4 seconds) and fans the outgoing sample queue out to the open outputs and
// that aggregator until the queue is closed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/checkin.h"
#include "outputs/aggregator/sender.h"
#include "outputs/output.h"

namespace qn::aggregator::shipping {

// The check-in name of the shipping task.
inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";

// Test seams and the open outputs; the defaults are the agent's with no open output.
struct ShippingOptions {
  SenderLogger* logger = nullptr;         // nullptr: AgentLogger()
  checkin::Registry* registry = nullptr;  // nullptr: the process-wide registry
  SenderOptions sender;                   // its clock and client factory are used for probing
  std::chrono::nanoseconds deadline = std::chrono::seconds(4);
  std::chrono::nanoseconds retry = std::chrono::milliseconds(300);
  // The open outputs (borrowed; they outlive the task and its restarts). Each sample goes to
  // them in order, then to the aggregator. With at least one, an empty or unusable aggregator
  // list is not fatal: the samples go to the open outputs only.
  std::vector<outputs::Output*> outputs;
  // How long the outputs may take to flush once the queue is closed.
  std::chrono::nanoseconds close_budget = std::chrono::seconds(2);
};

// Probes `uris` in order ("/path" for a Unix stream socket, "host:port" for UDP) and ships
// `samples` to the open outputs and the first URI that works, with the binary writer when
// `bin_proto`, else the text writer. Returns once the queue was closed and every output closed.
// A queue closed while the choice is still going on (a shutdown) ends the choice within one
// retry interval. `exit_queue` (may be null) receives one value when the task returns, whichever
// way. Without open outputs, no working URI is fatal: the fatal line "No valid aggregator URIs"
// (which ends the agent), then qn::FatalError with the same text if the logger returned. With
// open outputs, an empty list means no aggregator, and an unusable one is logged once.
void SendToAggregator(const std::vector<std::string>& uris, bool bin_proto,
                      std::string_view agent_name, SampleQueue& samples, ExitQueue* exit_queue,
                      const ShippingOptions& opts = {});

}  // namespace qn::aggregator::shipping
