/*
 * Feeds hand-made samples to each detector and checks the events it queues and the values it adds.
 * Sample times are set by the tests, so hours of disk-full delays and swap episodes pass without
 * waiting. The stall tests turn a recorded series of rates back into cumulative counters, because
 * the detector derives rates itself, and follow one stall to the tracker and then to the API. The
 * queues are small, so tests that may raise many events drain them after each sample; a full queue
 * would block the detector.
 */
#include "agent/detectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qn::agent {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;

constexpr uint64_t kHost = 42;

// Takes what is there without waiting, so an empty queue gives an empty vector, which is how the
// tests see that no event was raised.
std::vector<api::Event> drain(EventQueue& q) {
  std::vector<api::Event> out;
  while (std::optional<api::Event> e = q.TryGet()) out.push_back(std::move(*e));
  return out;
}

Sample diskUsage(uint32_t second, double percentFree, std::string_view device = "dev_sdb1") {
  Sample s;
  s.Host = kHost;
  s.Timestamp = ts::Ts(second);
  s.Add(fmt::format("os.disk.{}.percent_free", device), percentFree, telemetry::kTypeGauge);
  s.Add("os.disk.bytes_free", 1, telemetry::kTypeGauge);  // host-wide sums never match
  return s;
}

// Each step: seconds after the start, percent free, and the events it must raise
// ("" none, else the level).
struct DiskFullStep {
  uint32_t at;
  double percentFree;
  std::string level;
};

TEST(DiskFullDetectorTest, ReportsOncePerDelayWhileBelowAThreshold) {
  struct Case {
    std::string name;
    std::vector<DiskFullStep> steps;
  };
  // The delay is 3600 s. In the first case second 3660 is due again, 3660 s after the report at 0,
  // while 3661 comes 1 s after the re-issue and is silent. In the fourth, second 20 is held back
  // by the warning from second 0 and second 30 by the critical report from second 10, each by its
  // own state.
  const std::vector<Case> cases = {
      {"critical, then silent within the hour, then re-issued",
       {{0, 4.0, "crit"}, {60, 4.0, ""}, {61 * 60, 4.0, "crit"}, {61 * 60 + 1, 3.0, ""}}},
      {"a warning dip within the delay after recovering is not new",
       {{0, 7, "warn"}, {60, 12, ""}, {30 * 60, 7, ""}}},
      {"recovery older than the delay forgets the state",
       {{0, 7, "warn"}, {2 * 3600, 12, ""}, {2 * 3600 + 1, 7, "warn"}}},
      {"critical and warning states are apart",
       {{0, 7, "warn"}, {10, 4, "crit"}, {20, 7, ""}, {30, 4, ""}}},
      {"at the thresholds is above them", {{0, 10, ""}, {1, 5, "warn"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, as report times left by one case would silence the next.
    diskFullDetector d(kHost, 10, 5, 1h);
    EventQueue q(10);
    const uint32_t t0 = 1'700'000'000;
    for (const DiskFullStep& step : c.steps) {
      SCOPED_TRACE(step.at);
      Sample s = diskUsage(t0 + step.at, step.percentFree);
      d.detect(s, q);
      std::vector<api::Event> got = drain(q);
      if (step.level.empty()) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      const api::Event& e = got[0];
      EXPECT_EQ(e.Level, step.level);
      EXPECT_EQ(e.Type, step.level == "crit" ? "Disk Device Full" : "Disk Device Almost Full");
      EXPECT_EQ(e.Start, t0 + step.at);
      EXPECT_EQ(e.Host, kHost);
      EXPECT_EQ(e.Metric, "os.disk.dev_sdb1.percent_free");
      EXPECT_EQ(e.Message, fmt::format("{:.1f} percent space remaining", step.percentFree));
      // The UUID is random, so only its length can be checked.
      EXPECT_EQ(e.UUID.size(), 32u);
    }
  }
}

TEST(DiskFullDetectorTest, DevicesAreTrackedApart) {
  diskFullDetector d(kHost, 10, 5, 1h);
  EventQueue q(10);
  // One sample holds both devices: "a" at 4.0 is critical and "b" at 8.25 a warning, and neither
  // report holds back the other.
  Sample s = diskUsage(1000, 4.0, "a");
  s.Add("os.disk.b.percent_free", 8.25, telemetry::kTypeGauge);
  d.detect(s, q);
  std::vector<api::Event> got = drain(q);
  ASSERT_EQ(got.size(), 2u);
  // Keyed by metric so that the test does not depend on the order in which devices are matched.
  std::map<std::string, std::string> byMetric;
  for (const api::Event& e : got) byMetric[e.Metric] = e.Message;
  EXPECT_EQ(byMetric["os.disk.a.percent_free"], "4.0 percent space remaining");
  // 8.25 is exact in binary, and fmt rounds such a tie to the even digit: 8.2, not 8.3.
  EXPECT_EQ(byMetric["os.disk.b.percent_free"], "8.2 percent space remaining");
}

// A sample of the memory collector with cumulative swap counters.
Sample swapSample(uint32_t second, std::optional<double> in, std::optional<double> out) {
  // A counter passed as nullopt is left out of the sample altogether, which the detector treats
  // differently from a counter that stands still.
  Sample s;
  s.Host = 7;
  s.Timestamp = ts::Ts(second);
  if (in) s.Add("os.mem.pages_swapped_in", *in, telemetry::kTypeCounter);
  if (out) s.Add("os.mem.pages_swapped_out", *out, telemetry::kTypeCounter);
  return s;
}

TEST(HighSwapRateDetectorTest, OneEventPerEpisode) {
  std::unique_ptr<Detector> d = NewHighSwapRateDetector();
  EventQueue q(10);
  uint32_t t = 1'700'000'000;
  double counter = 1000;
  std::vector<api::Event> events;
  // Runs `seconds` samples at `rate` pages/s (swapped out) and collects the events.
  auto run = [&](int seconds, double rate) {
    for (int i = 0; i < seconds; ++i) {
      // The samples are one second apart, so growing the counter by `rate` makes the derived rate
      // equal to it. The swapped-in counter stays at 0 and never leads.
      counter += rate;
      Sample s = swapSample(++t, 0, counter);
      d->detect(s, q);
      for (api::Event& e : drain(q)) events.push_back(std::move(e));
    }
  };
  run(20, 0);
  EXPECT_TRUE(events.empty());
  run(30, 150);
  ASSERT_EQ(events.size(), 1u) << "rising to 150 raises one event, staying there nothing";
  EXPECT_EQ(events[0].Type, "High Swap Activity");
  EXPECT_EQ(events[0].Level, "crit");
  EXPECT_EQ(events[0].Metric, "os.mem.pages_swapped_out");
  // The message holds the average at the moment it passed 100. It reads 150 straight after a run
  // of zeros, so the zeros did not drag the average down.
  EXPECT_EQ(events[0].Message, "150 pages/second");
  EXPECT_EQ(events[0].Host, 7u);
  // The event's start comes from the wall clock, not from the sample's made-up time, hence the
  // tolerance of 5 seconds.
  EXPECT_NEAR(events[0].Start, ts::Now().value(), 5);

  // Samples without swap values change nothing.
  for (int i = 0; i < 100; ++i) {
    Sample s = swapSample(++t, std::nullopt, std::nullopt);
    // The episode stays active through these samples: with neither counter present the detector
    // compares a rate of -1, which neither re-arms nor raises.
    d->detect(s, q);
  }
  EXPECT_TRUE(drain(q).empty());

  run(40, 5);  // still above 10 smoothed: not re-armed yet
  run(5, 150);
  EXPECT_EQ(events.size(), 1u);
  // A long stretch at 5 pages/s brings the average below 10 and ends the episode, so the climb
  // towards 150 that follows passes 100 as a new one.
  run(100, 5);  // falls into (0, 10)
  run(60, 150);
  ASSERT_EQ(events.size(), 2u);
}

TEST(HighSwapRateDetectorTest, TheHigherOfInAndOutNamesTheEvent) {
  std::unique_ptr<Detector> d = NewHighSwapRateDetector();
  EventQueue q(10);
  // The first sample primes the rates. One second later they are 400 in and 120 out, and as 120 is
  // not above 400 the event keeps the swapped-in metric.
  Sample s0 = swapSample(100, 0, 0), s1 = swapSample(101, 400, 120);
  d->detect(s0, q);
  d->detect(s1, q);
  std::vector<api::Event> got = drain(q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Metric, "os.mem.pages_swapped_in");
  EXPECT_EQ(got[0].Message, "400 pages/second");
}

// The recorded disk of the fault-model tests (I/Os per second and I/Os in flight per second)
// turned back into the disk collector's cumulative counters.
struct DiskCounters {
  // Running totals since the start of a test; the stall tests add one second's worth before each
  // sample.
  double tput = 0, totalIo = 0, weightedIo = 0;
};

// Needs QN_SOURCE_DIR to be set to the source tree. Returns one pair per second, in the order of
// the file; a file that cannot be opened gives an empty series.
std::vector<std::pair<double, double>> recordedSeries() {
  std::ifstream in(std::string(std::getenv("QN_SOURCE_DIR")) +
                   "/src/afd/detector/testdata/disk_stall_series.txt");
  std::vector<std::pair<double, double>> out;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with # take no second, so indexes into the result count data
    // lines only.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    double t = 0, c = 0;
    f >> t >> c;
    out.emplace_back(t, c);
  }
  return out;
}

Sample diskSample(uint32_t second, const std::string& device, const DiskCounters& c) {
  Sample s;
  s.Host = kHost;
  s.Timestamp = ts::Ts(second);
  s.Add(fmt::format("os.disk.{}.tput", device), c.tput, telemetry::kTypeCounter);
  s.Add(fmt::format("os.disk.{}.total_io_us", device), c.totalIo, telemetry::kTypeCounter);
  s.Add(fmt::format("os.disk.{}.weighted_io_us", device), c.weightedIo, telemetry::kTypeCounter);
  return s;
}

TEST(DiskStallDetectorTest, RecordedStallGoesToTheTrackerAtOnceAndToTheApiAtItsEnd) {
  const std::vector<std::pair<double, double>> series = recordedSeries();
  // Stops the test when the file was not found or is too short to hold the stall, which is
  // expected shortly after second 2400.
  ASSERT_GT(series.size(), 2420u);
  auto tracker = std::make_shared<afd::EventQueue>(5);
  diskStallDetector d(kHost, false, tracker);
  EventQueue api(10);
  DiskCounters c;
  const uint32_t t0 = 1'700'000'000;
  std::vector<api::Event> toTracker, toApi;
  std::vector<uint32_t> faultSeconds;
  for (size_t i = 0; i < series.size(); ++i) {
    // One busy second: 1e6 µs of I/O time, weighted by the I/Os in flight.
    c.tput += series[i].first;
    c.totalIo += 1e6;
    // The detector divides the two gains, so x I/Os in flight come back as x * 1e6 / 1e6 = x.
    c.weightedIo += series[i].second * 1e6;
    Sample s = diskSample(t0 + static_cast<uint32_t>(i), "sda", c);
    d.detect(s, api);
    // The first sample has no earlier one to derive from, so its concurrency is 0 and not the
    // recorded value.
    if (i > 0) {
      EXPECT_NEAR(s.Get("os.disk.sda.avg_ios_in_progress").Value, series[i].second, 1e-9);
    }
    if (s.Has("os.disk.sda.quenlo_faults")) {
      EXPECT_EQ(s.Get("os.disk.sda.quenlo_faults").Type, telemetry::kTypeCount);
      faultSeconds.push_back(static_cast<uint32_t>(i));
    }
    for (api::Event& e : drain(*tracker)) toTracker.push_back(std::move(e));
    for (api::Event& e : drain(api)) toApi.push_back(std::move(e));
  }
  ASSERT_EQ(toTracker.size(), 1u);
  ASSERT_EQ(toApi.size(), 1u);
  ASSERT_EQ(faultSeconds.size(), 1u);
  const api::Event& first = toTracker[0];
  const api::Event& ended = toApi[0];
  EXPECT_GE(first.Start, t0 + 2400);
  EXPECT_LE(first.Start, t0 + 2406);
  // The same fault is reported twice, first while running and then when over; the shared UUID ties
  // the two events together.
  EXPECT_EQ(first.UUID, ended.UUID);
  // The tracker hears of the stall in its first second, so the length is still 1, whatever it
  // grows to later.
  EXPECT_EQ(first.Duration, 1);
  EXPECT_EQ(first.Type, "Disk Device Stall");
  EXPECT_EQ(first.Category, "stall:disk");
  EXPECT_EQ(first.Level, "warn");
  EXPECT_EQ(first.Host, kHost);
  EXPECT_EQ(first.Metric, "os.disk.sda.tput");
  EXPECT_EQ(first.Message,
            fmt::format("Disk Stall - Device sda, Duration 1.000000, Severity {:f}", first.Score));
  EXPECT_TRUE(first.Meta.empty());
  EXPECT_GE(ended.Duration, 1);
  // The ended event carries the worst severity, which cannot be below that of the first second.
  EXPECT_GE(ended.Score, first.Score);
  EXPECT_EQ(ended.Message, fmt::format("Disk Stall - Device sda, Duration {:f}, Severity {:f}",
                                       ended.Duration, ended.Score));
  EXPECT_EQ(nlohmann::json::parse(ended.Meta),
            (nlohmann::json{{"device", "sda"}, {"metrics", {"os.disk.sda.avg_ios_in_progress"}}}));
  // The end shows in the sample right after the stall's last second: one that starts at 2402 and
  // lasts 5 s covers 2402 to 2406 and is counted at 2407.
  EXPECT_EQ(faultSeconds[0], first.Start - t0 + static_cast<uint32_t>(ended.Duration));
}

TEST(DiskStallDetectorTest, ConcurrencyValuesAndMissingInputs) {
  // The concurrency values must be the same with stall detection on and off, so both runs share
  // one set of expectations.
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    auto tracker = std::make_shared<afd::EventQueue>(5);
    diskStallDetector d(kHost, disabled, tracker);
    EventQueue api(10);
    // sda busy with 4 in flight; sdb's weighted time grows while its total does not; sdc has
    // no weighted time at all; sdd averages 2 in flight while its queue holds 9 at the reading;
    // sde is hung: busy all the time, nothing completes, 8 in flight.
    for (uint32_t i = 0; i < 3; ++i) {
      Sample s = diskSample(100 + i, "sda", {100.0 * i, 1e6 * i, 4e6 * i});
      s.Add("os.disk.sdb.tput", 10.0 * i, telemetry::kTypeCounter);
      s.Add("os.disk.sdb.total_io_us", 5e5, telemetry::kTypeCounter);
      s.Add("os.disk.sdb.weighted_io_us", 7e5 * i, telemetry::kTypeCounter);
      s.Add("os.disk.sdc.tput", 10.0 * i, telemetry::kTypeCounter);
      s.Add("os.disk.sdc.total_io_us", 5e5 * i, telemetry::kTypeCounter);
      s.Add("os.disk.tput", 1, telemetry::kTypeCounter);  // the host-wide sum is no device
      for (const Sample& more : {diskSample(100 + i, "sdd", {100.0 * i, 1e6 * i, 2e6 * i}),
                                 diskSample(100 + i, "sde", {5, 1e6 * i, 3e6})}) {
        // Merges the extra devices into the one sample, as a single reading of the host would hold
        // them.
        for (const auto& [name, value] : more.Points) s.Add(value);
      }
      s.Add("os.disk.sda.ios_in_progress", 3, telemetry::kTypeGauge);
      s.Add("os.disk.sdd.ios_in_progress", 9, telemetry::kTypeGauge);
      s.Add("os.disk.sde.ios_in_progress", 8, telemetry::kTypeGauge);
      d.detect(s, api);
      ASSERT_TRUE(s.Has("os.disk.sda.avg_ios_in_progress"));
      ASSERT_TRUE(s.Has("os.disk.sdb.avg_ios_in_progress"));
      // The first sample has no rates, so the reading of 3 stands. From the second on the average
      // is 4e6 / 1e6 = 4, which is more than 3.
      EXPECT_EQ(s.Get("os.disk.sda.avg_ios_in_progress").Value, i == 0 ? 3 : 4);
      EXPECT_EQ(s.Get("os.disk.sda.avg_ios_in_progress").Type, telemetry::kTypeGauge);
      // The total time of sdb stands still, so there is no busy time to divide by and the value is
      // 0 despite the growing weighted time.
      EXPECT_EQ(s.Get("os.disk.sdb.avg_ios_in_progress").Value, 0);
      EXPECT_FALSE(s.Has("os.disk.sdc.avg_ios_in_progress"));
      // The queue at the reading counts when it holds more than the average.
      EXPECT_EQ(s.Get("os.disk.sdd.avg_ios_in_progress").Value, 9);
      // The weighted time of sde does not grow, so its average is 0 / 1e6 = 0 and only the reading
      // of 8 shows the hang.
      EXPECT_EQ(s.Get("os.disk.sde.avg_ios_in_progress").Value, 8);
      EXPECT_FALSE(s.Has("os.disk..avg_ios_in_progress"));
    }
  }
}

TEST(DiskStallDetectorTest, DisabledDetectionRaisesNoStall) {
  // The same series raises exactly one stall when detection is on, so the silence here is due to
  // the switch alone.
  const std::vector<std::pair<double, double>> series = recordedSeries();
  auto tracker = std::make_shared<afd::EventQueue>(5);
  diskStallDetector d(kHost, true, tracker);
  EventQueue api(10);
  DiskCounters c;
  for (size_t i = 0; i < series.size(); ++i) {
    c.tput += series[i].first;
    c.totalIo += 1e6;
    c.weightedIo += series[i].second * 1e6;
    Sample s = diskSample(1000 + static_cast<uint32_t>(i), "sda", c);
    d.detect(s, api);
    EXPECT_FALSE(s.Has("os.disk.sda.quenlo_faults"));
  }
  // Neither queue is drained during the run, so a size of 0 covers the whole series.
  EXPECT_EQ(tracker->Size(), 0u);
  EXPECT_EQ(api.Size(), 0u);
}

}  // namespace
}  // namespace qn::agent
