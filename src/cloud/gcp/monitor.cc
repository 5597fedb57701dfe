/*
 * Polls Cloud Monitoring for a project's metrics and replays them as per-second gauge samples, six
 * minutes late. Monitor finds credentials, lists the metric descriptors and starts one poller
 * thread for each metric it can convert, while its own thread runs the sender. Pollers hand points
 * to a MetricStore, which derives rates and files them by minute; once a minute the sender takes
 * the minute that is due. The store's mutex guards what they share. Closing the common context
 * stops the threads, and the last poller to end closes it as well. A metric must be registered
 * before its points arrive, or they are dropped.
 */
#include "cloud/gcp/monitor.h"

#include <ctime>
#include <random>

#include <fmt/format.h>

#include "base/fatal_error.h"
#include "base/text.h"
#include "cloud/gcp/http_util.h"
#include "core/task/go.h"
#include "core/task/select.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace qn::cloud::gcp {
namespace {

using namespace std::chrono_literals;

constexpr auto kMinute = std::chrono::minutes(1);
// The distance between the current minute and the one being replayed. It is the time a point has
// to arrive; values filed under an older minute are discarded unsent.
constexpr auto kReplayDelay = std::chrono::minutes(6);
// Limits one time-series query, and the descriptor listing over all prefixes together.
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr auto kLookBack = std::chrono::minutes(5);
// How long Monitor waits for its pollers at the end before it detaches them.
constexpr auto kFinishLimit = std::chrono::milliseconds(2000);

// Rounds down, also for times before 1970: 12:34:56.7 becomes 12:34:00.
task::WallTime truncateMinute(task::WallTime t) {
  return task::WallTime(std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()));
}

int64_t unixSeconds(task::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A time as logs show it: "2006-01-02 15:04:05 +0000 UTC".
std::string logTime(task::WallTime t) {
  // The first replacement swaps one character for one, so the "Z" is still at index 19 for the
  // second.
  return FormatRFC3339(t).replace(10, 1, " ").replace(19, 1, " +0000 UTC");
}

// The process's random source for the pollers' seconds.
int randomOffset() {
  // Pollers call this from their own threads and the generator is not thread-safe, hence the lock.
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  // Gives 8 to 54, which spreads the requests over the minute and stays clear of second 59, when
  // metricSender runs.
  return 8 + std::uniform_int_distribution<int>(0, 46)(gen);
}

// In these three adaptors a value of another kind than expected counts as 0, for which derive
// returns 0 and addPoint files nothing.
double adaptDouble(const TypedValue& v) {
  return v.kind == TypedValue::kDouble ? v.doubleValue : 0;
}
double adaptInt64(const TypedValue& v) {
  return v.kind == TypedValue::kInt64 ? static_cast<double>(v.int64Value) : 0;
}
double adaptBool(const TypedValue& v) {
  return v.kind == TypedValue::kBool ? (v.boolValue ? 1 : 0) : 0;
}

// Leaves `out` unset when the name is unknown, so callers must check the result first.
bool kindByName(std::string_view name, metricKind& out) {
  if (name == "CUMULATIVE") {
    out = metricKind::CUMULATIVE;
  } else if (name == "DELTA") {
    out = metricKind::DELTA;
  } else if (name == "GAUGE") {
    out = metricKind::GAUGE;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> metricPrefixes(MonitoredResourceType type) {
  switch (type) {
    case MonitoredResourceType::kGCEInstance:
      return {"monitoring.googleapis.com/", "compute.googleapis.com/"};
    case MonitoredResourceType::kCloudSQL:
      return {"cloudsql.googleapis.com/"};
  }
  // Reached only for a value outside the enumerators above; getMetricList turns the empty list
  // into an error.
  return {};
}

// Strips the annotations in braces from a unit: "By{sent}" becomes "By" and "{packets}" becomes
// empty, which callers treat like "1". Each pass shortens the text, so the loop ends.
Result<std::string> normalizeUnit(std::string_view unit) {
  std::string u(unit);
  for (;;) {
    size_t open = u.find('{');
    if (open == std::string::npos) return u;
    size_t close = u.find('}', open);
    if (close == std::string::npos) return Error("invalid annotation");
    u.erase(open, close - open + 1);
  }
}

// Builds the agent's name for a Google metric type, or returns an empty string, on which Monitor
// skips the metric. "compute.googleapis.com/instance/uptime" with unit "s" becomes
// "gcp.apis.compute.instance.uptime.time_us", provided that scrubbing changes nothing.
std::string convertGCMetricName(std::string_view type, std::string_view unit) {
  size_t slash = type.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view domain = type.substr(0, slash), path = type.substr(slash + 1);
  if (domain.empty() || path.empty()) return "";
  size_t dot = domain.find('.');
  if (dot == std::string_view::npos) return "";
  std::string_view service = domain.substr(0, dot);
  // Splitting at the first dot means exactly one label may precede "googleapis.com";
  // "a.b.googleapis.com" is refused.
  if (service.empty() || domain.substr(dot + 1) != "googleapis.com") return "";
  std::string raw = "gcp.apis." + std::string(service) + ".";
  for (char c : path) raw.push_back(c == '/' ? '.' : c);
  std::string name = telemetry::ScrubMetricName(raw);
  // Empty path parts, as in "a//b" or a trailing slash, would give a name with empty components.
  if (name.ends_with('.') || name.find("..") != std::string::npos) return "";
  Result<std::string> u = normalizeUnit(unit);
  if (!u.ok()) return "";
  if (u->empty() || *u == "1") return name;
  // All time units share one suffix because getUnitFactor scales each of them to microseconds. A
  // unit added here needs its factor there, and the reverse.
  if (*u == "s" || *u == "d" || *u == "ms" || *u == "us") return name + ".time_us";
  if (*u == "By") {
    size_t last = name.rfind('.');
    std::string_view tail = std::string_view(name).substr(last + 1);
    // A last component that already mentions bytes, such as "read_bytes_count", gets no second
    // mention.
    return tail.find("bytes") != std::string_view::npos ? name : name + ".bytes";
  }
  if (*u == "10^2.%") return name + ".percent";
  return "";
}

// The multiplier that brings a value to the unit promised by the name's suffix: 2 "ms" become 2000
// microseconds, and a ratio of 0.25 in "10^2.%" becomes 25 percent. Zero means the unit is
// unsupported, and Monitor then skips the metric.
double getUnitFactor(std::string_view unit) {
  Result<std::string> u = normalizeUnit(unit);
  if (!u.ok()) return 0;
  if (u->empty() || *u == "1" || *u == "us" || *u == "By") return 1;
  if (*u == "ms") return 1000;
  if (*u == "s") return 1000000;
  if (*u == "d") return 86400000000.0;
  if (*u == "10^2.%") return 100;
  return 0;
}

// Null means that the type has no single number to send; Monitor must test for it before it builds
// a poll.
ValueAdaptor getTypeAdaptor(std::string_view value_type) {
  if (value_type == "DOUBLE") return adaptDouble;
  if (value_type == "INT64") return adaptInt64;
  if (value_type == "BOOL") return adaptBool;
  return nullptr;
}

// Turns one point into a rate or a level and remembers it as the base for the next. `start` is the
// ordering key chosen by addPoint, which for cumulative metrics is the end of the interval. The
// caller holds the store's lock and has checked that the key is newer than the last.
double derive(metricKind kind, metricState& state, double value, task::WallTime start) {
  double result = 0;
  if (value <= 0) {
    // Clears the base as well, so the next cumulative point yields 0 and only the one after it can
    // give a rate.
    state.value = 0;
  } else {
    switch (kind) {
      case metricKind::DELTA:
        state.value = value;
        // Per second over one minute: 120 becomes 2. The fixed 60 holds because addPoint lets only
        // one-minute intervals through for this kind.
        result = value / 60;
        break;
      case metricKind::GAUGE:
        state.value = value;
        result = value;
        break;
      case metricKind::CUMULATIVE: {
        const double p = state.value;
        const int64_t s =
            std::chrono::duration_cast<std::chrono::seconds>(start - state.startTime).count();
        // The first point has no base, and a counter that fell has been reset; both give 0 and
        // only set the new base. A rise from 100 to 400 between keys 300 seconds apart gives 1 per
        // second.
        if (p > 0 && s > 0 && value >= p) result = (value - p) / static_cast<double>(s);
        state.value = value;
        break;
      }
      default:
        // registerMetric stores only the three kinds above, so a new kind needs a case here as
        // well as in kindByName.
        throw FatalError(fmt::format("unsupported metricKind {}", static_cast<int>(kind)));
    }
  }
  // Moved on even when the result is 0, so that addPoint refuses the same point if it comes again.
  state.startTime = start;
  return result;
}

// Only the name and the kind are used. An unknown kind leaves the store unchanged; registering a
// name again replaces its kind but keeps the state of its series.
bool MetricStore::registerMetric(const std::string& name, std::string_view, std::string_view,
                                 std::string_view, std::string_view kind_name) {
  metricKind kind;
  if (!kindByName(kind_name, kind)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  metrics_[name] = kind;
  return true;
}

// States are keyed by name and series, so every series of the name has to be swept out. Values
// already filed in pending_ stay and are still sent, while later points find no registration and
// are dropped.
void MetricStore::removeMetric(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  metrics_.erase(name);
  for (auto it = states_.begin(); it != states_.end();) {
    it = it->first.first == name ? states_.erase(it) : std::next(it);
  }
}

// Files one point of one series under the minute it belongs to. Points of a series must come
// oldest first, since anything not newer than the last accepted one is ignored.
void MetricStore::addPoint(const std::string& name, const std::string& series, double factor,
                           double value, task::WallTime start, task::WallTime end) {
  std::unique_lock<std::mutex> lock(mu_);
  auto m = metrics_.find(name);
  if (m == metrics_.end()) return;
  const metricKind kind = m->second;
  // Released during the interval checks and the logging, so that other pollers and the sender need
  // not wait for them.
  lock.unlock();

  // `key` orders the points of a series; `minute` is where the value is filed: the last whole
  // minute the point covers.
  task::WallTime key, minute;
  // A point without length stands for the minute it falls in: 12:03:20 becomes 12:03 to 12:04.
  if (start == end) {
    start = truncateMinute(start);
    end = start + kMinute;
    key = minute = start;
  } else if (kind == metricKind::CUMULATIVE) {
    // Cumulative points keep one start time (the counter's reset) while their end time grows:
    // they are derived between end times, and what was counted up to the end belongs to the
    // minute that ends there. An aligned one-minute point thus goes under its start.
    key = end;
    // An end of 12:05:00 is filed under 12:04, and so is an end of 12:05:30, since 12:05 is not
    // yet complete.
    minute = truncateMinute(end) - kMinute;
  } else if (start == truncateMinute(start) && end - start == kMinute) {
    key = minute = start;
  } else {
    // Such an interval cannot be assigned to one minute, and derive's division by 60 would not fit
    // it.
    log::Printf("misaligned {} {} {} IGNORED", Quote(name), logTime(start), logTime(end));
    return;
  }
  log::Debugf("addPoint({}) = {} in [{} to {}]", Quote(name), FormatFloat(value), logTime(start),
              logTime(end));

  lock.lock();
  // The metric may have been removed while the lock was released; going on would create a state
  // for it again.
  if (metrics_.find(name) == metrics_.end()) return;
  // A new series starts with the epoch as its last time, so its first present-day point passes the
  // check below.
  auto [it, fresh] = states_.try_emplace({name, series}, metricState{0, task::WallTime{}, kind});
  metricState& st = it->second;
  // Successive queries can overlap and return a point twice. Without this check it would be added
  // to the minute's sum again.
  if (!(st.startTime < key)) return;  // not newer than the last accepted point
  log::Debugf("StackDriver {}: previous {} at {}, new {} at {}", Quote(name), FormatFloat(st.value),
              logTime(st.startTime), FormatFloat(value), logTime(key));
  const double d = derive(kind, st, value, key);
  // Several series of one metric (disks, interfaces) add up under the one name.
  if (d > 0) pending_[minute][name] += d * factor;
}

// Sends the values measured six minutes ago, stamped with the current minute. At 12:10:59 the
// values of 12:04 go out as 60 samples stamped 12:10:00 to 12:10:59. Returns true if the queue
// took at least one sample.
bool MetricStore::sendDue(task::WallTime t, uint64_t host, telemetry::SampleQueue& out) {
  const task::WallTime m = truncateMinute(t);
  const task::WallTime target = m - kReplayDelay;
  bool sent = false;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The map is ordered by time, so overdue minutes come first; they are dropped, not sent late.
    if (it->first < target) {
      it = pending_.erase(it);
      continue;
    }
    if (it->first != target) break;  // later minutes wait
    const auto base = static_cast<uint32_t>(unixSeconds(m));
    for (uint32_t i = 0; i < 60; ++i) {
      telemetry::Sample s;
      s.Host = host;
      s.Timestamp = ts::Ts(base + i);
      for (const auto& [name, value] : it->second) s.Add(name, value, telemetry::kTypeGauge);
      // Leaves only the loop over the seconds; the minute is erased all the same.
      if (!out.Put(std::move(s))) break;  // the queue was closed: the agent is ending
      sent = true;
    }
    it = pending_.erase(it);
  }
  return sent;
}

// Returns a copy made under the lock, which the caller can read while pollers go on filing.
std::map<task::WallTime, std::map<std::string, double>> MetricStore::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

// Has to be called before the thread it counts is started, or a waiter could see zero too early.
void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
}

void WaitGroup::DoneOne() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

// True means the limit passed with work still running; false means that all of it finished.
bool WaitGroup::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, limit, [&] { return count_ <= 0; });
}

bool waitTimeout(WaitGroup& wg, std::chrono::milliseconds limit) { return wg.WaitFor(limit); }

// Ticks once a minute, shifted by `k` seconds. The ticker, the subscription and its channel are
// all kept, because the destructor needs the first two and the loops read from the third.
MinuteTicker::MinuteTicker(const Context& ctx, const std::string& name, int k, task::Clock& clock) {
  ticker_ = polytick::New(kMinute, std::chrono::seconds(k), clock)->WithContext(ctx);
  sub_ = ticker_->Subscribe(name);
  ticks_ = sub_->C();
}

MinuteTicker::~MinuteTicker() {
  sub_->Unsubscribe();
  ticker_->Stop();
}

// Runs on Monitor's own thread until the ticker yields no more times. It ticks at second 59 so
// that the stamps sendDue gives, which cover the whole current minute, do not lie in the future.
void metricSender(const Context& ctx, MetricStore& store, uint64_t host,
                  telemetry::SampleQueue& out, checkin::State& state, task::Clock& clock) {
  MinuteTicker ticker(ctx, "metricSender", 59, clock);
  log::Debug("StackDriver metricSender started");
  while (std::optional<task::WallTime> t = ticker.C().Get()) {
    // Reports success only when samples were really queued; a minute without data leaves the
    // check-in state untouched.
    if (store.sendDue(*t, host, out)) state.Ok();
  }
  log::Print("StackDriver metricSender exiting");
}

std::string timeSeriesFilter(const MetricPoll& m) {
  std::string filter = fmt::format("metric.type={}", Quote(m.metricType));
  // Without a resource ID the query covers every resource in the project that has this metric.
  if (m.resourceID.empty()) return filter;
  switch (m.resourceType) {
    case MonitoredResourceType::kGCEInstance:
      return filter + fmt::format(" AND metric.labels.instance_name={}", Quote(m.resourceID));
    // The label holds project and database together: project "p" and resource "db" give "p:db".
    case MonitoredResourceType::kCloudSQL:
      return filter + " AND resource.type=\"cloudsql_database\"" +
             fmt::format(" AND resource.labels.database_id={}",
                         Quote(m.projectID + ":" + m.resourceID));
  }
  throw FatalError(fmt::format("unknown resource type {}", static_cast<int>(m.resourceType)));
}

// The body of one poller thread: once a minute it asks for what is new since the last point seen
// and passes it to the store. It returns when the ticks end, when its call is cancelled, or when
// the service rejects the metric for good.
void monitorMetric(const Context& ctx, MetricClient& client, const MetricPoll& m,
                   MetricStore& store, task::Clock& clock) {
  const int k = randomOffset();
  MinuteTicker ticker(ctx, "monitorGcMetric-" + m.name, k, clock);
  const std::string filter = timeSeriesFilter(m);
  log::Debugf("StackDriver monitoring {} on {} with offset={}", Quote(m.name), Quote(m.resourceID),
              k);
  // Moves forward only when points arrive, so after an empty or failed query the next one asks for
  // the same stretch again.
  task::WallTime start = clock.Now() - kLookBack;
  while (ticker.C().Get()) {
    const task::WallTime end = clock.Now();
    // Once the wall clock stepped back behind the last point (or behind the first look-back),
    // the interval would end before it starts; the service refuses that as an invalid
    // argument, which removes the metric. Look back from now instead.
    if (!(start < end)) start = end - kLookBack;
    // Whole seconds can move the start back by a fraction; addPoint refuses points that are
    // repeated because of it.
    const auto start_s = std::chrono::floor<std::chrono::seconds>(start);
    const auto end_s = std::chrono::floor<std::chrono::seconds>(end);
    log::Debugf("StackDriver querying {} for {}..{}", Quote(m.name), unixSeconds(start_s),
                unixSeconds(end_s));
    std::vector<TimeSeries> series;
    CallStatus st =
        client.ListTimeSeries(m.projectID, filter, start_s, end_s,
                              std::chrono::steady_clock::now() + kCallTimeout, ctx.get(), series);
    // Points of pages read before a failure are still good.
    for (const TimeSeries& s : series) {
      bool any = false;
      for (const Point& p : s.points) {
        // A point without a value or without both ends of its interval can be neither derived nor
        // filed.
        if (p.value.kind == TypedValue::kNone || !p.hasStart || !p.hasEnd) continue;
        store.addPoint(m.name, s.seriesKey, m.factor, m.adaptor(p.value), p.startTime, p.endTime);
        any = true;
      }
      // Takes the last point as the newest, which relies on points ordered by time. Across several
      // series the latest end wins.
      if (any && s.points.back().endTime > start) start = s.points.back().endTime;
    }
    if (st.ok()) continue;
    switch (st.code) {
      case kCanceled:
        // Cancellation is the normal end, so the metric stays registered.
        return;
      case kInvalidArgument:
        log::Printf(
            "StackDriver metric {} ({}) failed with InvalidArgument for resource {}, "
            "removing",
            Quote(m.metricType), Quote(m.name), Quote(m.resourceID));
        // Asking again would be refused in the same way, so the poller ends and its metric goes
        // with it.
        store.removeMetric(m.name);
        return;
      case kNotFound:
        log::Printf("StackDriver metric {} ({}) not found for resource {}, removing",
                    Quote(m.metricType), Quote(m.name), Quote(m.resourceID));
        store.removeMetric(m.name);
        return;
      default:
        // Other failures are taken as passing: the loop goes on and tries again at the next tick.
        log::Warnf("StackDriver ListTimeSeries({}, {}..{}) Next() code={} ({}) err={}",
                   Quote(m.metricType), unixSeconds(start_s), unixSeconds(end_s), st.code,
                   Quote(CodeName(st.code)), Quote(st.message));
    }
  }
}

namespace {

// Collects the descriptors for all prefixes of the resource type. One failed prefix fails the
// whole list, and what was read before it is discarded.
Result<std::vector<PlainMetricDescriptor>> getMetricList(const Context& ctx, MetricClient& client,
                                                         const std::string& project,
                                                         MonitoredResourceType type) {
  std::vector<std::string_view> prefixes = metricPrefixes(type);
  if (prefixes.empty())
    return Error(fmt::format("unsupported resourceType {}", static_cast<int>(type)));
  const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  std::vector<PlainMetricDescriptor> out;
  for (std::string_view prefix : prefixes) {
    const std::string filter = fmt::format("metric.type=starts_with({})", Quote(prefix));
    // The same vector is passed for each prefix, so this relies on the client adding to it and not
    // replacing its contents.
    CallStatus st = client.ListMetricDescriptors(project, filter, deadline, ctx.get(), out);
    if (!st.ok()) {
      return Error(fmt::format(
          "ListMetricDescriptors Next() err={} for {}",
          Quote(fmt::format("code = {} desc = {}", CodeName(st.code), st.message)),
          Quote(fmt::format("name:\"projects/{}\" filter:{}", project, Quote(filter)))));
    }
  }
  return out;
}

// Closes `inner` once `outer` is cancelled (or `inner` is closed by someone else).
task::Thread cancelWith(const Context& outer, const Context& inner) {
  // Waiting on both matters: if only `outer` were watched, the thread would go on after Monitor
  // had finished with its parent still open. The contexts are captured by value, which keeps them
  // alive for the thread.
  return task::Go("StackDriverCtx", [outer, inner] {
    task::Recv a(*outer), b(*inner);
    (void)task::Select(a, b);
    inner->Close();
  });
}

}  // namespace

// Sets up the client and the pollers, then blocks in metricSender until the parent is cancelled or
// no poller is left. Only failures during the set-up are returned as errors; a later stop of
// either sort gives OkError.
Error Monitor(const Context& parent, const std::string& credentials_file, uint64_t host,
              ResourceDescriptor rd, telemetry::SampleQueue& out, checkin::State& state,
              const MonitorEnv& env) {
  task::Clock& clock = *env.clock;
  log::Printf("Stackdriver configured to monitor ProjectID={} ResourceID={}", Quote(rd.ProjectID),
              Quote(rd.ResourceID));

  // A context of its own lets Monitor stop its threads without cancelling the parent.
  auto ctx = std::make_shared<task::Done>();
  task::Thread canceller = cancelWith(parent, ctx);
  // Declared after `canceller` and so destroyed before it: on each early return the context is
  // closed first, which wakes the canceller thread and lets it end.
  struct CloseAtExit {
    Context c;
    ~CloseAtExit() { c->Close(); }
  } close_ctx{ctx};

  LookupOptions lookup{.clock = &clock, .cancel = ctx.get()};
  Result<Credentials> creds = credentials_file.empty()
                                  ? FindDefaultCredentials(lookup)
                                  : CredentialsFromFile(credentials_file, lookup);
  if (!creds.ok()) {
    return Error(fmt::format("StackDriver NewMetricClient failed: {}", creds.error().message()));
  }
  // Shared with the pollers, because a detached one may still be using it after Monitor has
  // returned.
  auto client = std::make_shared<MetricClient>(
      env.endpoint.empty() ? MonitoringEndpoint() : env.endpoint, creds->tokens);
  // Covers the early returns. On the normal path the client has been closed by then, so Close must
  // bear a second call.
  struct CloseClient {
    std::shared_ptr<MetricClient> c;
    ~CloseClient() { c->Close(); }
  } close_client{client};

  if (rd.ProjectID.empty()) {
    // User credentials may carry no project, and each query needs one, hence the error below.
    rd.ProjectID = Trim(creds->project_id);
    if (rd.ProjectID.empty()) return Error("StackDriver unknown ProjectID (oauth2 blank)");
    log::Printf("StackDriver ProjectID defaults to {}", Quote(rd.ProjectID));
  }
  if (rd.ResourceID.empty() && rd.ResourceType == MonitoredResourceType::kGCEInstance) {
    // On Compute Engine only this instance's series are ours.
    MetadataClient md;
    if (md.OnGCE(ctx.get())) {
      if (Result<std::string> name = md.Get("instance/name", ctx.get()); name.ok()) {
        rd.ResourceID = *name;
        log::Printf("StackDriver ResourceID defaults to {}", Quote(rd.ResourceID));
      } else {
        // Not fatal: the ID stays empty, and timeSeriesFilter then selects by metric type alone.
        log::Warn("StackDriver cannot read the instance name: ", name.error());
      }
    }
  }

  Result<std::vector<PlainMetricDescriptor>> list =
      getMetricList(ctx, *client, rd.ProjectID, rd.ResourceType);
  if (!list.ok()) return Error(fmt::format("getMetricList failed: {}", list.error().message()));

  auto store = std::make_shared<MetricStore>();
  auto wg = std::make_shared<WaitGroup>();
  std::vector<task::Thread> pollers;
  // A descriptor that cannot be converted is skipped, and the others are still monitored.
  for (const PlainMetricDescriptor& d : *list) {
    const std::string name = convertGCMetricName(d.Type, d.Unit);
    const std::string tail = fmt::format("  VALUETYPE:{}  UNIT:{}  KIND:{}", Quote(d.ValueType),
                                         Quote(d.Unit), Quote(d.MetricKind));
    if (name.empty()) {
      log::Warnf("StackDriver name conversion error for {}{}", Quote(d.Type), tail);
      continue;
    }
    const double factor = getUnitFactor(d.Unit);
    if (factor <= 0) {
      log::Warnf("StackDriver unsupported unit for {}{}", Quote(d.Type), tail);
      continue;
    }
    ValueAdaptor adaptor = getTypeAdaptor(d.ValueType);
    if (adaptor == nullptr) {
      // These two types are expected in the list and are passed over without a warning.
      if (d.ValueType != "STRING" && d.ValueType != "DISTRIBUTION") {
        log::Warnf("StackDriver unsupported value type for {}{}", Quote(d.Type), tail);
      }
      continue;
    }
    // Must come before the poller starts, since addPoint ignores names that are not registered.
    if (!store->registerMetric(name, d.Type, d.Unit, d.ValueType, d.MetricKind)) {
      log::Warnf("StackDriver unsupported {} (->{}){}", Quote(d.Type), Quote(name), tail);
      continue;
    }
    log::Debugf("StackDriver monitoring {} (->{}){}", Quote(d.Type), Quote(name), tail);
    MetricPoll poll{rd.ProjectID, rd.ResourceType, rd.ResourceID, d.Type, name, factor, adaptor};
    // Counted before the thread exists, so that the waiter cannot see zero while pollers are still
    // being started.
    wg->Add(1);
    // What the poller needs is copied or shared, so it can outlive Monitor. The clock is the
    // exception: it is held by reference and must outlive a detached poller.
    pollers.push_back(task::Go("monitorGcMetric", [ctx, client, poll, store, wg, &clock] {
      // Counts down in a destructor, so that every way out of monitorMetric is covered, an
      // exception included.
      struct Done {
        std::shared_ptr<WaitGroup> wg;
        ~Done() { wg->DoneOne(); }
      } done{wg};
      monitorMetric(ctx, *client, poll, *store, clock);
    }));
  }
  // When every poller has ended, for example because the service rejected all the metrics, this
  // closes the context and so ends metricSender. With no pollers at all it does so at once.
  task::Thread waiter = task::Go("StackDriverWait", [wg, ctx] {
    wg->Wait();
    ctx->Close();
  });
  log::Printf("StackDriver: found {} metrics; monitoring {} of them", list->size(), pollers.size());

  metricSender(ctx, *store, host, out, state, clock);

  // Closed before the wait, so that requests still under way can give up within kFinishLimit.
  client->Close();
  if (waitTimeout(*wg, kFinishLimit)) {
    log::Print("StackDriver monitorMetric timeout");
    // The pollers and the waiter own what they use; they end once their request gives up.
    for (task::Thread& t : pollers) t.Detach();
    // The waiter is blocked until the last poller ends, so it has to be let go along with them.
    waiter.Detach();
  } else {
    log::Print("StackDriver monitorMetric finished");
  }
  return OkError();
}

}  // namespace qn::cloud::gcp
