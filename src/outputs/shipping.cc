#include "outputs/shipping.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "base/fatal_error.h"
#include "outputs/fanout.h"

namespace qn::aggregator::shipping {
namespace {

// Creates a client for `uri` and writes an empty buffer through it (one empty datagram, or a
// connection that sends nothing); the client is closed again either way.
Error Probe(std::string_view uri, const SenderOptions& so) {
  auto c = so.new_client ? so.new_client(uri) : NewClient("auto", uri);
  if (!c.ok()) return c.error();
  WriteResult w = (*c)->Write("");
  (void)(*c)->Close();
  return w.err;
}

// Puts one value on the exit queue when the task returns, whichever way.
struct ExitSignal {
  ExitQueue* q;
  ~ExitSignal() {
    if (q != nullptr) (void)q->TryPut(1);
  }
};

}  // namespace

void SendToAggregator(const std::vector<std::string>& uris, bool bin_proto,
                      std::string_view agent_name, SampleQueue& samples, ExitQueue* exit_queue,
                      const ShippingOptions& opts) {
  ExitSignal exit_signal{exit_queue};
  checkin::Registry& registry =
      opts.registry != nullptr ? *opts.registry : checkin::ProcessRegistry();
  std::shared_ptr<checkin::State> state = registry.Start(std::string(kCheckinName));
  checkin::ExitGuard exit_state(state);
  SenderLogger* logger = opts.logger != nullptr ? opts.logger : AgentLogger();
  task::Clock& clock = opts.sender.clock != nullptr ? *opts.sender.clock : task::RealClock();
  const bool open_outputs = !opts.outputs.empty();
  std::vector<outputs::Output*> list = opts.outputs;
  auto ship = [&] { outputs::Ship(samples, list, clock, opts.close_budget); };

  // A shutdown closes the queue while the choice may still be going on: the choice ends there,
  // and what is queued still goes to the open outputs.
  auto closedWhileChoosing = [&] {
    if (!samples.Closed()) return false;
    logger->Printf("SendToAggregator: samples queue closed before an aggregator was chosen");
    if (open_outputs) ship();
    return true;
  };

  if (uris.empty() && open_outputs) {
    logger->Printf("No aggregator URI: sending to the open outputs only");
    ship();
    return;
  }
  const task::MonoTime start = clock.Monotonic();
  for (const std::string& uri : uris) {
    for (;;) {
      if (closedWhileChoosing()) return;
      Error err = Probe(uri, opts.sender);
      if (err.ok()) {
        logger->Printf(fmt::format("Using aggregator URI {}", uri));
        std::unique_ptr<outputs::Output> aggregator =
            NewAggregatorOutput(uri, bin_proto, agent_name, logger, opts.sender);
        list.push_back(aggregator.get());
        ship();
        return;
      }
      if (clock.Monotonic() - start >= opts.deadline) {
        logger->Printf(fmt::format("Ignoring aggregator URI {}: {}", uri, err.message()));
        break;
      }
      clock.Sleep(opts.retry);
    }
  }
  if (closedWhileChoosing()) return;
  if (open_outputs) {
    logger->Printf("No valid aggregator URIs: sending to the open outputs only");
    ship();
    return;
  }
  logger->Fatalln("No valid aggregator URIs");
  throw qn::FatalError("No valid aggregator URIs");
}

}  // namespace qn::aggregator::shipping
