/*
 * Checks the metric conversion rules, the per-second arithmetic, the shared store and the page
 * parser with fixed inputs, so no network, ticker or running poller is involved. The store tests
 * follow the real path of a point: register a metric, add points with explicit start and end
 * times, then look at the pending minutes or let the sender's step turn them into samples. Times
 * are written as offsets from one fixed noon, which makes every expected minute computable by
 * hand. The last tests cover the parsed service answers, the filter text and the range of accepted
 * dates.
 */
#include "cloud/gcp/monitor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cloud/gcp/http_util.h"
#include "cloud/gcp/monitoring.h"

namespace qn::cloud::gcp {
namespace {

using namespace std::chrono_literals;

// 2026-12-15 12:00:00 UTC.
const task::WallTime kNoon = *ParseRFC3339("2026-12-15T12:00:00Z");

// Offsets may be negative: at(-3600s) is 11:00:00, used as a counter's reset time before the
// points under test.
task::WallTime at(std::chrono::seconds after_noon) { return kNoon + after_noon; }

// One row of the name table; an empty want means that the type and unit together give no usable
// name.
struct NameCase {
  std::string type, unit, want;
};

TEST(ConvertGCMetricName, Table) {
  // The unit decides the suffix: "s" and "ms" both end in .time_us and "10^2.%" in .percent. "By"
  // adds .bytes to memory.usage but nothing to read_bytes_count. Annotations do not count, so
  // "{operation}" behaves like "1".
  const NameCase cases[] = {
      {"compute.googleapis.com/instance/cpu/utilization", "10^2.%",
       "gcp.apis.compute.instance.cpu.utilization.percent"},
      {"compute.googleapis.com/instance/uptime", "s", "gcp.apis.compute.instance.uptime.time_us"},
      {"cloudsql.googleapis.com/database/memory/usage", "By",
       "gcp.apis.cloudsql.database.memory.usage.bytes"},
      {"compute.googleapis.com/instance/disk/read_bytes_count", "By",
       "gcp.apis.compute.instance.disk.read_bytes_count"},
      {"compute.googleapis.com/instance/disk/read_ops_count", "1",
       "gcp.apis.compute.instance.disk.read_ops_count"},
      {"compute.googleapis.com/instance/disk/read_ops_count", "{operation}",
       "gcp.apis.compute.instance.disk.read_ops_count"},
      {"compute.googleapis.com/firewall/dropped_bytes_count", "{dropped}By",
       "gcp.apis.compute.firewall.dropped_bytes_count"},
      {"compute.googleapis.com/instance/Some-Thing", "ms",
       "gcp.apis.compute.instance.some_thing.time_us"},
      // Unusable: other domains, missing parts, bad annotations, unknown units, empty parts.
      {"custom.googleapis.com/my/metric", "%", ""},
      {"compute.example.com/instance/cpu", "", ""},
      {"compute.googleapis.com.evil/instance", "", ""},
      {".googleapis.com/x", "", ""},
      {"compute.googleapis.com/", "", ""},
      {"/instance/cpu", "", ""},
      {"compute.googleapis.com", "", ""},
      {"compute.googleapis.com/instance//cpu", "", ""},
      {"compute.googleapis.com/instance/cpu/", "", ""},
      {"compute.googleapis.com/instance/cpu", "By{", ""},
      {"compute.googleapis.com/instance/cpu", "kBy", ""},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(convertGCMetricName(c.type, c.unit), c.want) << c.type << " unit " << c.unit;
  }
}

TEST(NormalizeUnit, RemovesAnnotationsAndRefusesAnOpenOne) {
  // Annotations go wherever they stand, before or after the unit, and an empty unit stays empty
  // without being an error.
  EXPECT_EQ(*normalizeUnit("{a}By{b}"), "By");
  EXPECT_EQ(*normalizeUnit("10^2.%"), "10^2.%");
  EXPECT_EQ(*normalizeUnit(""), "");
  Result<std::string> bad = normalizeUnit("By{x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid annotation");
}

TEST(UnitsAndAdaptors, FactorsAndValueKinds) {
  // Times are scaled to microseconds, so a day is 86400 * 1000000. "10^2.%" turns a fraction into
  // percent, 0.5 becoming 50, while a bare "%" counts as unsupported. A unit with an open brace
  // also gives 0 rather than an error.
  const std::pair<std::string, double> factors[] = {
      {"", 1},        {"1", 1},        {"us", 1},     {"By", 1}, {"ms", 1000}, {"s", 1000000},
      {"d", 86400e6}, {"10^2.%", 100}, {"{x}s", 1e6}, {"%", 0},  {"kBy", 0},   {"s{", 0}};
  for (const auto& [unit, want] : factors) EXPECT_EQ(getUnitFactor(unit), want) << unit;

  // The members are kind, double, integer in that order, so the 0 in the second value only fills
  // the double's place to reach the integer 7.
  TypedValue d{TypedValue::kDouble, 2.5}, i{TypedValue::kInt64, 0, 7}, b{TypedValue::kBool};
  b.boolValue = true;
  EXPECT_EQ(getTypeAdaptor("DOUBLE")(d), 2.5);
  EXPECT_EQ(getTypeAdaptor("INT64")(i), 7);
  EXPECT_EQ(getTypeAdaptor("BOOL")(b), 1);
  // A value of another kind than announced gives 0.
  EXPECT_EQ(getTypeAdaptor("DOUBLE")(i), 0);
  EXPECT_EQ(getTypeAdaptor("BOOL")(d), 0);
  EXPECT_EQ(getTypeAdaptor("STRING"), nullptr);
  EXPECT_EQ(getTypeAdaptor("DISTRIBUTION"), nullptr);
}

// One state is fed four cumulative points a minute apart: nothing to compare with gives 0, then
// (160 - 100) / 60 = 1. A drop to 50 is taken as a restart and gives 0 instead of a negative rate,
// and then (110 - 50) / 60 = 1.
TEST(Derive, KindsCountersAndResets) {
  metricState st{0, task::WallTime{}, metricKind::CUMULATIVE};
  EXPECT_EQ(derive(metricKind::CUMULATIVE, st, 100, at(0s)), 0);  // first value
  EXPECT_EQ(derive(metricKind::CUMULATIVE, st, 160, at(60s)), 1);
  EXPECT_EQ(derive(metricKind::CUMULATIVE, st, 50, at(120s)), 0);  // reset
  EXPECT_EQ(st.value, 50);
  EXPECT_EQ(derive(metricKind::CUMULATIVE, st, 110, at(180s)), 1);  // restarted from 50
  EXPECT_EQ(st.startTime, at(180s));

  metricState g{};
  // A delta needs no earlier point: 120 counted over one minute is 2 per second even on a fresh
  // state. A gauge passes through unchanged, yet still updates the state's value and time.
  EXPECT_EQ(derive(metricKind::DELTA, g, 120, at(0s)), 2);
  EXPECT_EQ(derive(metricKind::GAUGE, g, 3.5, at(60s)), 3.5);
  EXPECT_EQ(derive(metricKind::GAUGE, g, 0, at(120s)), 0);
  EXPECT_EQ(g.value, 0);
  EXPECT_EQ(g.startTime, at(120s));
  // The kinds are 1, 2 and 4, so 3 matches none of them and must end in an exception, not in a
  // number.
  EXPECT_THROW(derive(static_cast<metricKind>(3), g, 1, at(180s)), FatalError);
}

// The framework builds a new fixture for each test, so every test starts with an empty store.
class StoreTest : public ::testing::Test {
 protected:
  using Pending = std::map<task::WallTime, std::map<std::string, double>>;
  MetricStore store;
};

TEST_F(StoreTest, GaugePointsAreFiledByMinuteAndMisalignedOnesDropped) {
  ASSERT_TRUE(store.registerMetric("g.time_us", "t", "s", "DOUBLE", "GAUGE"));
  ASSERT_TRUE(store.registerMetric("d", "t", "1", "INT64", "DELTA"));
  EXPECT_FALSE(store.registerMetric("x", "t", "1", "INT64", "METRIC_KIND_UNSPECIFIED"));
  // The factor is applied on filing: 1.5 s * 1000000 = 1500000, under 12:03:00, the start of the
  // point's minute.
  store.addPoint("g.time_us", "", 1e6, 1.5, at(207s), at(207s));  // 12:03:27
  // If this point were accepted, the minute would hold 10500000, because values of one metric and
  // minute are summed.
  store.addPoint("g.time_us", "", 1e6, 9, at(220s), at(220s));    // same minute: not newer
  store.addPoint("d", "", 1, 120, at(180s), at(300s));            // two minutes: misaligned
  store.addPoint("d", "", 1, 120, at(190s), at(250s));            // not on a minute
  // Exactly one minute from 12:04 to 12:05, so it is filed under its start, 12:04, as 120 / 60 =
  // 2.
  store.addPoint("d", "", 1, 120, at(240s), at(300s));
  // A point for an unknown metric is ignored without an error and creates no minute.
  store.addPoint("unregistered", "", 1, 5, at(0s), at(0s));
  EXPECT_EQ(store.pending(),
            (Pending{{at(180s), {{"g.time_us", 1500000}}}, {at(240s), {{"d", 2}}}}));
}

// States are kept per series while pending values are summed per metric, so two disks must not be
// compared with each other. The first point of each disk only sets its base and files nothing,
// which is why no minute 11:59 appears.
TEST_F(StoreTest, CumulativePointsDeriveBetweenEndTimesOnePerSeries) {
  ASSERT_TRUE(store.registerMetric("c", "t", "By", "INT64", "CUMULATIVE"));
  // Two disks: one start time each, growing end times.
  for (const std::string disk : {"sda", "sdb"}) {
    const double base = disk == "sda" ? 1000 : 5000;
    store.addPoint("c", disk, 1, base, at(-3600s), at(10s));
    store.addPoint("c", disk, 1, base + 120, at(-3600s), at(70s));
    store.addPoint("c", disk, 1, base + 120 + 600, at(-3600s), at(130s));
    // Its end, 12:01:40, lies before the accepted 12:02:10. Taken as new, its smaller count would
    // look like a counter reset.
    store.addPoint("c", disk, 1, base + 60, at(-3600s), at(100s));  // older: ignored
  }
  // What was counted up to 12:01:10 belongs to minute 12:00: (2 + 2) per second; up to
  // 12:02:10 to minute 12:01: (10 + 10).
  EXPECT_EQ(store.pending(), (Pending{{at(0s), {{"c", 4}}}, {at(60s), {{"c", 20}}}}));
  store.removeMetric("c");
  // With the metric still registered, this point would open a third minute, 12:02.
  store.addPoint("c", "sda", 1, 99999, at(-3600s), at(190s));
  EXPECT_EQ(store.pending().size(), 2u);
}

// A counter earns its rate in the minute that ends at a point's end time, whether the service
// hands out aligned one-minute intervals or points that start at the counter's reset; gauges
// and deltas of the same minute line up with it.
TEST_F(StoreTest, CumulativeRatesGoUnderTheMinuteTheyWereEarned) {
  ASSERT_TRUE(store.registerMetric("c", "t", "1", "INT64", "CUMULATIVE"));
  ASSERT_TRUE(store.registerMetric("d", "t", "1", "INT64", "DELTA"));
  ASSERT_TRUE(store.registerMetric("g", "t", "1", "DOUBLE", "GAUGE"));
  const double counts[] = {100, 160, 280};  // at 12:01, 12:02, 12:03
  for (int i = 0; i < 3; ++i) {
    const auto end = at(std::chrono::minutes(i + 1));
    // The start moves along with the end here but stays at the reset in the next series; both must
    // give the same rate, since only the end times and counts differ between points.
    store.addPoint("c", "aligned", 1, counts[i], end - 60s, end);
    store.addPoint("c", "reset", 1, 1000 + counts[i], at(-1h), end);
  }
  // A reset-start point whose end is not on a whole minute: the minute before its end's.
  store.addPoint("c", "late", 1, 5, at(-1h), at(75s));
  // 60 more over the 60 seconds up to 12:02:15, so 1 per second under 12:01. Together with 1 from
  // each of the other two series this makes the expected 3.
  store.addPoint("c", "late", 1, 65, at(-1h), at(135s));
  store.addPoint("d", "", 1, 120, at(60s), at(120s));
  store.addPoint("g", "", 1, 7, at(90s), at(90s));
  // 12:01 to 12:02 the counters went up by 60 (aligned) and 60 (reset): 2 per second filed
  // under 12:01, beside the delta and the gauge of 12:01; 12:02 to 12:03 by 120 each.
  EXPECT_EQ(store.pending(),
            (Pending{{at(60s), {{"c", 3}, {"d", 2}, {"g", 7}}}, {at(120s), {{"c", 4}}}}));
}

TEST_F(StoreTest, SendDueReplaysTheMinuteSixMinutesOld) {
  ASSERT_TRUE(store.registerMetric("g", "t", "1", "DOUBLE", "GAUGE"));
  // Each minute carries its own number as its value, so a sample shows which minute it came from.
  for (int minute : {3, 4, 5}) {
    store.addPoint("g", "", 1, minute, at(std::chrono::minutes(minute)),
                   at(std::chrono::minutes(minute)));
  }
  telemetry::SampleQueue out(100);
  // The tick is cut to its minute first: 12:08:59 becomes 12:08, and six minutes earlier is 12:02.
  EXPECT_FALSE(store.sendDue(at(8min + 59s), 7, out));  // 12:02: nothing pending
  EXPECT_TRUE(store.sendDue(at(9min + 59s), 7, out));   // 12:03
  EXPECT_EQ(out.Size(), 60u);
  // Emptied before the next send: two batches make 120 samples and the queue was made for 100, and
  // the checks below must see only the second batch.
  while (out.TryGet()) {
  }
  ASSERT_TRUE(store.sendDue(at(10min + 59s), 7, out));
  ASSERT_EQ(out.Size(), 60u);
  // The value is that of 12:04, but the stamps run from 12:10:00 to 12:10:59, the minute of the
  // tick, one per second.
  for (uint32_t i = 0; i < 60; ++i) {
    telemetry::Sample s = *out.TryGet();
    EXPECT_EQ(s.Host, 7u);
    EXPECT_EQ(s.Timestamp.value(),
              static_cast<uint32_t>(std::chrono::system_clock::to_time_t(at(10min))) + i);
    EXPECT_EQ(s.Get("g"), (telemetry::Specimen{"g", 4, telemetry::kTypeGauge}));
  }
  EXPECT_EQ(store.pending(), (Pending{{at(5min), {{"g", 5}}}}));
  // Minutes older than the target are dropped unsent.
  EXPECT_FALSE(store.sendDue(at(20min + 59s), 7, out));
  EXPECT_TRUE(store.pending().empty());
  EXPECT_EQ(out.Size(), 0u);
}

TEST(TimeSeriesPage, ParsesValuesIntervalsAndOrder) {
  // The points come newest first, as the service sends them, and the last two lack a readable end
  // time. The resource labels are deliberately out of key order.
  auto page = nlohmann::json::parse(R"({
    "timeSeries": [{
      "metric": {"type": "compute.googleapis.com/instance/disk/read_bytes_count",
                 "labels": {"device_name": "sda", "instance_name": "vm-1"}},
      "resource": {"type": "gce_instance", "labels": {"zone": "z", "instance_id": "1"}},
      "metricKind": "DELTA", "valueType": "INT64",
      "points": [
        {"interval": {"startTime": "2026-12-15T12:01:00Z", "endTime": "2026-12-15T12:02:00.5Z"},
         "value": {"int64Value": "9007199254740993"}},
        {"interval": {"endTime": "2026-12-15T12:01:00+00:00"}, "value": {"doubleValue": 1.5}},
        {"interval": {"endTime": "bad"}, "value": {"boolValue": true}},
        {"value": {"stringValue": "x"}}
      ]}],
    "nextPageToken": "p2"})");
  std::vector<TimeSeries> out;
  std::string next;
  ASSERT_TRUE(ParseTimeSeriesPage(page, out, next).ok());
  EXPECT_EQ(next, "p2");
  ASSERT_EQ(out.size(), 1u);
  // Metric labels, resource type and resource labels are joined by bars; instance_id comes before
  // zone because keys are sorted.
  EXPECT_EQ(out[0].seriesKey,
            "device_name=sda,instance_name=vm-1|gce_instance|instance_id=1,zone=z");
  ASSERT_EQ(out[0].points.size(), 4u);
  const Point& newest = out[0].points.back();
  EXPECT_EQ(newest.value.kind, TypedValue::kInt64);
  // This is 2^53 + 1, which a double cannot hold, so the check fails if the text is ever read
  // through a floating-point number.
  EXPECT_EQ(newest.value.int64Value, 9007199254740993);
  EXPECT_EQ(newest.endTime, at(120s) + 500ms);
  // The two points without an end time keep the epoch and sort to the front, which puts the 12:01
  // point at index 2.
  const Point& gauge = out[0].points[2];
  EXPECT_TRUE(gauge.hasStart && gauge.hasEnd);
  EXPECT_EQ(gauge.startTime, at(60s));
  EXPECT_FALSE(out[0].points[0].hasEnd || out[0].points[1].hasEnd);

  // A wrong shape at any level, from the page down to the points, must fail with the internal code
  // and not pass as an empty list.
  for (const char* bad : {R"([])", R"({"timeSeries": {}})", R"({"timeSeries": [1]})",
                          R"({"timeSeries": [{"points": 3}]})"}) {
    std::vector<TimeSeries> ignored;
    EXPECT_EQ(ParseTimeSeriesPage(nlohmann::json::parse(bad), ignored, next).code, kInternal)
        << bad;
  }
}

TEST(TimeSeriesFilter, ResourceTypes) {
  // With an empty resource ID the filter names the metric alone and so covers the whole project.
  MetricPoll m{"proj", MonitoredResourceType::kGCEInstance, "", "compute.googleapis.com/x"};
  EXPECT_EQ(timeSeriesFilter(m), R"(metric.type="compute.googleapis.com/x")");
  m.resourceID = "vm-1";
  EXPECT_EQ(timeSeriesFilter(m),
            R"(metric.type="compute.googleapis.com/x" AND metric.labels.instance_name="vm-1")");
  // The database ID is the project and the resource joined by a colon.
  m.resourceType = MonitoredResourceType::kCloudSQL;
  EXPECT_EQ(timeSeriesFilter(m),
            R"(metric.type="compute.googleapis.com/x" AND resource.type="cloudsql_database" AND )"
            R"(resource.labels.database_id="proj:vm-1")");
  m.resourceType = static_cast<MonitoredResourceType>(9);
  EXPECT_THROW((void)timeSeriesFilter(m), FatalError);
}

}  // namespace
}  // namespace qn::cloud::gcp

namespace qn::cloud::gcp {
namespace {

// Found by fuzzing: a year past 2261 overflowed the nanosecond count of the time point.
TEST(ParseRFC3339Range, YearsOutsideTheClockAreErrors) {
  // A signed 64-bit count of nanoseconds from 1970 reaches from September 1677 to 11 April 2262.
  // The accepted dates lie just inside that range, and 12 April 2262 is the first full day beyond
  // it.
  EXPECT_TRUE(ParseRFC3339("2261-12-31T23:59:59.999999999Z").ok());
  EXPECT_TRUE(ParseRFC3339("1678-01-01T00:00:00Z").ok());
  for (const char* t : {"2262-04-12T00:00:00Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(t).ok()) << t;
  }
}

}  // namespace
}  // namespace qn::cloud::gcp
