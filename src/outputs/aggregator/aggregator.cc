#include "outputs/aggregator/aggregator.h"

#include <fmt/format.h>

#include <utility>

#include "base/fatal_error.h"

namespace qn::aggregator {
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

class AggregatorOutput final : public outputs::Output {
 public:
  AggregatorOutput(std::vector<std::string> uris, bool binary, std::string_view agent_name,
                   ChoiceOptions opts)
      : uris_(std::move(uris)),
        binary_(binary),
        agent_name_(agent_name),
        opts_(std::move(opts)),
        logger_(opts_.logger != nullptr ? opts_.logger : AgentLogger()),
        clock_(opts_.sender.clock != nullptr ? *opts_.sender.clock : task::RealClock()) {
    if (uris_.size() == 1 && uris_[0] == kNoAggregator) uris_.clear();
  }

  bool Start(const outputs::StartInfo& info) override {
    sender_.reset();
    const bool others = info.others > 0;
    // A shutdown closes the queue while the choice may still be going on: the choice ends
    // there, and what is queued still goes to the other outputs.
    auto closedWhileChoosing = [&] {
      if (!info.stopping()) return false;
      logger_->Printf("SendToAggregator: samples queue closed before an aggregator was chosen");
      return true;
    };
    if (uris_.empty() && others) {
      logger_->Printf("No aggregator URI: sending to the open outputs only");
      return false;
    }
    const task::MonoTime start = clock_.Monotonic();
    for (const std::string& uri : uris_) {
      for (;;) {
        if (closedWhileChoosing()) return false;
        Error err = Probe(uri, opts_.sender);
        if (err.ok()) {
          logger_->Printf(fmt::format("Using aggregator URI {}", uri));
          sender_ = NewSender(uri, binary_, agent_name_, logger_, opts_.sender);
          return true;
        }
        if (clock_.Monotonic() - start >= opts_.deadline) {
          logger_->Printf(fmt::format("Ignoring aggregator URI {}: {}", uri, err.message()));
          break;
        }
        clock_.Sleep(opts_.retry);
      }
    }
    if (closedWhileChoosing()) return false;
    if (others) {
      logger_->Printf("No valid aggregator URIs: sending to the open outputs only");
      return false;
    }
    logger_->Fatalln("No valid aggregator URIs");
    throw qn::FatalError("No valid aggregator URIs");
  }

  void AddSelfMetrics(telemetry::Sample& s) override { sender_->AddSelfMetrics(s); }
  void Put(const telemetry::Sample& s) override { sender_->Put(s); }
  void Take(telemetry::Sample&& s) override { sender_->Take(std::move(s)); }
  std::optional<task::MonoTime> NextTick() const override { return sender_->NextTick(); }
  void Tick() override { sender_->Tick(); }
  void Flush() override { sender_->Flush(); }
  void Close(task::MonoTime deadline) override { sender_->Close(deadline); }

 private:
  std::vector<std::string> uris_;
  const bool binary_;
  const std::string agent_name_;
  const ChoiceOptions opts_;
  SenderLogger* const logger_;
  task::Clock& clock_;
  // The chosen address's sender; made by Start, used only after Start said yes.
  std::unique_ptr<outputs::Output> sender_;
};

}  // namespace

std::unique_ptr<outputs::Output> NewAggregatorOutput(std::vector<std::string> uris, bool binary,
                                                     std::string_view agent_name,
                                                     ChoiceOptions opts) {
  return std::make_unique<AggregatorOutput>(std::move(uris), binary, agent_name, std::move(opts));
}

}  // namespace qn::aggregator
