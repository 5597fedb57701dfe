// The aggregator output of the outputs table. As the shipping task starts it, it picks the
// first address of its list that accepts a probe (retrying the list for up to 4 seconds), then
// ships through that address's sender (sender.h) until the shipping task closes it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/aggregator/sender.h"
#include "outputs/output.h"

namespace qn::aggregator {

// The aggr-uri value that says there is no aggregator (for an agent with an open output).
inline constexpr std::string_view kNoAggregator = "none";

// Test seams; the defaults are the agent's.
struct ChoiceOptions {
  SenderLogger* logger = nullptr;  // nullptr: AgentLogger()
  SenderOptions sender;            // its clock and client factory are used for probing too
  std::chrono::nanoseconds deadline = std::chrono::seconds(4);
  std::chrono::nanoseconds retry = std::chrono::milliseconds(300);
};

// `uris` in order ("/path" for a Unix stream socket, "host:port" for UDP; the list of just
// kNoAggregator is an empty one), with the binary senders when `binary`, else the text one.
// Its Start probes each URI in turn and, on the first that works, makes its sender
// (NewSender, whose fatal errors it raises). A shipping task asked to end while the choice is
// going on (a shutdown) ends the choice within one retry interval, leaving the samples to the
// other outputs. With other outputs, an empty list means no aggregator and an unusable one is
// logged once: Start says no. Without, no working URI is fatal: the fatal line "No valid
// aggregator URIs" (which ends the agent), then qn::FatalError with the same text if the logger
// returned.
std::unique_ptr<outputs::Output> NewAggregatorOutput(std::vector<std::string> uris, bool binary,
                                                     std::string_view agent_name,
                                                     ChoiceOptions opts = {});

}  // namespace qn::aggregator
