// The Prometheus output: files every shipped sample in the exposition, publishes a snapshot at
// each whole second (the values sent in the second that just ended, with the live series of
// earlier seconds) and serves it at GET /metrics from its own task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/task/clock.h"
#include "outputs/output.h"
#include "outputs/prometheus/exposition.h"
#include "outputs/prometheus/server.h"

namespace qn::outputs::prometheus {

class PrometheusOutput final : public Output {
 public:
  // Listens on `listen` (ADDR:PORT) and starts the server task. Errors: the address cannot be
  // parsed or bound.
  static Result<std::unique_ptr<PrometheusOutput>> Start(std::string_view listen, uint64_t host_id,
                                                         task::Clock& clock = task::RealClock(),
                                                         Naming naming = {},
                                                         ServerOptions server_options = {});
  ~PrometheusOutput() override;

  void Put(const telemetry::Sample& s) override { expo_.Add(s); }
  std::optional<std::chrono::steady_clock::time_point> NextTick() const override { return next_; }
  void Tick() override;
  // Stops the server task (open connections are closed).
  void Close(std::chrono::steady_clock::time_point deadline) override;

  std::string LocalAddress() const { return server_->LocalAddress(); }
  bool Loopback() const { return server_->Loopback(); }

 private:
  PrometheusOutput(uint64_t host_id, task::Clock& clock, Naming naming);
  // The body for the current snapshot, rendered at most once per snapshot. Server task only.
  Body RenderedBody();
  task::MonoTime NextSecond() const;

  task::Clock& clock_;
  Exposition expo_;
  task::MonoTime next_;
  std::unique_ptr<Server> server_;
  // Server task only: the last body and the snapshot it was rendered from.
  std::shared_ptr<std::string> body_;
  uint64_t body_generation_ = 0;
};

}  // namespace qn::outputs::prometheus
