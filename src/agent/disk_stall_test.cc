// The disk stall detector over simulated disks (afd/detector/testing/simulated_disk.h) read as the
// disk collector reads /proc/diskstats: hangs and slowdowns are found within two seconds, from the
// first minute on, and a steady, idle or slowly changing disk raises nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "afd/detector/testing/simulated_disk.h"
#include "agent/detectors.h"

namespace qn::agent {
namespace {

using afd::detector::testing::DiskCounters;
using afd::detector::testing::SimulatedDisk;

constexpr uint64_t kHost = 42;
constexpr uint32_t kT0 = 1'700'000'000;
// One second of a scenario: requests arriving per second and the device's speed (1 healthy,
// 0.1 ten times slower, 0 hung).
struct Load {
  double rate;
  double speed = 1;
};

// The disk: 32 channels, 0.1 s per request; at 180 requests per second about 18 in flight.
struct Disk {
  int channels = 32;
  double service = 0.1;
};

// What the detector reported over a run: the second each stall began (as sent to the tracker)
// and the stalls as the API got them when they ended.
struct Found {
  std::vector<uint32_t> starts;
  std::vector<api::Event> ended;
};

// Feeds `seconds` of the simulated disk to a stall detector, one sample a second with the
// disk collector's values. The arrival rate of each second is the scenario's times a random
// factor of mean 1 and coefficient of variation `cv`.
Found Simulate(uint64_t seed, int seconds, double cv, const std::function<Load(int)>& scenario,
               Disk disk = {}) {
  SimulatedDisk sim(seed, disk.channels, disk.service);
  auto tracker = std::make_shared<afd::EventQueue>(5);
  diskStallDetector d(kHost, false, tracker);
  EventQueue api(10);
  Found found;
  for (int i = 0; i < seconds; ++i) {
    const Load load = scenario(i);
    const double rate = load.rate * std::max(0.0, 1 + cv * sim.random().Normal());
    const DiskCounters& c = sim.Second(rate, load.speed);
    telemetry::Sample s;
    s.Host = kHost;
    s.Timestamp = ts::Ts(kT0 + static_cast<uint32_t>(i));
    s.Add("os.disk.sim.tput", c.completed, telemetry::kTypeCounter);
    s.Add("os.disk.sim.total_io_us", c.ioUs, telemetry::kTypeCounter);
    s.Add("os.disk.sim.weighted_io_us", c.weightedUs, telemetry::kTypeCounter);
    s.Add("os.disk.sim.ios_in_progress", c.inFlight, telemetry::kTypeGauge);
    d.detect(s, api);
    while (std::optional<api::Event> e = tracker->TryGet()) found.starts.push_back(e->Start - kT0);
    while (std::optional<api::Event> e = api.TryGet()) found.ended.push_back(std::move(*e));
  }
  return found;
}

std::string Describe(const Found& f) {
  std::string out;
  for (const api::Event& e : f.ended) {
    out += fmt::format("[{} for {} s, severity {:.1f}] ", e.Start - kT0, e.Duration, e.Score);
  }
  return out;
}

// Steady load with one episode of speed `speed` from second `from` for `length` seconds.
std::function<Load(int)> Episode(int from, int length, double speed, double rate = 180) {
  return [=](int i) { return Load{rate, i >= from && i < from + length ? speed : 1}; };
}

// Each scenario: a stall must begin within two seconds of each listed second, and at no other
// time.
TEST(DiskStallSimulationTest, StallsAreFoundWithinTwoSecondsAndNothingElse) {
  struct Case {
    std::string name;
    int seconds;
    double cv;
    std::function<Load(int)> scenario;
    std::vector<uint32_t> stalls;
  };
  const std::vector<Case> cases = {
      {"a 10 s hang a minute after the start", 120, 0.1, Episode(60, 10, 0), {60}},
      {"a 3 s hang after 20 minutes on a noisy disk", 1230, 0.2, Episode(1200, 3, 0), {1200}},
      {"a 15 s hang on a calm disk", 180, 0.05, Episode(120, 15, 0), {120}},
      {"a 10x slowdown for a minute", 200, 0.1, Episode(90, 60, 0.1), {90}},
      {"a 10x slowdown on a noisy disk", 300, 0.2, Episode(200, 60, 0.1), {200}},
      // Two requests a second, and for 20 s of every 10 minutes 2000, more than the disk can
      // take: too few in flight on average for the models to report anything.
      {"an idle disk with bursts of work",
       1800,
       0.3,
       [](int i) { return Load{i % 600 < 20 ? 2000.0 : 2.0}; },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Found f = Simulate(7, c.seconds, c.cv, c.scenario);
    ASSERT_EQ(f.starts.size(), c.stalls.size()) << Describe(f);
    for (size_t i = 0; i < c.stalls.size(); ++i) {
      EXPECT_GE(f.starts[i], c.stalls[i]) << Describe(f);
      EXPECT_LE(f.starts[i], c.stalls[i] + 2) << Describe(f);
    }
  }
}

// A steady disk at every noise level from 5 % to 30 %: no stall, the first minutes included.
TEST(DiskStallSimulationTest, NoStallOnASteadyDiskOverTwentyNoiseSeeds) {
  for (int seed = 0; seed < 20; ++seed) {
    const double cv = 0.05 + 0.25 * seed / 19;
    SCOPED_TRACE(fmt::format("seed {} cv {:.3f}", seed, cv));
    // 60 requests a second at 0.3 s each: about 18 in flight.
    const Found f = Simulate(100 + seed, 900, cv, [](int) { return Load{60}; }, {32, 0.3});
    EXPECT_TRUE(f.starts.empty()) << Describe(f);
  }
}

}  // namespace
}  // namespace qn::agent
