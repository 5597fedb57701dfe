/*
 * Joins the exposition to the HTTP server: Tick only publishes a snapshot, and the server task
 * renders it through the RenderedBody callback when a request asks for it.
 */
#include "outputs/prometheus/prometheus.h"

namespace qn::outputs::prometheus {

Result<std::unique_ptr<PrometheusOutput>> PrometheusOutput::Start(std::string_view listen,
                                                                  uint64_t host_id,
                                                                  task::Clock& clock, Naming naming,
                                                                  ServerOptions server_options) {
  std::unique_ptr<PrometheusOutput> out(new PrometheusOutput(host_id, clock, naming));
  PrometheusOutput* self = out.get();
  Result<std::unique_ptr<Server>> server = Server::Listen(
      listen, [self] { return self->RenderedBody(); }, server_options);
  if (!server.ok()) return server.error();
  out->server_ = std::move(server).value();
  out->server_->Start();
  return out;
}

PrometheusOutput::PrometheusOutput(uint64_t host_id, task::Clock& clock, Naming naming)
    : clock_(clock), expo_(host_id, naming), next_(NextSecond()) {}

PrometheusOutput::~PrometheusOutput() {
  // server_ is null when Listen failed in Start. Otherwise the server task must be joined here,
  // because body_ is declared after server_ and would be destroyed while the callback could still
  // use it.
  if (server_) server_->Stop();
}

task::MonoTime PrometheusOutput::NextSecond() const {
  const task::WallTime now = clock_.Now();
  // At wall time 5.3 s this gives 6 s, so 0.7 s is added to the monotonic time; exactly at 5 s it
  // waits a full second.
  const auto next = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1);
  return clock_.Monotonic() + (next - now);
}

void PrometheusOutput::Tick() {
  expo_.Publish();
  next_ = NextSecond();
}

void PrometheusOutput::Close(std::chrono::steady_clock::time_point) { server_->Stop(); }

Body PrometheusOutput::RenderedBody() {
  std::shared_ptr<const Snapshot> snap = expo_.Current();
  if (body_ && body_generation_ == snap->generation) return {body_, body_generation_};
  // The last body is rendered over in place unless a connection is still sending it (all
  // connections live on this task, so the count cannot change meanwhile).
  if (!body_ || body_.use_count() > 1) body_ = std::make_shared<std::string>();
  Render(*snap, expo_.HostLabel(), *body_);
  // A buffer rendered over in place keeps its address, so the server's gzip cache needs this
  // number to notice new text.
  body_generation_ = snap->generation;
  return {body_, body_generation_};
}

}  // namespace qn::outputs::prometheus
