// The host event detectors of the event-detection task: disks close to full, heavy swapping and
// disk stalls. Each looks at every sample from the disk, disk-usage and memory collectors, may add
// derived values to it and puts events for the API on the event queue. All state belongs to the
// one task that runs them; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "afd/fault_detector.h"
#include "agent/detect_events.h"
#include "core/stats/moving_stats.h"
#include "core/task/clock.h"
#include "core/telemetry/timeseries/deriver.h"

namespace qn::agent {

// Raises "Disk Device Almost Full" ("warn") and "Disk Device Full" ("crit") events from
// "os.disk.<device>.percent_free": at once when a device falls below a threshold, then once per
// `delay` while it stays below. A state is forgotten only once `delay` has passed since its last
// report with the device above the threshold again.
class diskFullDetector final : public Detector {
 public:
  diskFullDetector(uint64_t host, double thresholdWarn, double thresholdCrit,
                   std::chrono::nanoseconds delay);
  void detect(telemetry::Sample& sample, EventQueue& events) override;

 private:
  using TimePoint = std::chrono::sys_seconds;
  uint64_t host_;
  std::map<std::string, TimePoint, std::less<>> firstReportedWarn;
  std::map<std::string, TimePoint, std::less<>> lastReportedWarn;
  std::map<std::string, TimePoint, std::less<>> firstReportedCrit;
  std::map<std::string, TimePoint, std::less<>> lastReportedCrit;
  double thresholdWarn;
  double thresholdCrit;
  std::chrono::nanoseconds delay_;
};

// Pages swapped in or out per second, smoothed.
inline constexpr double kSwapRateRaise = 100;  // raises the event
inline constexpr double kSwapRateRearm = 10;   // below this (and above 0) the next may come

// Raises one "High Swap Activity" event per episode of a smoothed swap rate above 100 pages/s;
// the next episode needs the rate to fall into (0, 10) first.
class highSwapRateDetector final : public Detector {
 public:
  void detect(telemetry::Sample& sample, EventQueue& events) override;

 private:
  timeseries::Deriver in, out;
  std::unique_ptr<stats::MovingStats> inEwma = newSwapStats();
  std::unique_ptr<stats::MovingStats> outEwma = newSwapStats();
  bool active = false;

  static std::unique_ptr<stats::MovingStats> newSwapStats();
};

std::unique_ptr<Detector> NewHighSwapRateDetector();

// The metadata of a stall event, sent as JSON: {"device":..., "metrics":[...]}.
struct diskStallMeta {
  std::string Device;
  std::vector<std::string> Metrics;
};
std::string encodeDiskStallMeta(const diskStallMeta& meta);

// Adds "os.disk.<device>.avg_ios_in_progress" (I/Os in flight while the device was busy, or the
// I/Os in flight at the reading, "ios_in_progress", when more) to every sample that has a
// device's tput, total_io_us and weighted_io_us, and feeds the pair (I/Os per second, I/Os in
// progress) to the device's stall model. A new stall goes to the fault tracker in its first
// second; an ended one goes to the API once, with its length and worst severity, and counts in
// "os.disk.<device>.quenlo_faults". A device's first sample only primes its rates. With fault
// detection disabled only the values are added.
class diskStallDetector final : public Detector {
 public:
  diskStallDetector(uint64_t host, bool faultDetectionDisabled,
                    std::shared_ptr<afd::EventQueue> recordedFaults,
                    task::Clock& clock = task::RealClock());
  void detect(telemetry::Sample& sample, EventQueue& events) override;

 private:
  struct Device {
    afd::FaultDetector faultDetector;
    timeseries::Deriver throughputDeriver, ioTimeDeriver, ioTimeWeightedDeriver;
    // The device's value names, made once.
    std::string totalIo, weightedIo, inProgress, inFlight;
  };
  uint64_t host_;
  bool disabled_;
  std::map<std::string, std::unique_ptr<Device>, std::less<>> devices_;
  // The throughput values of the sample in hand and their device names (reused).
  std::vector<std::pair<const telemetry::Specimen*, std::string_view>> matches_;
  std::shared_ptr<afd::EventQueue> recordedFaults;
  task::Clock& clock_;
};

}  // namespace qn::agent
