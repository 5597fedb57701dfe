/*
 * Keeps a constant table of outputs and drives registration, checking and construction of them.
 * AddOptions binds one Options object to the option store; once that is filled, Check and Make
 * walk the rows in order and call through each row's function pointers, passing over rows whose
 * enabled test is false. The small factories adapt each output's own constructor to the signature
 * the table needs. Nothing here keeps state between calls: the outputs made belong to the returned
 * vector.
 */
#include "outputs/table/table.h"

#include <utility>

#include "log/log.h"
#include "outputs/aggregator/aggregator.h"
#include "outputs/prometheus/prometheus.h"
#include "outputs/remote_write/remote_write.h"

namespace qn::outputs::table {
namespace {

// ---- the aggregator

Result<std::unique_ptr<Output>> makeAggregator(const Options& o, const Context& ctx) {
  return aggregator::NewAggregatorOutput(o.aggr_uri.items(), o.aggr_bin_proto, ctx.agent_name);
}

// ---- Prometheus /metrics

bool prometheusEnabled(const Options& o) { return !o.prometheus_listen.empty(); }

Result<std::unique_ptr<Output>> makePrometheus(const Options& o, const Context& ctx) {
  auto prom = prometheus::PrometheusOutput::Start(o.prometheus_listen, ctx.host_id);
  if (!prom.ok()) return prom.error();
  log::Printf("Serving /metrics at {}", (*prom)->LocalAddress());
  // Only a warning: the output is still made and start-up goes on.
  if (!(*prom)->Loopback()) {
    log::Warnf("prometheus-listen: {} is not a loopback address: other hosts can read /metrics",
               o.prometheus_listen);
  }
  return std::unique_ptr<Output>(std::move(prom).value());
}

// ---- remote write

remote_write::Settings remoteWriteSettings(const Options& o, const Context& ctx) {
  // The agent name is copied into a string because the context holds only a view, which the
  // writer's task could outlive.
  return {.url = o.remote_write_url,
          .bearer_token = o.remote_write_bearer_token,
          .user = o.remote_write_user,
          .password = o.remote_write_password,
          .host_id = ctx.host_id,
          .labels = o.remote_write_labels,
          .agent_name = std::string(ctx.agent_name)};
}

bool remoteWriteEnabled(const Options& o) { return !o.remote_write_url.empty(); }

Error checkRemoteWrite(const Options& o) {
  // Check is given no Context, so these settings carry an empty agent name and host id 0; the
  // verdict has to rest on the options alone.
  return remote_write::Validate(remoteWriteSettings(o, {}));
}

// Pushes through the transport the agent's network set-up configured (proxies, roots,
// time-outs).
Result<std::unique_ptr<Output>> makeRemoteWrite(const Options& o, const Context& ctx) {
  auto w = remote_write::RemoteWriter::Start(remoteWriteSettings(o, ctx));
  if (!w.ok()) return w.error();
  return std::unique_ptr<Output>(std::move(w).value());
}

bool always(const Options&) { return true; }

// Row order decides which check fails first and the order of the vector Make returns. Fields left
// out keep the defaults in Row: no check, and open set to true.
constexpr Row kRows[] = {
    {.name = "prometheus",
     .option = "prometheus-listen",
     .enabled = prometheusEnabled,
     .make = makePrometheus},
    {.name = "remote write",
     .option = "remote-write-url",
     .enabled = remoteWriteEnabled,
     .check = checkRemoteWrite,
     .make = makeRemoteWrite},
    {.name = "aggregator",
     .option = "aggr-uri",
     .enabled = always,
     .open = false,
     .make = makeAggregator},
};

}  // namespace

std::span<const Row> Rows() { return kRows; }

// The store is given the addresses of the fields, so `o` must stay in place for as long as `cfg`
// may write to it.
void AddOptions(config::Config& cfg, Options& o) {
  cfg.Add(&o.aggr_uri, "aggr-uri", "The URI of the Quenlo qn-aggregator agent");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto",
          "Use the binary protocol when sending to qn-aggregator");
  cfg.Add(&o.prometheus_listen, "prometheus-listen",
          "Serve the metrics to Prometheus at GET /metrics on this ADDR:PORT (empty: off)");
  cfg.Add(&o.remote_write_url, "remote-write-url",
          "Push the metrics every second to this Prometheus remote-write URL (empty: off)");
  cfg.Add(&o.remote_write_bearer_token, "remote-write-bearer-token",
          "The bearer token for --remote-write-url");
  cfg.Add(&o.remote_write_user, "remote-write-user",
          "The user name for basic authentication with --remote-write-url");
  cfg.Add(&o.remote_write_password, "remote-write-password",
          "The password for basic authentication with --remote-write-url");
  cfg.Add(&o.remote_write_labels, "remote-write-labels",
          "Labels for every series pushed to --remote-write-url, as name=value,... (they add to "
          "or replace job=\"qn-os-metrics\" and instance=<host name>)");
  // These names must match the registrations above. The user name is masked as well as the token
  // and the password.
  cfg.Sensitive({"remote-write-bearer-token", "remote-write-user", "remote-write-password"});
}

bool OpenOutputsOn(const Options& o) {
  for (const Row& row : Rows()) {
    // Without the test of `open` this would be true even with the default options, as the
    // aggregator row is always enabled.
    if (row.open && row.enabled(o)) return true;
  }
  return false;
}

Error Check(const Options& o) {
  for (const Row& row : Rows()) {
    // Options of a disabled output are not looked at: a malformed bearer token passes while
    // remote-write-url is empty.
    if (row.check != nullptr && row.enabled(o)) RETURN_IF_ERROR(row.check(o));
  }
  return OkError();
}

Result<std::vector<std::unique_ptr<Output>>> Make(const Options& o, const Context& ctx) {
  std::vector<std::unique_ptr<Output>> list;
  for (const Row& row : Rows()) {
    if (!row.enabled(o)) continue;
    Result<std::unique_ptr<Output>> out = row.make(o, ctx);
    // Outputs already made are destroyed with the list, so the caller gets the whole set or none
    // of it.
    if (!out.ok()) return out.error();
    list.push_back(std::move(out).value());
  }
  return list;
}

}  // namespace qn::outputs::table
