// The outputs table: every output the agent can ship to, each with the option that enables it
// and its factory, in the order the shipping task hands samples over; the outputs' options are
// registered and checked here too. The agent makes the enabled outputs from it before any task
// starts. A new output is its own folder under outputs/, its options here and one row.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/option_value.h"
#include "outputs/output.h"

namespace qn::outputs::table {

// The outputs' options, bound to the option store by AddOptions; empty values are off.
struct Options {
  // The aggregator's addresses, in the order tried ("none": no aggregator), and its protocol.
  config::StringSlice aggr_uri{{"/var/run/quenlo/qn-aggregator/ipc.gob", "127.0.0.1:8034"}};
  bool aggr_bin_proto = true;
  // Prometheus: serve GET /metrics on this ADDR:PORT.
  std::string prometheus_listen;
  // Remote write: push to this URL, with a bearer token or basic authentication.
  std::string remote_write_url;
  std::string remote_write_bearer_token;
  std::string remote_write_user;
  std::string remote_write_password;
  // "name=value,...": labels added to every pushed series, or replacing job and instance.
  std::string remote_write_labels;
};

// What a factory is given beside the options.
struct Context {
  std::string_view agent_name;  // names the outputs' own metrics
  uint64_t host_id = 0;         // the host_id label of the Prometheus outputs
};

struct Row {
  std::string_view name;
  // The option that enables the output; `enabled` reads it. The aggregator is always made and
  // decides at its start (outputs/aggregator/aggregator.h).
  std::string_view option;
  bool (*enabled)(const Options& o) = nullptr;
  // An open output serves without the monitoring API: with one enabled, the agent may run
  // without an api-token.
  bool open = true;
  // Checks the output's options before any task starts (null: nothing to check); the error text
  // names the option, never its value.
  Error (*check)(const Options& o) = nullptr;
  // Makes the output, its task started if it has one. An error ends the start-up.
  Result<std::unique_ptr<Output>> (*make)(const Options& o, const Context& ctx) = nullptr;
};

// The rows, in hand-over order: the aggregator last, as it takes each sample over (and its
// values-sent count counts the other outputs' own metrics).
std::span<const Row> Rows();

// Registers the outputs' options on `cfg`, bound to `o`, in their documented order, with the
// secrets marked sensitive.
void AddOptions(config::Config& cfg, Options& o);

// True when an open output is enabled.
bool OpenOutputsOn(const Options& o);

// The first failed check of an enabled output, in table order.
Error Check(const Options& o);

// Makes the enabled outputs, in table order; the first error ends it.
Result<std::vector<std::unique_ptr<Output>>> Make(const Options& o, const Context& ctx);

}  // namespace qn::outputs::table
