/*
 * Checks name cleaning, the warn-once scrubber, sample storage and reuse, pattern matching,
 * flattening, comparison and type checks. Table-driven cases print their input on failure. Most
 * sample tests start from MakeSample, which builds a fresh value each time, so a test can change
 * its own copy freely. The scrubber test swaps the process's log writer for one that collects
 * text, and replaces it again before its buffer goes away.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fatal_error.h"
#include "log/log.h"

namespace qn::telemetry {
namespace {

// '_' is not a kept byte either, so it merges with its neighbours: "a__b" gives "a_b" and "__x"
// gives "x". The case with a zero byte passes its length explicitly, since a plain literal would
// end at that byte.
TEST(ScrubTest, MetricName) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"ABC", "abc"},
      {"a b", "a_b"},
      {"a  b", "a_b"},
      {"a_b", "a_b"},
      {"a__b", "a_b"},
      {"a?b", "a?b"},
      {"\xc3\xa9", ""},     // é: both bytes are "other", nothing written at the start
      {"x\xc3\xa9", "x_"},  // one trailing '_' remains
      {"Disk Read/s (KB)", "disk_read_s_kb_"},
      {"__x", "x"},
      {"a..b", "a..b"},
      {"os.disk.sda.percent_free", "os.disk.sda.percent_free"},
      {std::string_view("a\0b", 3), "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricName(c.in), c.want) << c.in;
}

// Here '.' counts as any other byte: in ".x." the first one is dropped because nothing precedes
// it, and the last one becomes '_'.
TEST(ScrubTest, Component) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"md0.p1", "md0_p1"}, {"sda.1", "sda_1"}, {"eth0:1", "eth0_1"},
      {".x.", "x_"},        {"Qn-Os", "qn_os"}, {"a?b", "a?b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

// Appends each line to a string it does not own, so that string must outlive the writer.
struct LogText : log::LineWriter {
  std::string* out;
  explicit LogText(std::string* o) : out(o) {}
  void WriteLine(std::string_view line) override { out->append(line); }
};

TEST(ScrubTest, ComponentScrubberKeepsEveryPartAndWarnsOnce) {
  std::string logged;
  log::UseWriter(std::make_unique<LogText>(&logged), false);
  ComponentScrubber names("parseThings");
  EXPECT_EQ(names("Eth-0"), "eth_0");
  EXPECT_EQ(logged, "");
  EXPECT_EQ(names(""), "_");
  EXPECT_EQ(names("..."), "_");
  // The flag was set by the first empty result, so this callback must not run; its text would
  // otherwise show up in the log.
  EXPECT_EQ(names("\xc3\xa9", [] { return std::string("never asked"); }), "_");
  // The flag belongs to the object, so a second scrubber still gives its own warning.
  ComponentScrubber other("parseOthers");
  EXPECT_EQ(other("-", [] { return std::string("the record"); }), "_");
  // The capturing writer points at the local string, so it is replaced before the test returns.
  log::UseWriter(nullptr, true);
  const std::string first = "parseThings scrubbed name down to zero: \"\"\n";
  const std::string second = "parseOthers scrubbed name down to zero: the record\n";
  EXPECT_NE(logged.find(first), std::string::npos) << logged;
  EXPECT_NE(logged.find(second), std::string::npos) << logged;
  // Four names cleaned down to nothing, but only one line per scrubber is expected.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
}

TEST(SampleTest, AccumulateAddsWithinOneRound) {
  auto pool = SamplePool::New();
  Sample s = pool->Take(1, ts::Ts(10));
  s.Accumulate("a", 2, kTypeGauge);
  s.Accumulate("a", 3, kTypeGauge);
  s.Put("b", 1, kTypeGauge);
  EXPECT_EQ(s.Get("a").Value, 5);
  pool->Give(std::move(s));
  // A reused sample starts from nothing: the earlier round's entries are only spare.
  Sample again = pool->Take(1, ts::Ts(11));
  // The old "a" with value 5 sits in Spare, where Accumulate does not look. Put therefore reuses
  // its node and overwrites the value, giving 4 and not 9.
  again.Accumulate("a", 4, kTypeGauge);
  EXPECT_EQ(again.Get("a").Value, 4);
  // "b" was not written this round, so it stays in Spare, and Has searches only Points.
  EXPECT_FALSE(again.Has("b"));
}

TEST(MatchTest, Patterns) {
  struct Case {
    std::string_view pattern, name;
    bool match;
    std::string_view sub;
  } cases[] = {
      {"os.disk.%.tput", "os.disk.sda.tput", true, "sda"},
      {"os.disk.%.tput", "os.disk.sda.1.tput", false, ""},
      {"os.disk.%.tput", "os.disk..tput", true, ""},
      {"os.disk.%.percent_free", "os.disk.nvme0n1p2.percent_free", true, "nvme0n1p2"},
      {"os.disk.%.tput", "os.disk.sda.tputx", false, ""},
      {"os.disk.%.tput", "os.disk.sda.tpu", false, ""},
      {"os.disk.%", "os.disk.sda", true, "sda"},
      {"os.disk.%", "os.disk.", false, ""},  // '%' is not tried once the name is used up
      {"abc", "abc", true, ""},
      {"abc", "abd", false, ""},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty text shows that a match without '%' really stores an empty
    // substring, as in "abc" against "abc".
    std::string_view sub = "unset";
    EXPECT_EQ(MatchName(c.pattern, c.name, &sub), c.match) << c.pattern << " " << c.name;
    if (c.match) {
      EXPECT_EQ(sub, c.sub) << c.name;
    }
  }
}

// Four gauges, two of which fit "os.disk.%.tput", while "os.disk.sda.percent_free" shares only the
// start of that pattern.
Sample MakeSample() {
  Sample s;
  s.Host = 7;
  s.Timestamp = ts::Ts(1000);
  s.Add("os.disk.sda.tput", 1.5, kTypeGauge);
  s.Add("os.disk.sdb.tput", 2.5, kTypeGauge);
  s.Add("os.disk.sda.percent_free", 40, kTypeGauge);
  s.Add("os.mem.bytes_free", 1024, kTypeGauge);
  return s;
}

TEST(SampleTest, AddGetHas) {
  Sample s = MakeSample();
  EXPECT_EQ(s.GetNumMetrics(), 4u);
  s.Add("os.mem.bytes_free", 2048, kTypeCounter);  // replaces
  EXPECT_EQ(s.GetNumMetrics(), 4u);
  EXPECT_EQ(s.Get("os.mem.bytes_free"), (Specimen{"os.mem.bytes_free", 2048, kTypeCounter}));
  EXPECT_TRUE(s.Has("os.mem.bytes_free"));
  // Lookup is by the exact name; a leading part of a stored name does not count.
  EXPECT_FALSE(s.Has("os.mem"));
  EXPECT_EQ(s.Get("absent"), Specimen{});
  EXPECT_EQ(s.GetAll().at("os.disk.sdb.tput").Value, 2.5);
}

TEST(SampleTest, GetMatches) {
  Sample s = MakeSample();
  auto m = s.GetMatches("os.disk.%.tput");
  ASSERT_EQ(m.size(), 2u);
  // The map's order is unspecified, so the matches are sorted before they are checked by index.
  std::sort(m.begin(), m.end(), [](auto& a, auto& b) { return a.Substring < b.Substring; });
  EXPECT_EQ(m[0].Substring, "sda");
  EXPECT_EQ(m[0].Match, (Specimen{"os.disk.sda.tput", 1.5, kTypeGauge}));
  EXPECT_EQ(m[1].Substring, "sdb");
  EXPECT_TRUE(s.GetMatches("os.net.%.bytes").empty());
}

TEST(SampleTest, GetObservations) {
  Sample s = MakeSample();
  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 4u);
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 7u);
    EXPECT_EQ(o.Timestamp, ts::Ts(1000));
    EXPECT_EQ(o.Rate, 0);
    // Each observation is looked up by its own name, which keeps the check independent of the
    // map's order.
    EXPECT_EQ(o.GetSpecimen(), s.Get(o.Name));
    EXPECT_EQ(o.GetObservationKey(), (ObservationKey{7, o.Name}));
    EXPECT_EQ(o.GetDataPoint(), (DataPoint{o.Value, ts::Ts(1000)}));
  }
}

TEST(SampleTest, Equal) {
  Sample a = MakeSample();
  Sample b = MakeSample();
  b.Host = 8;
  b.Timestamp = ts::Ts(2000);
  EXPECT_TRUE(a.Equal(b));  // host and timestamp are not compared

  Sample c = MakeSample();
  // Same name and value, so only the replaced type can make the samples differ.
  c.Add("os.mem.bytes_free", 1024, kTypeCounter);
  EXPECT_FALSE(a.Equal(c));  // type differs
  Sample d = MakeSample();
  d.Add("os.mem.bytes_free", 1025, kTypeGauge);
  EXPECT_FALSE(a.Equal(d));
  Sample e = MakeSample();
  // Five names against four: the size check rejects the pair in both directions.
  e.Add("extra", 1, kTypeGauge);
  EXPECT_FALSE(a.Equal(e));
  EXPECT_FALSE(e.Equal(a));
  // Same size, different names.
  Sample f = MakeSample();
  // Removing one name and adding another keeps the count at four, so the difference has to be
  // found by name lookup.
  f.Points.erase("os.mem.bytes_free");
  f.Add("os.mem.bytes_used", 1024, kTypeGauge);
  EXPECT_FALSE(a.Equal(f));

  Sample n1, n2;
  // Both values are NaN, which compares unequal even to itself.
  n1.Add("x", std::numeric_limits<double>::quiet_NaN(), kTypeGauge);
  n2.Add("x", std::numeric_limits<double>::quiet_NaN(), kTypeGauge);
  EXPECT_FALSE(n1.Equal(n2));
  EXPECT_TRUE(Sample{}.Equal(Sample{}));
}

TEST(CheckTypeTest, OnlyFourLetters) {
  for (uint8_t t : {'g', 'd', 'c', 't'}) EXPECT_NO_THROW(CheckType(t));
  try {
    CheckType('x');
    // Reached only if CheckType returns normally.
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "unimplemented type x");
  }
  // Zero is the default Type of a Specimen, so a value whose type was never set is rejected.
  EXPECT_THROW(CheckType(0), FatalError);
}

}  // namespace
}  // namespace qn::telemetry
