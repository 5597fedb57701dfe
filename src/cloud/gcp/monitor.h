// Replays Cloud Monitoring (StackDriver) time series into the agent's sample stream: lists the
// project's metric descriptors under fixed prefixes, polls each usable metric once a minute,
// turns cumulative, delta and gauge points into per-second values in the agent's units, and
// sends each minute's values six minutes later as sixty one-second samples.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "checkin/checkin.h"
#include "cloud/gcp/monitoring.h"
#include "core/polytick/polytick.h"
#include "core/task/clock.h"
#include "core/task/queue.h"
#include "core/telemetry/sample_queue.h"

namespace qn::cloud::gcp {

// A cancellation context: cancelled once closed.
using Context = std::shared_ptr<task::Done>;

enum class MonitoredResourceType : int { kGCEInstance = 1, kCloudSQL = 2 };

struct ResourceDescriptor {
  std::string ProjectID;
  MonitoredResourceType ResourceType = MonitoredResourceType::kGCEInstance;
  std::string ResourceID;
};

enum class metricKind : int { CUMULATIVE = 1, DELTA = 2, GAUGE = 4 };

struct metricState {
  double value = 0;
  task::WallTime startTime;  // the last accepted point (for cumulative points: its end time)
  metricKind kind = metricKind::GAUGE;
};

// Turns a point's value into a number; a value of another kind than announced gives 0.
using ValueAdaptor = double (*)(const TypedValue&);

// The metric type prefixes listed for a resource type (none for an unknown one).
std::vector<std::string_view> metricPrefixes(MonitoredResourceType type);

// The unit without "{...}" annotations, or the error "invalid annotation".
Result<std::string> normalizeUnit(std::string_view unit);
// The agent's metric name for a Google metric type and unit, or "" when it cannot be used.
std::string convertGCMetricName(std::string_view type, std::string_view unit);
// The factor from the (annotated) unit to the agent's unit; 0 for an unsupported unit.
double getUnitFactor(std::string_view unit);
// The adaptor of a value type ("DOUBLE", "INT64", "BOOL"), or null.
ValueAdaptor getTypeAdaptor(std::string_view value_type);

// The per-second value of a point given the series' state; updates the state.
double derive(metricKind kind, metricState& state, double value, task::WallTime start);

// The monitor's shared state: registered metrics, one state per series and the values waiting
// to be sent, by minute. Thread-safe (one lock; the sender holds it while it queues samples).
class MetricStore {
 public:
  // Registers the metric `name` with its kind; false when the kind is not accepted.
  bool registerMetric(const std::string& name, std::string_view type, std::string_view unit,
                      std::string_view value_type, std::string_view kind_name);
  // Forgets a metric (its poller ended); later points for it are ignored.
  void removeMetric(const std::string& name);

  // Files one point of the series `series` of metric `name` (value in the service's unit).
  void addPoint(const std::string& name, const std::string& series, double factor, double value,
                task::WallTime start, task::WallTime end);

  // The sender's step at the tick `t`: drops minutes before t's minute - 6 min, sends that
  // minute as sixty samples stamped t's minute + 0..59 s on `out` and drops it. True when it sent.
  bool sendDue(task::WallTime t, uint64_t host, telemetry::SampleQueue& out);

  // A copy of the pending values (tests).
  std::map<task::WallTime, std::map<std::string, double>> pending() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, metricKind, std::less<>> metrics_;             // guarded by mu_
  std::map<std::pair<std::string, std::string>, metricState> states_;  // guarded by mu_
  std::map<task::WallTime, std::map<std::string, double>> pending_;    // guarded by mu_
};

// A count of running tasks that others can wait on.
class WaitGroup {
 public:
  void Add(int n);
  void DoneOne();
  void Wait();
  // Waits at most `limit`; true when the limit passed first.
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// Waits for `wg` at most `limit`; true when the limit passed first.
bool waitTimeout(WaitGroup& wg, std::chrono::milliseconds limit);

// A ticker of period one minute that fires at second k of every minute, stopped when `ctx` is
// cancelled, with one subscription `name`. Unsubscribes and stops the ticker when destroyed.
class MinuteTicker {
 public:
  MinuteTicker(const Context& ctx, const std::string& name, int k, task::Clock& clock);
  ~MinuteTicker();
  MinuteTicker(const MinuteTicker&) = delete;
  MinuteTicker& operator=(const MinuteTicker&) = delete;

  polytick::TickQueue& C() { return *ticks_; }

 private:
  std::shared_ptr<polytick::Ticker> ticker_;
  std::shared_ptr<polytick::Subscriber> sub_;
  std::shared_ptr<polytick::TickQueue> ticks_;
};

// Sends the pending minutes until `ctx` is cancelled (a minute ticker firing at second 59).
void metricSender(const Context& ctx, MetricStore& store, uint64_t host,
                  telemetry::SampleQueue& out, checkin::State& state, task::Clock& clock);

// What one poller needs.
struct MetricPoll {
  std::string projectID;
  MonitoredResourceType resourceType = MonitoredResourceType::kGCEInstance;
  std::string resourceID;
  std::string metricType;
  std::string name;  // the agent's metric name
  double factor = 1;
  ValueAdaptor adaptor = nullptr;
};

// The time-series filter of one metric for a resource.
std::string timeSeriesFilter(const MetricPoll& m);

// Polls one metric once a minute (at a random second 8..54) until `ctx` is cancelled or the
// service says the metric is gone (invalid argument, not found).
void monitorMetric(const Context& ctx, MetricClient& client, const MetricPoll& m,
                   MetricStore& store, task::Clock& clock);

// Where Monitor finds its peers; the defaults are the real ones.
struct MonitorEnv {
  task::Clock* clock = &task::RealClock();
  std::string endpoint;  // empty: MonitoringEndpoint()
};

// Runs until `ctx` is cancelled or every metric poller ended. A start-up failure is returned.
Error Monitor(const Context& ctx, const std::string& credentials_file, uint64_t host,
              ResourceDescriptor rd, telemetry::SampleQueue& out, checkin::State& state,
              const MonitorEnv& env = {});

}  // namespace qn::cloud::gcp
