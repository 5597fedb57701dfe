/*
 * Polls CloudWatch for the CPU credit metrics of the instance it runs on and feeds them into the
 * sample queue. MonitorEC2 first needs the identity, then credentials, then a metric list that
 * names a target, and it returns at the first of these that fails. After that the ticks drive it:
 * a tick at or past the planned time polls, and the ticks between repeat the last values.
 * nextPollTime plans the polls, newestDatapoint picks from each answer and CwToQNMetricName names
 * the results.
 */
#include "cloud/aws/monitor.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "cloud/aws/identity.h"
#include "log/log.h"

namespace qn::aws {
namespace {

constexpr std::string_view kNamespace = "AWS/EC2";
// A tick 400 ms before the planned moment polls; one 600 ms before it still repeats the old
// values.
constexpr std::chrono::milliseconds kTickSlack{500};
constexpr std::string_view kTargets[] = {"CPUCreditBalance", "CPUCreditUsage"};

// These tests cover ASCII only and do not depend on the locale, so bytes of other alphabets count
// as separators in metric names.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Spaces around the removed text stay; the caller trims the ends afterwards.
void eraseFirst(std::string& s, std::string_view what) {
  if (size_t at = s.find(what); at != std::string::npos) s.erase(at, what.size());
}

bool isTarget(std::string_view name) {
  return std::find(std::begin(kTargets), std::end(kTargets), name) != std::end(kTargets);
}

}  // namespace

// Works through each part character by character, with cls holding the class of the one before. An
// underscore goes before a capital that follows a lower-case letter, or that ends a run of
// capitals and starts a word. In "CPUCreditBalance" the second C is followed by 'r', so the result
// is "cpu_credit_balance".
std::string CwToQNMetricName(std::string_view prefix, std::string_view ns, std::string_view name) {
  std::string out(prefix);
  std::vector<std::string_view> parts;
  if (!ns.empty()) parts.push_back(ns);
  parts.push_back(name);
  enum class Class { kNone, kUpper, kLower, kDigit };
  for (std::string_view part : parts) {
    if (!out.empty()) out += '.';
    const size_t start = out.size();
    Class cls = Class::kNone;
    bool split = true;
    const size_t n = part.size();
    for (size_t i = 0; i < n; ++i) {
      const char c = part[i];
      if (isLower(c)) {
        out += c;
        cls = Class::kLower;
      } else if (isDigit(c)) {
        out += c;
        cls = Class::kDigit;
      } else if (!isUpper(c)) {
        // A run of other characters gives a single underscore, and none at the start of a part:
        // "AWS/EC2" becomes "aws_ec2".
        if (cls != Class::kNone) out += '_';
        cls = Class::kNone;
      } else {
        if (split) {
          // A single 's' at the very end is taken as a plural, not as the start of a word, so
          // "IOs" gives "ios" and not "i_os".
          const bool next_lower =
              i + 1 < n && isLower(part[i + 1]) && !(i + 1 == n - 1 && part[i + 1] == 's');
          if (cls == Class::kLower || (cls == Class::kUpper && next_lower)) {
            out += '_';
            // Splitting stops for the rest of this suffix: "VolumeReadIOsPS" ends in "read_iosps",
            // where the general rule would give "read_i_os_ps".
            if (n - i == 5 && part.substr(i) == "IOsPS") split = false;
          }
        }
        out += static_cast<char>(c - 'A' + 'a');
        cls = Class::kUpper;
      }
    }
    // Drops the underscore left by a trailing separator, as in "EBSIOBalance%". The size test
    // keeps back() from being called on an empty string.
    if (out.size() > start && out.back() == '_') out.pop_back();
  }
  return out;
}

// For 12:00:30 the minute rounds up to 12:01:00 and the poll falls between 12:01:20 and 12:01:59.
// Only the low 32 bits of the host take part in the choice.
ts::Ts nextPollTime(ts::Ts s, uint64_t host) {
  return s.Ceil(60).Add(ts::Ts(20)).RandomlyWithinNext(40, {static_cast<uint32_t>(host)});
}

const Datapoint* newestDatapoint(const std::vector<Datapoint>& points) {
  const Datapoint* best = nullptr;
  auto when = [](const Datapoint& d) {
    return d.Timestamp.value_or(std::chrono::system_clock::time_point::min());
  };
  for (const Datapoint& d : points) {
    // The strict comparison keeps the first of several equal timestamps. The result points into
    // the caller's vector and is valid only as long as that is.
    if (best == nullptr || when(d) > when(*best)) best = &d;
  }
  return best;
}

void MonitorEC2(telemetry::SampleQueue& out, std::shared_ptr<host::HostInfoQueue> hostInfo,
                uint64_t host, polytick::TickQueue& ticks, checkin::State& state) {
  MonitorEC2(out, std::move(hostInfo), host, ticks, state, ClientConfig::FromEnvironment());
}

void MonitorEC2(telemetry::SampleQueue& out, std::shared_ptr<host::HostInfoQueue> hostInfo,
                uint64_t host, polytick::TickQueue& ticks, checkin::State& state,
                const ClientConfig& base, task::Clock& clock) {
  // Closes the queue on each way out, including the early returns. On the normal path Close is
  // called a second time here, so it must tolerate that.
  struct CloseOnExit {
    host::HostInfoQueue* q;
    ~CloseOnExit() {
      if (q != nullptr) q->Close();
    }
  } close_info{hostInfo.get()};

  EnvDiagnostics diag = ExamineEnvVars(base.env);
  ClientConfig config = base;
  if (!diag.forcedSharedCredentialsFile.empty()) {
    // Later clients of other tasks find it too.
    SetSharedCredentialsFileOverride(diag.forcedSharedCredentialsFile);
    // A file that the caller configured wins over the forced one.
    if (config.sharedCredentialsFile.empty()) {
      config.sharedCredentialsFile = diag.forcedSharedCredentialsFile;
    }
  }

  IdentityResult id = GetInstanceIdentity(config);
  if (!id.error.ok()) {
    log::Printf("EC2 GetInstanceIdentity failed: {}\nEnv diagnostics: {}", id.error.message(),
                diag.text);
    return;
  }
  if (hostInfo) {
    (void)hostInfo->TryPut(host::AWSHostInfo{.AccountID = trimmed(id.doc.AccountID),
                                             .Region = trimmed(id.doc.Region),
                                             .InstanceType = trimmed(id.doc.InstanceType)});
    // Closed now because the loop below may run for as long as the agent does.
    hostInfo->Close();
  }

  // Must be set before the client is built from this configuration.
  config.region = id.doc.Region;
  Client cw(config, kCloudWatch);
  if (auto creds = cw.credentials().Retrieve(); !creds.ok()) {
    std::string text = creds.error().message();
    eraseFirst(text, "For verbose messaging see aws.Config.CredentialsChainVerboseErrors");
    eraseFirst(text, "Deprecated.");
    log::Printf("EC2 error trying to open session: {}\nEnv diagnostics: {}", trimmed(text),
                diag.text);
    state.Warn("");
    return;
  }

  const std::vector<Dimension> dims{{"InstanceId", id.doc.InstanceID}};
  auto metrics = ListMetrics(cw, std::string(kNamespace), dims);
  // An empty list ends the monitor just as an error does, and is logged as "<nil>".
  if (!metrics.ok() || metrics->empty()) {
    log::Println("EC2 error trying to list metrics:",
                 metrics.ok() ? std::string("<nil>") : metrics.error().message());
    state.Warn("");
    return;
  }
  std::string listing;
  bool any_target = false;
  for (const Metric& m : *metrics) {
    listing += ' ';
    if (isTarget(m.MetricName)) {
      any_target = true;
      listing += "<" + m.MetricName + ">";
    } else {
      listing += m.MetricName;
    }
  }
  if (!any_target) {
    log::Print("EC2 target metrics not found, exiting. Available metrics:" + listing);
    return;
  }
  log::Print("EC2 metrics:" + listing);

  GetMetricStatisticsInput req{.Namespace = std::string(kNamespace),
                               .Dimensions = dims,
                               .Period = 60,
                               .Statistics = {"SampleCount", "Sum", "Minimum", "Maximum"}};
  std::optional<task::MonoTime> next_poll;  // none before the first poll
  telemetry::PointMap last;
  while (auto tick = ticks.Get()) {
    const auto t = *tick;
    const ts::Ts s(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
    // A tick a little before the planned moment is on time: ticks fall on whole seconds of a
    // wall clock that may drift from the monotonic one.
    if (next_poll && clock.Monotonic() + kTickSlack < *next_poll) {
      // Empty after a poll that brought no values: nothing is then sent until a later poll
      // succeeds.
      if (!last.empty()) {
        // Each sample gets its own copy: a later stage may write to it while the next is read.
        if (!out.Put(telemetry::Sample{host, s, last})) return;
      }
      continue;
    }
    // Planned from the tick before the requests start, so that slow answers do not shift the
    // schedule.
    const task::MonoTime next = task::MonotonicAt(
        clock, task::WallTime(std::chrono::seconds(nextPollTime(s, host).value())));
    telemetry::PointMap values;
    bool ok = true;
    for (std::string_view target : kTargets) {
      req.MetricName = std::string(target);
      // Ten minutes at a period of 60 s allow for datapoints that are published late; only the
      // newest is used.
      req.StartTime = t - std::chrono::minutes(10);
      req.EndTime = t;
      auto points = GetMetricStatistics(cw, req);
      if (!points.ok() || points->empty()) {
        log::Println("EC2 error trying to fetch metrics:",
                     points.ok() ? std::string("<nil>") : points.error().message());
        // next_poll is still empty during the first poll, where any failure ends the monitor.
        // Later failures only mark the round as not ok.
        if (!next_poll) return;
        ok = false;
        continue;
      }
      const Datapoint& d = *newestDatapoint(*points);
      const std::string base_name = CwToQNMetricName("aws", kNamespace, target);
      auto add = [&](const char* suffix, std::optional<double> v) {
        std::string name = base_name + suffix;
        // A statistic that the answer lacks is recorded as 0.
        values[name] = telemetry::Specimen{name, v.value_or(0), telemetry::kTypeGauge};
      };
      add(".count", d.SampleCount);
      add(".sum", d.Sum);
      add(".min", d.Minimum);
      add(".max", d.Maximum);
    }
    // One target is enough to send a sample. It replaces the last values without merging, so a
    // metric that failed disappears until a later poll fetches it.
    if (!values.empty()) {
      state.CondOk(ok);
      // The copy must come before the move in the next line.
      last = values;
      if (!out.Put(telemetry::Sample{host, s, std::move(values)})) return;
    } else {
      last.clear();
      state.Error("");
    }
    next_poll = next;
  }
}

}  // namespace qn::aws
