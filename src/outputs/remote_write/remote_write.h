// Prometheus remote write: an output of the shipping path that turns every shipped sample into
// series (named and labelled as the /metrics exposition shows them, plus the job and instance
// labels a scrape would add), gathers one second of them per batch, compresses each batch with
// snappy and pushes it from a task of its own through the process-wide HTTP transport (its
// proxies, trusted roots and time-outs). Series that end get a staleness marker, as they do
// under a scrape. A receiver that is slow or down never holds up the shipping path: batches wait
// in a bounded queue (about ten minutes of data, oldest dropped first) and are retried with
// exponential back-off and jitter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/task/clock.h"
#include "core/task/go.h"
#include "core/task/queue.h"
#include "core/telemetry/telemetry.h"
#include "outputs/output.h"
#include "outputs/remote_write/delivery.h"
#include "outputs/remote_write/encoder.h"
#include "xnet/http.h"

namespace qn::sys::explogger {
class ExpLogger;
}  // namespace qn::sys::explogger

namespace qn::outputs::remote_write {

// Where to push and how to authenticate: a bearer token, or a user and password for basic
// authentication, or neither. The secrets are never logged.
struct Settings {
  std::string url;
  std::string bearer_token;
  std::string user;
  std::string password;
  uint64_t host_id = 0;  // the value of every series' "host_id" label
  // "name=value,...": labels added to every series, or replacing the job and instance labels;
  // an empty value leaves that label out. Checked by Validate.
  std::string labels;
  // The instance label's value; empty: this host's name (its UTS node name).
  std::string host_name;
  // Names the writer's own metric (DroppedMetricName); empty: the writer adds none.
  std::string agent_name;
};

// The job label's value.
inline constexpr char kJobLabel[] = "qn-os-metrics";

// Checks the settings before anything starts: an absolute http:// or https:// URL with a host,
// and no control character (a line end would end a header line early) in the URL or in any
// secret. Credentials inside the URL are refused (the URL is shown in logs and reports; they
// belong in the user and password settings), as are a token together with a user, and a
// password or a user holding ':' that basic authentication cannot carry. The texts name the
// option, never its value.
Error Validate(const Settings& settings);

// Parses remote-write-labels: items "name=value" separated by commas (empty items skipped).
// A name follows Prometheus's rules ([a-zA-Z_][a-zA-Z0-9_]*), must not start with "__"
// (reserved for Prometheus's own labels), must not be host_id (every series has its own) and
// must not come twice; a value must be UTF-8 without control characters. The errors name the
// option and the item's position, never its text.
Result<std::vector<FixedLabel>> ParseLabels(std::string_view text);

// The labels every pushed series carries besides its own: job="qn-os-metrics",
// instance=<host name>, then the configured ones (which replace those two); labels with an
// empty value are left out. `settings` must have passed Validate.
std::vector<FixedLabel> SeriesLabels(const Settings& settings);

// Limits and test seams; the defaults are the agent's.
struct Tuning {
  task::Clock* clock = nullptr;  // nullptr: the real clock
  // Sends one request; default xnet::Do.
  std::function<Result<xnet::Response>(const xnet::Request&)> send;
  // Uniform numbers in [0, 1) for the back-off jitter; default a seeded generator.
  std::function<double()> uniform;
  BatchQueue::Limits limits;
  size_t max_series_per_batch = 2000;
  task::Duration min_backoff = std::chrono::milliseconds(250);
  task::Duration max_backoff = std::chrono::seconds(30);
  // A batch that got no new second for this long is sent as it is.
  task::Duration seal_after = std::chrono::seconds(2);
  // Limit of one request; 0: the transport's own (as for the API).
  std::chrono::milliseconds request_timeout{0};
};

struct Stats {
  uint64_t series_sent = 0;  // accepted by the receiver (staleness markers included)
  // Refused, pushed out of a full queue, left at shutdown, or come after its series' staleness
  // marker.
  uint64_t series_dropped = 0;
  uint64_t requests = 0;     // requests sent, whatever came back
  uint64_t retries = 0;      // attempts that failed and were retried
  uint64_t unmatched = 0;    // values of names the catalogue does not know (not pushed)
  size_t queued_series = 0;  // waiting now
  size_t queued_bytes = 0;   // compressed bytes waiting now, the batch in flight included
};

// "agents.<scrubbed agent name>.remote_write.samples_dropped".
std::string DroppedMetricName(std::string_view agent_name);

class RemoteWriter final : public Output {
 public:
  // Checks `settings` (Validate) and starts the delivery task.
  static Result<std::unique_ptr<RemoteWriter>> Start(Settings settings, Tuning tuning = {});
  ~RemoteWriter() override;

  // On the first sample of each later second (or after the clock stepped back by more than a
  // minute): DroppedMetricName(agent name) with the total of dropped samples since start (type
  // 'd', a cumulative counter).
  void AddSelfMetrics(telemetry::Sample& s) override;
  // Encodes the sample's series into the open batch; a sample of a later second first seals
  // the open batch into the queue and ends the series that expired before that second with a
  // staleness marker. Never waits for the receiver.
  void Put(const telemetry::Sample& s) override;
  // Seals the open batch, ends every live series with a staleness marker stamped one second
  // after the newest second put (the one that will not come), and lets the delivery task send
  // what it can before `deadline`; what is left then is counted as dropped. Returns once the
  // task has ended.
  void Close(task::MonoTime deadline) override;

  Stats GetStats() const;

 private:
  RemoteWriter(Settings settings, Tuning tuning);
  void Run();
  // Requires mu_. Compresses the open batch and queues it.
  void SealLocked();
  // Requires mu_. Notes `series` appended to the open batch, stamped from `first` to `last`.
  void GrewLocked(size_t series, ts::Ts first, ts::Ts last);
  // Requires mu_. Appends staleness markers for the series that expired before newest_.
  void ExpireLocked();
  // Requires mu_. Appends staleness markers for every live series (at shutdown).
  void EndAllLocked();
  // Requires mu_. Logs (rate-limited) that the receiver refused a batch for good.
  void RefusedLocked(const Batch& b, const xnet::Response& r);
  void CountDroppedLocked(size_t series, bool overflow);
  enum class Outcome {
    kDone,       // sent, refused or dropped by the queue: counted
    kAbandoned,  // the shutdown deadline passed first: not counted yet
  };
  // Sends `b` until it is accepted, refused, dropped by the queue or the shutdown deadline
  // passes.
  Outcome Deliver(Batch& b);
  // Waits until `until` (or the close deadline, when closing, if that is earlier) or a close.
  void Pause(task::MonoTime until);

  const Settings settings_;
  const Tuning tuning_;
  task::Clock& clock_;
  std::vector<xnet::Header> headers_;
  std::string safe_url_;  // the URL as it is logged: no query
  std::unique_ptr<sys::explogger::ExpLogger> errors_;
  // Refused batches: the first one is logged at once, later ones at doubling intervals with the
  // number of refusals in between. Never cleared by a success: a receiver that refuses some
  // batches and takes others (out-of-order or duplicate samples) would otherwise fill the log.
  std::unique_ptr<sys::explogger::ExpLogger> refusals_;
  size_t refused_unlogged_ = 0;         // guarded by mu_: batches refused since the last line
  size_t refused_unlogged_series_ = 0;  // guarded by mu_: their samples
  bool refusal_logged_ = false;         // guarded by mu_: the last refusal got its line
  Backoff backoff_;

  // Raised on every seal and on close; the delivery task sleeps on it.
  task::Queue<task::Empty> wake_{1};
  // Closed when the shutdown deadline passes: ends a request still in flight.
  task::Done cancel_;
  // Closed by the delivery task as it ends.
  task::Done finished_;

  mutable std::mutex mu_;
  SampleEncoder encoder_;          // guarded by mu_
  std::string raw_;                // guarded by mu_: the open batch, uncompressed
  size_t open_series_ = 0;         // guarded by mu_
  ts::Ts open_first_, open_last_;  // guarded by mu_
  ts::Ts newest_;                  // guarded by mu_: the newest second put
  task::MonoTime opened_at_;       // guarded by mu_
  std::string spare_;              // guarded by mu_: a sent batch's buffer, for the next one
  BatchQueue queue_;               // guarded by mu_
  bool closing_ = false;           // guarded by mu_
  task::MonoTime close_deadline_;  // guarded by mu_
  bool overflowing_ = false;       // guarded by mu_: the queue dropped data since it last drained
  bool warned_unmatched_ = false;  // guarded by mu_
  Stats stats_;                    // guarded by mu_ (its queued_* fields are filled on read)

  // Shipping thread only: the own metric's name (empty: none) and the second it was last added
  // to.
  const std::string dropped_name_;
  ts::Ts reported_;

  task::Thread thread_;
};

}  // namespace qn::outputs::remote_write
