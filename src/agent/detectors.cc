/*
 * Turns disk, disk-usage and memory samples into API events with three detectors that keep their
 * state between samples. The disk-full detector compares free space with two thresholds and limits
 * repeats by time, and the swap detector smooths counter rates and raises one event per episode.
 * The stall detector derives throughput and concurrency for each device, writes the concurrency
 * back to the sample and feeds both to a fault model. Its running faults go to the tracker queue
 * and its ended ones to the event queue passed to detect.
 */
#include "agent/detectors.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/ewma/ewma.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qn::agent {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr std::string_view kPercentFree = "os.disk.%.percent_free";
constexpr std::string_view kSwappedIn = "os.mem.pages_swapped_in";
constexpr std::string_view kSwappedOut = "os.mem.pages_swapped_out";
constexpr std::string_view kTput = "os.disk.%.tput";

int64_t unixSeconds(std::chrono::sys_seconds t) { return t.time_since_epoch().count(); }

// A device's state for one threshold: when it was first and last reported.
using ReportTimes = std::map<std::string, std::chrono::sys_seconds, std::less<>>;

// Forgets the device's state for one threshold once `delay` has passed since its last report.
void expunge(ReportTimes& first, ReportTimes& last, const std::string& device,
             std::chrono::sys_seconds now, uint32_t t, std::chrono::nanoseconds delay,
             std::string_view kind) {
  auto l = last.find(device);
  // Strictly more than the delay: with one hour and a last report at second 0, a reading at 3600
  // keeps the state and one at 3601 drops it.
  if (l == last.end() || !(now - l->second > delay)) return;
  auto f = first.find(device);
  const int64_t started = f != first.end() ? unixSeconds(f->second) : 0;
  log::Debugf(
      "{} old disk-full {} event for {} (started {}, last reported {}) expunged due to "
      "timeout of {}s",
      t, kind, device, started, unixSeconds(l->second), duration_cast<seconds>(delay).count());
  last.erase(l);
  if (f != first.end()) first.erase(f);
}

}  // namespace

// ---- disk full ----

diskFullDetector::diskFullDetector(uint64_t host, double thresholdWarn, double thresholdCrit,
                                   std::chrono::nanoseconds delay)
    : host_(host), thresholdWarn(thresholdWarn), thresholdCrit(thresholdCrit), delay_(delay) {}

void diskFullDetector::detect(telemetry::Sample& sample, EventQueue& events) {
  // A sample without a timestamp is judged by the current time, since the repeat limit needs a
  // real time to compare.
  const ts::Ts t = sample.Timestamp.value() != 0 ? sample.Timestamp : ts::Now();
  const TimePoint w{seconds(t.value())};
  for (const telemetry::SpecimenMatch& m : sample.GetMatches(kPercentFree)) {
    const std::string& d = m.Substring;
    const double p = m.Match.Value;
    // The critical threshold is tested first and both comparisons are strict. With thresholds 10
    // and 5, 4 is critical, 5 and 7 are warnings, and 10 is neither. A critical reading leaves the
    // warning times untouched.
    const bool crit = p < thresholdCrit;
    if (crit || p < thresholdWarn) {
      ReportTimes& first = crit ? firstReportedCrit : firstReportedWarn;
      ReportTimes& last = crit ? lastReportedCrit : lastReportedWarn;
      auto l = last.find(d);
      if (l != last.end()) {
        // A repeat is due as soon as the full delay has passed since the last report, whether or
        // not the device recovered in between. Until then the reading is dropped without touching
        // the times.
        if (w - l->second < delay_) continue;
        l->second = w;
        if (crit) {
          log::Printf("{} re-issuing critical disk-full event for {} (started {})", t.value(), d,
                      unixSeconds(first[d]));
        } else {
          log::Printf("{} re-issuing disk-full warn event for {} (started {})", t.value(), d,
                      unixSeconds(first[d]));
        }
      } else {
        // The two maps hold the same devices: entries are set together here and erased together in
        // expunge. That is why the re-issue branch can read first[d] without creating an entry. A
        // re-issue moves only the last report, so the logged start remains that of the first one.
        first[d] = w;
        last[d] = w;
        if (crit) {
          log::Printf("{} new critical disk-full event for {} (started {})", t.value(), d,
                      unixSeconds(w));
        } else {
          log::Printf("{} new warn disk-full event for {} (started {})", t.value(), d,
                      unixSeconds(w));
        }
      }
      api::Event e;
      e.Start = t.value();
      e.UUID = uuid::Rand();
      e.Host = host_;
      e.Type = crit ? "Disk Device Full" : "Disk Device Almost Full";
      e.Level = crit ? "crit" : "warn";
      e.Metric = m.Match.Name;
      e.Message = fmt::format("{:.1f} percent space remaining", p);
      // Copied because the event is moved into the queue before the log line needs its UUID.
      const std::string id = e.UUID;
      if (!events.Put(std::move(e))) return;  // the task is ending
      log::Debugln(t.value(), crit ? "critical event" : "warning event", id,
                   "sent to channel for device", d);
    } else {
      // Both states are checked, as a device above the warning threshold is above the critical one
      // too when the thresholds are in the usual order.
      expunge(firstReportedCrit, lastReportedCrit, d, w, t.value(), delay_, "critical");
      expunge(firstReportedWarn, lastReportedWarn, d, w, t.value(), delay_, "warning");
    }
  }
}

// ---- swap rate ----

std::unique_ptr<stats::MovingStats> highSwapRateDetector::newSwapStats() {
  // Asked for no age: both averages are SimpleEWMAs.
  return stats::NewMovingStats([] { return ewma::NewMovingAverage(); });
}

std::unique_ptr<Detector> NewHighSwapRateDetector() {
  return std::make_unique<highSwapRateDetector>();
}

void highSwapRateDetector::detect(telemetry::Sample& sample, EventQueue& events) {
  // Below every rate, so the swapped-out average is taken when it is the only one and above -1.
  // Without either counter r stays -1, which passes neither test below and leaves `active` as it
  // was.
  double r = -1;
  std::string_view metric;
  if (sample.Has(kSwappedIn)) {
    // The counter is cumulative: the deriver turns it into pages per second, and the average
    // smooths that rate.
    inEwma->Add(in.Add(sample.Get(kSwappedIn).Value, sample.Timestamp));
    r = inEwma->Value();
    metric = kSwappedIn;
  }
  if (sample.Has(kSwappedOut)) {
    outEwma->Add(out.Add(sample.Get(kSwappedOut).Value, sample.Timestamp));
    // On a tie the event names the swapped-in metric.
    if (outEwma->Value() > r) {
      r = outEwma->Value();
      metric = kSwappedOut;
    }
  }
  // The gap between the two limits keeps a rate hovering around 100 from raising event after
  // event. Smoothed rates of 150, 50, 150, 5, 150 raise at the first and the last 150 only; a rate
  // of exactly 0 does not re-arm.
  if (r > 0 && r < kSwapRateRearm) active = false;
  if (r > kSwapRateRaise && !active) {
    active = true;
    api::Event e;
    e.Start = ts::Now().value();
    e.UUID = uuid::Rand();
    e.Host = sample.Host;
    e.Type = "High Swap Activity";
    e.Level = "crit";
    e.Metric = std::string(metric);
    e.Message = fmt::format("{:.0f} pages/second", r);
    const uint32_t start = e.Start;
    const std::string id = e.UUID;
    if (!events.Put(std::move(e))) return;
    log::Debugln(start, "event", id, "sent to channel");
  }
}

// ---- disk stall ----

std::string encodeDiskStallMeta(const diskStallMeta& meta) {
  // dump throws on strings that are not valid UTF-8. The stall event is then still sent, only
  // without its metadata.
  try {
    return nlohmann::json{{"device", meta.Device}, {"metrics", meta.Metrics}}.dump();
  } catch (const nlohmann::json::exception& e) {
    log::Warnf("failed to encode fault metadata: {}", e.what());
    return "";
  }
}

diskStallDetector::diskStallDetector(uint64_t host, bool faultDetectionDisabled,
                                     std::shared_ptr<afd::EventQueue> recordedFaults,
                                     task::Clock& clock)
    : host_(host),
      disabled_(faultDetectionDisabled),
      recordedFaults(std::move(recordedFaults)),
      clock_(clock) {}

void diskStallDetector::detect(telemetry::Sample& sample, EventQueue& events) {
  // Entries stay where they are while values are added below: pointers and names hold.
  matches_.clear();
  // The matches are gathered before the loop below writes to the sample, so no map is iterated
  // while it grows. The device names are views into the sample's own names and are valid for this
  // call only.
  for (const auto& [name, specimen] : sample.Points) {
    std::string_view sub;
    if (telemetry::MatchName(kTput, name, &sub)) matches_.emplace_back(&specimen, sub);
  }
  for (const auto& [specimen, d] : matches_) {
    // The map's std::less<> allows a lookup by view, so a known device costs no string.
    auto it = devices_.find(d);
    if (it == devices_.end()) {
      std::string total_io = fmt::format("os.disk.{}.total_io_us", d);
      std::string weighted_io = fmt::format("os.disk.{}.weighted_io_us", d);
      // No state is made for a device until a sample has both I/O times; it is looked at afresh in
      // the next sample.
      if (!sample.Has(total_io) || !sample.Has(weighted_io)) continue;
      auto dev = std::make_unique<Device>();
      (void)dev->faultDetector.Register({"stall:disk"});  // a built-in name: cannot fail
      dev->totalIo = std::move(total_io);
      dev->weightedIo = std::move(weighted_io);
      dev->inProgress = fmt::format("os.disk.{}.avg_ios_in_progress", d);
      dev->inFlight = fmt::format("os.disk.{}.ios_in_progress", d);
      it = devices_.emplace(std::string(d), std::move(dev)).first;
    }
    Device& dev = *it->second;
    // Tested before any deriver is fed, so the three rates of a device span the same interval even
    // after a sample with a missing value.
    if (!sample.Has(dev.totalIo) || !sample.Has(dev.weightedIo)) continue;
    // A device's first sample only primes the derivers: its rates of 0 are no measurement, and
    // the slow disk models would take hours to forget them.
    const bool primed = dev.throughputDeriver.PrevTs.value() != 0;
    const double throughput = dev.throughputDeriver.Add(specimen->Value, sample.Timestamp);
    const double io = dev.ioTimeDeriver.Add(sample.Get(dev.totalIo).Value, sample.Timestamp);
    // Weighted time over busy time is the average number of I/Os in flight: 4e6 µs gained over 1e6
    // µs gives 4. Without busy time the quotient is taken as 0, which avoids dividing by zero.
    const double w =
        dev.ioTimeWeightedDeriver.Add(sample.Get(dev.weightedIo).Value, sample.Timestamp);
    // The weighted time grows only as I/Os complete: a disk that stops answering shows none,
    // and one that slows down shows its queue only once the queued I/Os are done. The I/Os in
    // flight at the reading see the queue at once.
    double concurrency = io > 0 ? w / io : 0;
    if (auto inFlight = sample.Points.find(dev.inFlight); inFlight != sample.Points.end()) {
      concurrency = std::max(concurrency, inFlight->second.Value);
    }
    sample.Put(dev.inProgress, concurrency, telemetry::kTypeGauge);
    // Every device keeps its value; only the stall events are switched off.
    if (disabled_ || !primed) continue;

    const std::string& metric = specimen->Name;
    // Used for both queues. The message is built from Duration and Score, so these must be set on
    // the event before this is called.
    auto fill = [&](api::Event& e) {
      e.Host = host_;
      e.Type = "Disk Device Stall";
      e.Metric = metric;
      e.Level = "warn";
      e.Message = fmt::format("Disk Stall - Device {}, Duration {:f}, Severity {:f}", d, e.Duration,
                              e.Score);
    };
    // Without a tracker queue a running fault is only logged; its end still reaches the API below.
    if (dev.faultDetector.AddObservation({throughput, concurrency, sample.Timestamp})) {
      log::Print("fault in progress");
      if (recordedFaults != nullptr) {
        (void)afd::ForwardFaults(dev.faultDetector.UnrecordedFaults(), *recordedFaults, "tracker",
                                 fill, clock_);
      }
    }
    std::vector<afd::EventPtr> ended = dev.faultDetector.EndedFaults();
    if (ended.empty()) continue;
    // Only the API's event carries metadata, and it names the derived concurrency value, whereas
    // the event's Metric is the throughput.
    const std::string meta = encodeDiskStallMeta({std::string(d), {dev.inProgress}});
    (void)afd::ForwardFaults(
        ended, events, "API",
        [&](api::Event& e) {
          fill(e);
          e.Meta = meta;
        },
        clock_);
    // Counts the faults that ended with this sample, not those still running; a sample without any
    // gets no such value.
    sample.Add(fmt::format("os.disk.{}.quenlo_faults", d), static_cast<double>(ended.size()),
               telemetry::kTypeCount);
  }
}

}  // namespace qn::agent
