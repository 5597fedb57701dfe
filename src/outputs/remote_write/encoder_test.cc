#include "outputs/remote_write/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>

#include "outputs/prometheus/exposition.h"
#include "outputs/remote_write/testing/write_request.h"

namespace qn::outputs::remote_write {
namespace {

using testing::DecodedSeries;
using testing::DecodeWriteRequest;
using Labels = std::vector<std::pair<std::string, std::string>>;

// The bytes a protobuf library writes for
//   timeseries { labels { name: "__name__" value: "up" } labels { name: "job" value: "a" }
//                samples { value: 1 timestamp: 1000 } }
// worked out by hand from the wire format.
TEST(AppendTimeSeries, WritesTheKnownBytes) {
  const LabelRef labels[] = {{"__name__", "up"}, {"job", "a"}};
  std::string out;
  AppendTimeSeries(out, labels, 1.0, 1000);
  const std::string want(
      "\x0a\x28"  // timeseries, 40 bytes
      "\x0a\x0e"
      "\x0a\x08__name__"
      "\x12\x02up"  // label, 14 bytes
      "\x0a\x08"
      "\x0a\x03job"
      "\x12\x01"
      "a"  // label, 8 bytes
      "\x12\x0c"
      "\x09\x00\x00\x00\x00\x00\x00\xf0\x3f"  // sample, 12 bytes: value 1.0
      "\x10\xe8\x07",                         // timestamp 1000
      42);
  EXPECT_EQ(out, want);
}

// Whatever is appended reads back, through a reader written from the wire format, as the same
// labels, values and times: long values (two-byte lengths), negative and large times, special
// values (NaN becomes Prometheus's ordinary NaN, never its staleness marker).
TEST(AppendTimeSeries, ReadsBackThroughAnIndependentDecoder) {
  struct Case {
    Labels labels;
    double value;
    int64_t ts;
  };
  const std::string long_value(300, 'x');
  const std::vector<Case> cases = {
      {{{"__name__", "a"}}, 0.0, 0},
      {{{"__name__", "qn_os_disk_read_sectors_total"}, {"device", "vda"}, {"host_id", "42"}},
       123456789.5,
       1765830000000},
      {{{"__name__", "b"}, {"program", long_value}}, -1e300, -5},
      {{{"__name__", "c"}}, INFINITY, INT64_MAX},
      {{{"__name__", "d"}}, -0.0, 1},
  };
  std::string out;
  for (const Case& c : cases) {
    std::vector<LabelRef> refs;
    for (const auto& [n, v] : c.labels) refs.push_back({n, v});
    AppendTimeSeries(out, refs, c.value, c.ts);
  }
  const LabelRef nan_labels[] = {{"__name__", "e"}};
  AppendTimeSeries(out, nan_labels, std::bit_cast<double>(0x7ff0000000000002ULL), 7);

  const LabelRef stale_labels[] = {{"__name__", "f"}};
  AppendStaleMarker(out, stale_labels, 8);

  auto got = DecodeWriteRequest(out);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].labels, cases[i].labels);
    ASSERT_EQ((*got)[i].samples.size(), 1u);
    EXPECT_EQ(std::bit_cast<uint64_t>((*got)[i].samples[0].first),
              std::bit_cast<uint64_t>(cases[i].value));
    EXPECT_EQ((*got)[i].samples[0].second, cases[i].ts);
  }
  EXPECT_EQ(std::bit_cast<uint64_t>((*got)[cases.size()].samples[0].first), 0x7ff8000000000001ULL);
  // The staleness marker is written with its own payload.
  EXPECT_EQ(std::bit_cast<uint64_t>(got->back().samples[0].first), 0x7ff0000000000002ULL);
  EXPECT_EQ(got->back().samples[0].second, 8);
}

TEST(SortLabels, OrdersByNameAsPrometheus) {
  LabelRef l[] = {
      {"program", "1"}, {"host_id", "2"}, {"__name__", "3"}, {"device", "4"}, {"a", "5"}};
  SortLabels(l);
  std::vector<std::string_view> names;
  for (const auto& x : l) names.push_back(x.name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"__name__", "a", "device", "host_id", "program"}));
}

std::map<std::string, std::string> AsMap(const Labels& l) { return {l.begin(), l.end()}; }

// A sample becomes one series per known name, named and labelled from the catalogue, with the
// host's label; unknown names are skipped and counted. Labels come sorted, "__name__" first.
TEST(SampleEncoder, NamesAndLabelsComeFromTheCatalogue) {
  telemetry::Sample s;
  s.Host = 1234567890123;
  s.Timestamp = ts::Ts(1765830000);
  s.Add("os.disk.vda.read_sectors", 2048, telemetry::kTypeCounter);
  s.Add("os.mem.bytes_free", 1e9, telemetry::kTypeGauge);
  s.Add("no.such.metric", 1, telemetry::kTypeGauge);
  SampleEncoder enc(1234567890123);
  std::string out;
  SampleEncoder::Progress p = enc.Append(s, out);
  EXPECT_EQ(p.series, 2u);
  EXPECT_EQ(p.unmatched, 1u);
  EXPECT_EQ(p.next, 3u);
  EXPECT_FALSE(p.stopped);

  auto got = DecodeWriteRequest(out);
  ASSERT_TRUE(got.has_value());
  std::map<std::string, DecodedSeries> by_name;
  for (const auto& series : *got) {
    ASSERT_FALSE(series.labels.empty());
    EXPECT_EQ(series.labels.front().first, "__name__");
    EXPECT_TRUE(std::is_sorted(series.labels.begin(), series.labels.end()));
    by_name[series.labels.front().second] = series;
  }
  ASSERT_TRUE(by_name.contains("qn_os_disk_read_sectors_total"));
  EXPECT_EQ(AsMap(by_name["qn_os_disk_read_sectors_total"].labels),
            (std::map<std::string, std::string>{{"__name__", "qn_os_disk_read_sectors_total"},
                                                {"device", "vda"},
                                                {"host_id", "1234567890123"}}));
  EXPECT_EQ(by_name["qn_os_disk_read_sectors_total"].samples,
            (std::vector<std::pair<double, int64_t>>{{2048, 1765830000000}}));
  ASSERT_EQ(by_name.size(), 2u);
}

// A sample cut at a batch limit goes on where it stopped: every value lands exactly once.
TEST(SampleEncoder, LimitAndSkipTakeEveryValueOnce) {
  telemetry::Sample s;
  s.Host = 1;
  s.Timestamp = ts::Ts(100);
  for (int i = 0; i < 25; ++i) {
    s.Add(fmt::format("os.disk.d{}.read_sectors", i), i, telemetry::kTypeCounter);
  }
  s.Add("no.such.metric", 1, telemetry::kTypeGauge);
  SampleEncoder enc(1);
  std::set<std::string> devices;
  size_t skip = 0, calls = 0;
  for (;;) {
    std::string out;
    SampleEncoder::Progress p = enc.Append(s, out, skip, 4);
    ++calls;
    EXPECT_LE(p.series, 4u);
    auto got = DecodeWriteRequest(out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), p.series);
    for (const auto& series : *got) {
      for (const auto& [n, v] : series.labels) {
        if (n == "device") {
          EXPECT_TRUE(devices.insert(v).second) << v;
        }
      }
    }
    if (!p.stopped) break;
    skip = p.next;
  }
  EXPECT_EQ(devices.size(), 25u);
  EXPECT_EQ(calls, 7u);
}

// A family counted per interval is pushed as the running total of its series, as the exposition
// shows it.
TEST(SampleEncoder, PerIntervalCountsArePushedAsRunningTotals) {
  namespace catalog = telemetry::catalog;
  const catalog::Family* family = nullptr;
  for (const catalog::Family& f : catalog::Families()) {
    if (catalog::Prometheus(f).accumulate && f.pattern.find('{') == std::string_view::npos) {
      family = &f;
      break;
    }
  }
  ASSERT_NE(family, nullptr) << "no family keeps running totals";
  SampleEncoder enc(7);
  std::string out;
  for (uint32_t t = 1; t <= 3; ++t) {
    telemetry::Sample s;
    s.Timestamp = ts::Ts(t);
    s.Add(std::string(family->pattern), t * 10.0, family->type);
    (void)enc.Append(s, out);
  }
  auto got = DecodeWriteRequest(out);
  ASSERT_TRUE(got.has_value());
  std::vector<double> values;
  for (const auto& series : *got) values.push_back(series.samples.at(0).first);
  EXPECT_EQ(values, (std::vector<double>{10, 30, 60}));
}

// The fixed labels (job, instance, configured ones) join every series' own labels in name
// order; a label the series has itself (a slot, host_id) keeps the series' value.
TEST(SampleEncoder, FixedLabelsJoinInOrderAndGiveWayToTheSeriesOwn) {
  telemetry::Sample s;
  s.Timestamp = ts::Ts(50);
  s.Add("os.disk.vda.read_sectors", 1, telemetry::kTypeCounter);
  s.Add("os.mem.bytes_free", 2, telemetry::kTypeGauge);
  SampleEncoder enc(9, {{"job", "qn-os-metrics"},
                        {"instance", "web-1"},
                        {"device", "from-config"},
                        {"zone", "eu"},
                        {"a", "first"}});
  std::string out;
  ASSERT_EQ(enc.Append(s, out).series, 2u);
  auto got = DecodeWriteRequest(out);
  ASSERT_TRUE(got.has_value());
  std::map<std::string, Labels> by_name;
  for (const auto& series : *got) by_name[series.labels.front().second] = series.labels;
  EXPECT_EQ(by_name["qn_os_disk_read_sectors_total"],
            (Labels{{"__name__", "qn_os_disk_read_sectors_total"},
                    {"a", "first"},
                    {"device", "vda"},
                    {"host_id", "9"},
                    {"instance", "web-1"},
                    {"job", "qn-os-metrics"},
                    {"zone", "eu"}}));
  EXPECT_EQ(by_name["qn_os_mem_bytes_free"], (Labels{{"__name__", "qn_os_mem_bytes_free"},
                                                     {"a", "first"},
                                                     {"device", "from-config"},
                                                     {"host_id", "9"},
                                                     {"instance", "web-1"},
                                                     {"job", "qn-os-metrics"},
                                                     {"zone", "eu"}}));
}

// A series ends as on /metrics: max(10 s, 3 × its interval) after its last value, with a
// staleness marker stamped at that second and sent once that second is complete; a series that
// comes back before then gets none; one that comes back after it starts again; a value at or
// before its marker is not pushed.
TEST(SampleEncoder, SeriesThatStopGetAStalenessMarkerAtTheirExpiry) {
  // Device -> the seconds it is sent at, within 100..400.
  std::map<std::string, std::vector<uint32_t>> sends = {
      {"steady", {}}, {"stops", {}}, {"blinks", {}}, {"minutely", {}}, {"returns", {}}};
  for (uint32_t t = 100; t <= 400; ++t) {
    sends["steady"].push_back(t);
    if (t <= 104) sends["stops"].push_back(t);
    if (t != 110 && t != 111 && t != 112) sends["blinks"].push_back(t);  // a 3 s gap
    if (t % 60 == 0) sends["minutely"].push_back(t);
    if (t <= 150 || t >= 200) sends["returns"].push_back(t);
  }
  SampleEncoder enc(1);
  std::string out;
  std::map<std::string, std::vector<std::pair<int64_t, bool>>> got;  // ms, stale?
  auto collect = [&] {
    auto series = DecodeWriteRequest(out);
    ASSERT_TRUE(series.has_value());
    for (const auto& x : *series) {
      std::string device;
      for (const auto& [n, v] : x.labels) {
        if (n == "device") device = v;
      }
      for (const auto& [v, t] : x.samples) {
        got[device].push_back({t, std::bit_cast<uint64_t>(v) == kStaleMarkerBits});
      }
    }
    out.clear();
  };
  for (uint32_t t = 100; t <= 400; ++t) {
    // As the writer does: the seconds before a new one are complete.
    (void)enc.AppendExpired(t, out);
    telemetry::Sample s;
    s.Timestamp = ts::Ts(t);
    for (const auto& [device, seconds] : sends) {
      if (std::find(seconds.begin(), seconds.end(), t) != seconds.end()) {
        s.Add(fmt::format("os.disk.{}.read_sectors", device), t, telemetry::kTypeCounter);
      }
    }
    (void)enc.Append(s, out);
    collect();
  }
  auto stale = [&](const std::string& device) {
    std::vector<int64_t> at;
    for (const auto& [t, is_stale] : got[device]) {
      if (is_stale) at.push_back(t);
    }
    return at;
  };
  EXPECT_EQ(stale("steady"), std::vector<int64_t>{});
  EXPECT_EQ(stale("stops"), std::vector<int64_t>{114000});
  EXPECT_EQ(stale("blinks"), std::vector<int64_t>{});
  // Learns its interval on its second value: 10 s after the first, then 3 minutes.
  EXPECT_EQ(stale("minutely"), (std::vector<int64_t>{130000}));
  EXPECT_EQ(stale("returns"), std::vector<int64_t>{160000});
  // Markers come right after the series' last value before them, in time order, and the
  // series goes on after its marker.
  for (const auto& [device, values] : got) {
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << device;
  }
  EXPECT_EQ(got["returns"].back(), (std::pair<int64_t, bool>{400000, false}));
  EXPECT_EQ(enc.LiveSeries(), 4u);  // all but "stops"

  // A value for a second at or before its series' marker is not pushed.
  telemetry::Sample late;
  late.Timestamp = ts::Ts(114);
  late.Add("os.disk.stops.read_sectors", 1, telemetry::kTypeCounter);
  SampleEncoder::Progress p = enc.Append(late, out);
  EXPECT_EQ(p.series, 0u);
  EXPECT_EQ(p.late, 1u);

  // The shutdown ends the live series, and only them, at the stamp given.
  SampleEncoder::Markers k = enc.AppendAllStale(401000, out);
  EXPECT_EQ(k.series, 4u);
  EXPECT_EQ(k.oldest, 401u);
  EXPECT_EQ(enc.LiveSeries(), 0u);
  got.clear();
  collect();
  EXPECT_EQ(got.size(), 4u);
  for (const auto& [device, values] : got) {
    EXPECT_EQ(values, (std::vector<std::pair<int64_t, bool>>{{401000, true}})) << device;
  }
}

// The series live as long after their last value as on /metrics.
TEST(SampleEncoder, KeepsSeriesAsLongAsTheExposition) {
  EXPECT_EQ(SampleEncoder::kMinKeepSeconds, prometheus::Exposition::kMinKeepRounds);
  EXPECT_EQ(SampleEncoder::kMaxKeepSeconds, prometheus::Exposition::kMaxKeepRounds);
  EXPECT_EQ(SampleEncoder::KeepSeconds(1), 10u);
  EXPECT_EQ(SampleEncoder::KeepSeconds(60), 180u);
  EXPECT_EQ(SampleEncoder::KeepSeconds(600), 900u);
  EXPECT_EQ(SampleEncoder::KeepSeconds(UINT32_MAX), 900u);
}

// Many series ending at once are cut at the batch limit and go on where they stopped.
TEST(SampleEncoder, MarkersRespectTheLimit) {
  SampleEncoder enc(1);
  std::string out;
  telemetry::Sample s;
  s.Timestamp = ts::Ts(10);
  for (int i = 0; i < 7; ++i) s.Add(fmt::format("os.disk.d{}.read_sectors", i), i, 'd');
  (void)enc.Append(s, out);
  out.clear();
  size_t total = 0;
  for (int call = 0;; ++call) {
    ASSERT_LT(call, 4);
    SampleEncoder::Markers k = enc.AppendExpired(21, out, 3);
    EXPECT_LE(k.series, 3u);
    if (k.series > 0) {
      EXPECT_EQ(k.oldest, 20u);
    }
    total += k.series;
    if (!k.stopped) break;
  }
  EXPECT_EQ(total, 7u);
  EXPECT_EQ(DecodeWriteRequest(out)->size(), 7u);
  EXPECT_EQ(enc.AppendExpired(22, out).series, 0u);
}

// A per-interval series sent in several samples of one second (the values-sent count rides on
// every sample) is pushed once a second, with its first value of each later second; values of
// the same second or a late earlier one still join the total. The receiver would refuse a
// second point at the same time, or an earlier one, with the whole request.
TEST(SampleEncoder, RunningTotalsArePushedOnceASecond) {
  const std::string name = "agents.qn_os_metrics.metrics_sent.count";
  SampleEncoder enc(7);
  std::string out;
  for (auto [second, value] : std::vector<std::pair<uint32_t, double>>{
           {10, 5}, {10, 7}, {11, 3}, {10, 1}, {11, 4}, {12, 2}}) {
    telemetry::Sample s;
    s.Timestamp = ts::Ts(second);
    s.Add(name, value, telemetry::kTypeCount);
    s.Add("os.cpu.util_pml", value, telemetry::kTypeGauge);  // its own series: every sample
    (void)enc.Append(s, out);
  }
  auto got = DecodeWriteRequest(out);
  ASSERT_TRUE(got.has_value());
  std::vector<std::pair<double, int64_t>> totals;
  size_t gauges = 0;
  for (const auto& series : *got) {
    for (const auto& [n, v] : series.labels) {
      if (n == "__name__" && v == "qn_agents_metrics_sent_total") {
        totals.push_back(series.samples.at(0));
      }
      if (n == "__name__" && v.starts_with("qn_os_cpu_util")) ++gauges;
    }
  }
  EXPECT_EQ(totals,
            (std::vector<std::pair<double, int64_t>>{{5, 10000}, {15, 11000}, {22, 12000}}));
  EXPECT_EQ(gauges, 6u);
}

TEST(LabelName, FollowsTheExpositionRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"device", "device"},
      {"path*", "path"},
      {"host_id", "exported_host_id"},
      {"__meta", "x__meta"},
      {"a-b.c", "a_b_c"},
      {"1st", "_st"},
      {"agent_host_id", "agent_host_id"}};
  for (const auto& [slot, want] : cases) EXPECT_EQ(LabelName(slot), want) << slot;
}

TEST(RepairUtf8, ReplacesInvalidBytesOnly) {
  std::string out = "untouched";
  EXPECT_FALSE(RepairUtf8("vda", out));
  EXPECT_FALSE(RepairUtf8("caf\xc3\xa9", out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(
      RepairUtf8("a\xff"
                 "b\xc3",
                 out));
  EXPECT_EQ(out,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

}  // namespace
}  // namespace qn::outputs::remote_write
