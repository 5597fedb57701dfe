#include "outputs/prometheus/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "outputs/prometheus/testing_naming.h"

namespace qn::outputs::prometheus {
namespace {

using telemetry::Sample;

Sample Values(std::vector<std::pair<std::string, double>> values) {
  Sample s;
  s.Host = 42;
  s.Timestamp = ts::Ts(1700000000);
  for (auto& [name, v] : values) s.Add(name, v, 'g');
  return s;
}

std::string Body(const Exposition& e) {
  std::string out;
  Render(*e.Current(), e.HostLabel(), out);
  return out;
}

// Slots become labels beside the fixed host_id, every family is one group with its HELP and
// TYPE lines (in name order, whatever the order sent), help texts and label values are escaped,
// the family's scale applies, and a slot named like the fixed label is renamed.
TEST(ExpositionTest, RendersFamiliesAsGroups) {
  Exposition e(42, testing::TestNaming());
  e.Add(Values({{"os.ps.nginx.user_us", 2500000},
                {"os.disk.vda.read_sectors", 12345},
                {"os.mem.bytes_used", 1.5e9}}));
  e.Add(Values({{"os.disk.sd\"b.read_sectors", 7},
                {"agents.qn.host_ids.17.count", 1},
                {"os.no.such.family", 3}}));
  e.Publish();
  EXPECT_EQ(Body(e),
            "# HELP qn_agents_host_ids_count Hosts seen\n"
            "# TYPE qn_agents_host_ids_count gauge\n"
            "qn_agents_host_ids_count{agent=\"qn\",exported_host_id=\"17\",host_id=\"42\"} 1\n"
            "# HELP qn_os_disk_read_sectors_total Sectors read from the \\\\device\n"
            "# TYPE qn_os_disk_read_sectors_total counter\n"
            "qn_os_disk_read_sectors_total{device=\"sd\\\"b\",host_id=\"42\"} 7\n"
            "qn_os_disk_read_sectors_total{device=\"vda\",host_id=\"42\"} 12345\n"
            "# HELP qn_os_mem_bytes_used Memory in use\\nby everything\n"
            "# TYPE qn_os_mem_bytes_used gauge\n"
            "qn_os_mem_bytes_used{host_id=\"42\"} 1500000000\n"
            "# HELP qn_os_ps_user_seconds_total User time of a program\n"
            "# TYPE qn_os_ps_user_seconds_total counter\n"
            "qn_os_ps_user_seconds_total{program=\"nginx\",host_id=\"42\"} 2.5\n");
}

TEST(ExpositionTest, EscapesAndNumbers) {
  struct Case {
    std::string in, label;
  };
  for (const Case& c : std::vector<Case>{
           {"plain_sda1", "plain_sda1"},
           {"a\\b\"c\nd", "a\\\\b\\\"c\\nd"},
           {"caf\xC3\xA9", "caf\xC3\xA9"},                            // valid UTF-8 stays
           {"x\xFFy", "x\xEF\xBF\xBDy"},                              // a stray byte
           {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form
           {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
           {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short
       }) {
    std::string out;
    AppendLabelValue(c.in, out);
    EXPECT_EQ(out, c.label) << c.in;
  }
  struct Num {
    double v;
    std::string text;
  };
  for (const Num& n : std::vector<Num>{{0, "0"},
                                       {12345, "12345"},
                                       {0.1, "0.1"},
                                       {-2.5, "-2.5"},
                                       {1e21, "1e+21"},
                                       {std::nan(""), "NaN"},
                                       {std::numeric_limits<double>::infinity(), "+Inf"},
                                       {-std::numeric_limits<double>::infinity(), "-Inf"}}) {
    std::string out;
    AppendValue(n.v, out);
    EXPECT_EQ(out, n.text);
  }
}

// A series sent every second is dropped 10 rounds after its last send; one sent once a minute
// is kept for three of its intervals, so that it does not blink out between two sends.
TEST(ExpositionTest, StaleSeriesDisappear) {
  Exposition e(1, testing::TestNaming());
  auto has = [&](std::string_view text) { return Body(e).find(text) != std::string::npos; };
  for (uint32_t round = 0; round < 300; ++round) {
    if (round < 5) e.Add(Values({{"os.disk.vda.read_sectors", double(round)}}));
    if (round % 60 == 0) e.Add(Values({{"cloud.minute.x", double(round)}}));
    e.Add(Values({{"os.mem.bytes_used", 1}}));
    e.Publish();
    SCOPED_TRACE(round);
    EXPECT_EQ(has("device=\"vda\""), round < 4 + Exposition::kMinKeepRounds);
    // The first minute: no interval known yet, so the short keep applies once.
    const bool minute_kept = round < Exposition::kMinKeepRounds || round >= 60;
    EXPECT_EQ(has("qn_cloud_minute{"), minute_kept);
    EXPECT_TRUE(has("qn_os_mem_bytes_used{"));
  }
  EXPECT_TRUE(has("qn_cloud_minute{name=\"x\",host_id=\"1\"} 240\n"));
}

// A count per interval is shown as the running total of the counts sent.
TEST(ExpositionTest, CountsPerIntervalAccumulate) {
  Exposition e(1, testing::TestNaming());
  for (double v : {3.0, 0.0, 4.0}) {
    e.Add(Values({{"os.events.oom.count", v}, {"os.mem.bytes_used", v}}));
    e.Publish();
  }
  const std::string body = Body(e);
  EXPECT_NE(body.find("qn_os_events_total{kind=\"oom\",host_id=\"1\"} 7\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find("qn_os_mem_bytes_used{host_id=\"1\"} 4\n"), std::string::npos);
}

// A scrape renders a snapshot handed over once: later sends and rounds do not change it.
TEST(ExpositionTest, SnapshotIsImmutable) {
  Exposition e(1, testing::TestNaming());
  e.Add(Values({{"os.mem.bytes_used", 1}}));
  e.Publish();
  std::shared_ptr<const Snapshot> held = e.Current();
  for (int i = 0; i < 20; ++i) {
    e.Add(Values({{"os.mem.bytes_used", 2}, {"os.disk.vda.read_sectors", 3}}));
    e.Publish();
  }
  ASSERT_EQ(held->entries.size(), 1u);
  EXPECT_EQ(held->entries[0].value, 1);
  EXPECT_EQ(e.Current()->entries.size(), 2u);
  EXPECT_GT(e.Current()->generation, held->generation);
}

}  // namespace
}  // namespace qn::outputs::prometheus
