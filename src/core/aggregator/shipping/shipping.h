// The agent's shipping task: picks the first aggregator address that accepts a probe (retrying
// the list for up to 4 seconds) and runs the matching sender on the outgoing sample queue until
// the queue is closed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/checkin.h"
#include "core/aggregator/sender.h"

namespace qn::aggregator::shipping {

// The check-in name of the shipping task.
inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";

// Test seams; the defaults are the agent's.
struct ShippingOptions {
  SenderLogger* logger = nullptr;         // nullptr: AgentLogger()
  checkin::Registry* registry = nullptr;  // nullptr: the process-wide registry
  SenderOptions sender;                   // its clock and client factory are used for probing
  std::chrono::nanoseconds deadline = std::chrono::seconds(4);
  std::chrono::nanoseconds retry = std::chrono::milliseconds(300);
};

// Probes `uris` in order ("/path" for a Unix stream socket, "host:port" for UDP) and ships
// `samples` through the first that works, with the binary sender when `bin_proto`, else the
// text sender. Returns when that sender has returned (after the queue was closed). A queue
// closed while the choice is still going on (a shutdown) ends the choice within one retry
// interval: the task returns after putting its value on `exit_queue`. When no URI works it logs
// the fatal line "No valid aggregator URIs" (which ends the agent) and raises qn::FatalError
// with the same text if the logger returned.
void SendToAggregator(const std::vector<std::string>& uris, bool bin_proto,
                      std::string_view agent_name, SampleQueue& samples, ExitQueue* exit_queue,
                      const ShippingOptions& opts = {});

}  // namespace qn::aggregator::shipping
