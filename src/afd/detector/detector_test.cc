#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "afd/detector/pile_up.h"
#include "afd/detector/stall.h"
#include "afd/detector/testing/simulated_disk.h"
#include "afd/model/ewma.h"

namespace qn::afd::detector {
namespace {

struct Pair {
  double t, c;
};

// The recorded series: a steady disk for 2400 seconds, a six-second stall, then recovery.
std::vector<Pair> RecordedSeries() {
  std::string path = std::string(std::getenv("QN_SOURCE_DIR")) +
                     "/src/afd/detector/testdata/disk_stall_series.txt";
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<Pair> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Pair p{};
    fields >> p.t >> p.c;
    out.push_back(p);
  }
  return out;
}

constexpr size_t kStallStart = 2400;
constexpr size_t kStallEnd = 2406;

TEST(StallTest, ModelBanks) {
  struct Case {
    const char* name;
    stall::Config config;
    size_t models;
    double last_alpha, last_mult;
  };
  for (const Case& c : {Case{"default", stall::kDefaultConfig, 25, 0.01 * 1.25 * 1.25 * 1.25 * 1.25,
                             2.1 * 1.25 * 1.25 * 1.25 * 1.25},
                        Case{"disk", stall::kDiskConfig, 40,
                             0.0002 * 1.25 * 1.25 * 1.25 * 1.25 * 1.25 * 1.25 * 1.25,
                             3.0 * 1.25 * 1.25 * 1.25 * 1.25}}) {
    SCOPED_TRACE(c.name);
    model::Optimizer o = stall::newOptimizer(c.config);
    ASSERT_EQ(o.models().size(), c.models);
    double prev_alpha = 0;
    for (size_t i = 0; i < o.models().size(); ++i) {
      auto* m = dynamic_cast<const model::ewma::Model*>(o.models()[i].get());
      ASSERT_NE(m, nullptr);
      EXPECT_GE(m->alpha(), prev_alpha) << "alpha ascending";
      if (i % 5 == 0) {
        EXPECT_DOUBLE_EQ(m->multiplier(), c.config.MultFactorMin) << "multiplier restarts";
      }
      prev_alpha = m->alpha();
    }
    auto* last = dynamic_cast<const model::ewma::Model*>(o.models().back().get());
    EXPECT_DOUBLE_EQ(last->alpha(), c.last_alpha);
    EXPECT_DOUBLE_EQ(last->multiplier(), c.last_mult);
  }
}

// Both configurations find the stall of the recorded disk at its start and nothing else.
TEST(StallTest, RecordedStallIsFoundAndNothingElse) {
  const std::vector<Pair> series = RecordedSeries();
  ASSERT_GT(series.size(), kStallEnd + 20);
  for (const stall::Config& config : {stall::kDefaultConfig, stall::kDiskConfig}) {
    SCOPED_TRACE(config.MinCoverage);
    stall::Detector d(config);
    std::set<size_t> faulty;
    for (size_t i = 0; i < series.size(); ++i) {
      std::optional<Fault> f = d.Update(series[i].t, series[i].c);
      if (!f) continue;
      faulty.insert(i);
      EXPECT_EQ(f->Detector, "stall");
      EXPECT_GE(f->Severity, config.MinSeverityThreshold);
      EXPECT_TRUE(std::isfinite(f->Severity));
      if (i == kStallStart) {
        // "{t: <t> <interval>, c: <c> <interval>} ms{t: [<model>], c: [<model>]"
        EXPECT_EQ(f->Diagnostics.rfind("{t: " + model::FormatFixed(series[i].t, 6) + " (", 0), 0u)
            << f->Diagnostics;
        EXPECT_NE(f->Diagnostics.find(", c: " + model::FormatFixed(series[i].c, 6) + " ("),
                  std::string::npos)
            << f->Diagnostics;
        EXPECT_NE(f->Diagnostics.find("} ms{t: [(a="), std::string::npos) << f->Diagnostics;
        EXPECT_NE(f->Diagnostics.find("], c: [(a="), std::string::npos) << f->Diagnostics;
      }
    }
    // The stall is found from its first second until its outliers have widened the intervals.
    ASSERT_FALSE(faulty.empty());
    EXPECT_EQ(*faulty.begin(), kStallStart);
    EXPECT_LT(*faulty.rbegin(), kStallEnd);
    EXPECT_GE(faulty.size(), 3u);
    EXPECT_EQ(faulty.size(), *faulty.rbegin() - kStallStart + 1) << "consecutive seconds";
    auto means = d.Means();
    ASSERT_TRUE(means.ok());
    EXPECT_NEAR(means->first, 20, 5) << "concurrency first";
    EXPECT_NEAR(means->second, 180, 10);
    auto intervals = d.PredictionIntervals();
    ASSERT_TRUE(intervals.ok());
    EXPECT_TRUE(intervals->first.Contains(20));
    EXPECT_TRUE(intervals->second.Contains(180));
  }
}

// The models judge a disk by the values seen since it appeared: both configurations can report
// a stall once their 30 values of warm-up are over, not only after the slowest model's smoothed
// coverage has crept up from 0 over half an hour.
TEST(StallTest, ReadySoonAfterTheWarmUp) {
  const std::vector<Pair> series = RecordedSeries();
  for (const stall::Config& config : {stall::kDefaultConfig, stall::kDiskConfig}) {
    SCOPED_TRACE(config.MinCoverage);
    stall::Detector d(config);
    size_t ready = 0;
    for (size_t i = 0; i < 60 && ready == 0; ++i) {
      if (d.Means().ok()) ready = i;
      EXPECT_FALSE(d.Update(series[i].t, series[i].c).has_value()) << i;
    }
    EXPECT_GE(ready, 31u) << "30 values of warm-up";
    EXPECT_LE(ready, 40u);
    // The recorded stall, replayed right after: found in its first second.
    for (size_t i = ready + 1; i < 45; ++i)
      ASSERT_FALSE(d.Update(series[i].t, series[i].c).has_value()) << i;
    EXPECT_TRUE(d.Update(series[kStallStart].t, series[kStallStart].c).has_value());
  }
}

// A disk whose load follows the day, from a fifth of its peak at night to the peak in the
// afternoon, with 10 % noise: throughput and concurrency rise and fall together, which is no
// stall; a hang at the peak still is one.
TEST(StallTest, DailyCycle) {
  constexpr int kDay = 86400;
  constexpr int kHang = kDay / 2;
  testing::Random random(11);
  stall::Detector d(stall::kDiskConfig);
  std::vector<int> faulty;
  for (int i = 0; i < kDay; ++i) {
    const double load = 0.6 - 0.4 * std::cos(2 * M_PI * i / kDay);
    double t = 180 * load * (1 + 0.1 * random.Normal());
    double c = 20 * load * (1 + 0.1 * random.Normal());
    if (i >= kHang && i < kHang + 5) {
      t = 0;
      c *= 4;
    }
    if (d.Update(t, c).has_value()) faulty.push_back(i);
  }
  ASSERT_FALSE(faulty.empty());
  EXPECT_EQ(faulty.front(), kHang);
  EXPECT_LT(faulty.back(), kHang + 5);
}

TEST(StallTest, WarmingUpDetectorHasNoMeans) {
  stall::Detector d(stall::kDiskConfig);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(d.Update(100, 20).has_value());
  auto means = d.Means();
  ASSERT_FALSE(means.ok());
  EXPECT_EQ(means.error().message(), "optimizer: warming up");
}

// A device whose usual concurrency is below 4 x MultFactorMin (12 for "disk") never stalls,
// however low its throughput falls.
TEST(StallTest, LowConcurrencyNeverStalls) {
  const std::vector<Pair> series = RecordedSeries();
  stall::Detector d(stall::kDiskConfig);
  for (const Pair& p : series) EXPECT_FALSE(d.Update(p.t, p.c * 0.5).has_value());
}

// A perfectly steady device has no error at all: a stall scores infinity, which is reported as
// the largest finite severity.
TEST(StallTest, InfiniteSeverityIsCapped) {
  stall::Detector d;
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(d.Update(100, 20).has_value());
  std::optional<Fault> f = d.Update(10, 40);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Severity, stall::kMaxSeverity);
}

TEST(PileUpTest, SixtySecondsAtHighConcurrency) {
  pile_up::Detector d;
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(d.Update(1, 150).has_value()) << i;
  std::optional<Fault> f = d.Update(1, 150);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Detector, "pile-up");
  EXPECT_EQ(f->Severity, 15);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 150.000000}");
  EXPECT_TRUE(d.Update(1, 100).has_value()) << "every second after the 60th";
  EXPECT_FALSE(d.Update(1, 99).has_value());
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(d.Update(1, 150).has_value()) << "count restarted";
  EXPECT_FALSE(d.Update(1, NAN).has_value());
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(d.Update(1, 150).has_value()) << "NaN restarts";
  EXPECT_TRUE(d.Update(1, 150).has_value());
}

}  // namespace
}  // namespace qn::afd::detector
