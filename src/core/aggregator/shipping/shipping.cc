#include "core/aggregator/shipping/shipping.h"

#include <fmt/format.h>

#include "base/fatal_error.h"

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

}  // namespace

void SendToAggregator(const std::vector<std::string>& uris, bool bin_proto,
                      std::string_view agent_name, SampleQueue& samples, ExitQueue* exit_queue,
                      const ShippingOptions& opts) {
  checkin::Registry& registry =
      opts.registry != nullptr ? *opts.registry : checkin::ProcessRegistry();
  std::shared_ptr<checkin::State> state = registry.Start(std::string(kCheckinName));
  checkin::ExitGuard exit_state(state);
  SenderLogger* logger = opts.logger != nullptr ? opts.logger : AgentLogger();
  task::Clock& clock = opts.sender.clock != nullptr ? *opts.sender.clock : task::RealClock();

  // A shutdown closes the queue while the choice may still be going on: the choice ends there,
  // and the task ends as a sender would, with its value on the exit queue.
  auto closedWhileChoosing = [&] {
    if (!samples.Closed()) return false;
    logger->Printf("SendToAggregator: samples queue closed before an aggregator was chosen");
    if (exit_queue != nullptr) (void)exit_queue->TryPut(1);
    return true;
  };

  const task::MonoTime start = clock.Monotonic();
  for (const std::string& uri : uris) {
    for (;;) {
      if (closedWhileChoosing()) return;
      Error err = Probe(uri, opts.sender);
      if (err.ok()) {
        logger->Printf(fmt::format("Using aggregator URI {}", uri));
        if (bin_proto) {
          SendGobsToAggregator(samples, exit_queue, uri, agent_name, logger, opts.sender);
        } else {
          aggregator::SendToAggregator(samples, exit_queue, uri, agent_name, logger, opts.sender);
        }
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
  logger->Fatalln("No valid aggregator URIs");
  throw qn::FatalError("No valid aggregator URIs");
}

}  // namespace qn::aggregator::shipping
