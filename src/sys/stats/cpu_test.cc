/*
 * Tests the CPU parsers on fixture files and hand-written text, then the collectors on the live
 * /proc and on a path that does not exist, and last the start-up check of a source file. The
 * parser tests compare exact values, types and point counts, so a new metric changes the expected
 * sizes. The collector tests fill and close the tick queue first, which lets the collector run on
 * the test's own thread and return once the ticks are used up. Log output is checked by swapping
 * in a capturing writer for a while.
 */
#include "sys/stats/cpu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/file.h"
#include "log/log.h"
#include "sys/paths.h"
#include "sys/stats/testing.h"

namespace qn::sys::stats {
namespace {

using testing::Fixture;
using testing::T;
using testing::V;

// /proc/stat of a two-processor test machine.
TEST(CpuStatusTest, ParsesRealProcStat) {
  Result<std::string> text = ReadFile(Fixture("proc/stat"));
  ASSERT_TRUE(text.ok());
  Result<CpuStatus> r = parseCpuStatusLinux(*text, CpuTotals());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const telemetry::PointMap& m = r->points;
  // cpu  119904 0 33470 141594 364 0 199 0 0 0
  EXPECT_EQ(V(m, "os.cpu.user_us"), 119904e4);
  EXPECT_EQ(V(m, "os.cpu.sys_us"), 33470e4);
  EXPECT_EQ(V(m, "os.cpu.idle_us"), 141594e4);
  EXPECT_EQ(V(m, "os.cpu.guest_nice_us"), 0);
  // The sum of the non-idle columns in ticks, times 1e4 for microseconds; nice and the last three
  // columns are 0 in this file.
  const double busy = (119904 + 33470 + 364 + 199) * 1e4;
  EXPECT_EQ(V(m, "os.cpu.total_us"), busy);
  // The previous totals are zero, so the elapsed time is the whole of busy plus idle.
  EXPECT_EQ(V(m, "os.cpu.util_pml"), std::floor(1000 * busy / (busy + 141594e4)));
  EXPECT_EQ(V(m, "os.cpu.cores.count"), 2);
  EXPECT_EQ(V(m, "os.cpu.intr"), 647395);
  EXPECT_EQ(V(m, "os.cpu.ctxt"), 1062934);
  EXPECT_EQ(V(m, "os.cpu.processes"), 17994);
  EXPECT_EQ(V(m, "os.cpu.procs_running"), 7);
  EXPECT_EQ(V(m, "os.cpu.procs_blocked"), 0);
  // 'd' marks a counter, 'g' a gauge; the derived total is a counter like the columns it sums.
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, uint8_t>>{{"os.cpu.user_us", 'd'},
                                                    {"os.cpu.intr", 'd'},
                                                    {"os.cpu.total_us", 'd'},
                                                    {"os.cpu.procs_running", 'g'},
                                                    {"os.cpu.util_pml", 'g'},
                                                    {"os.cpu.cores.count", 'g'}}) {
    EXPECT_EQ(T(m, name), type) << name;
  }
  // Lines whose key the parser does not name are passed over without an error.
  EXPECT_FALSE(m.contains("os.cpu.btime"));
  EXPECT_FALSE(m.contains("os.cpu.softirq"));
  // Ten columns, five named lines (intr, ctxt, processes and the two procs_ gauges) and three
  // derived points.
  EXPECT_EQ(m.size(), 10u + 5 + 3);
  EXPECT_EQ(r->totals.busy, busy);
  EXPECT_EQ(r->totals.idle, 141594e4);
}

TEST(CpuStatusTest, EdgeCases) {
  // Only four values: user, nice, sys, idle; busy is the sum of the first three.
  Result<CpuStatus> r = parseCpuStatusLinux("cpu 10 20 30 40\n", CpuTotals());
  ASSERT_TRUE(r.ok());
  // Four columns plus total_us, util_pml and cores.count.
  EXPECT_EQ(r->points.size(), 4u + 3);
  EXPECT_EQ(V(r->points, "os.cpu.total_us"), 60e4);
  EXPECT_FALSE(r->points.contains("os.cpu.io_wait_us"));

  // Eight processor lines are counted, not reported; values beyond ten and bad numbers.
  std::string text = "cpu 1 2 3 4 5 6 7 8 9 10 11 12\n";
  for (int i = 0; i < 8; ++i) text += fmt::format("cpu{} 1 1 1 1\n", i);
  // "cpuX" is no processor because X is not a digit, the blank line is skipped, and the value "x"
  // counts as 0.
  text += "cpuX 5\n\nprocs_blocked x\n";
  r = parseCpuStatusLinux(text, CpuTotals());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(r->points, "os.cpu.cores.count"), 8);
  EXPECT_EQ(V(r->points, "os.cpu.guest_nice_us"), 10e4);
  EXPECT_EQ(V(r->points, "os.cpu.procs_blocked"), 0);
  EXPECT_FALSE(r->points.contains("os.cpu0.user_us"));

  struct Bad {
    std::string text;
    std::string error;
  };
  // One single-field line fails the whole text even after a good "cpu" line. A lone "cpu0" line
  // raises the core count but yields no sample, so the second text ends as the empty one does.
  for (const Bad& b :
       {Bad{"cpu 1 2 3 4\nlonely\n",
            "Unexpected number of elements in line from "
            "/proc/stat: 1"},
        Bad{"cpu0 1 2 3 4\nbtime 5\n", "No samples to return after parsing /proc/stat"},
        Bad{"", "No samples to return after parsing /proc/stat"}}) {
    Result<CpuStatus> e = parseCpuStatusLinux(b.text, CpuTotals());
    ASSERT_FALSE(e.ok()) << b.text;
    EXPECT_EQ(e.error().message(), b.error);
  }
}

// Utilisation between two readings one second apart on a four-processor machine.
TEST(CpuStatusTest, UtilisationBetweenReadings) {
  // User and idle are the only columns that are not zero, so busy equals user.
  auto stat = [](long user, long idle) { return fmt::format("cpu {} 0 0 {} 0 0 0\n", user, idle); };
  Result<CpuStatus> first = parseCpuStatusLinux(stat(1000, 9000), CpuTotals());
  ASSERT_TRUE(first.ok());
  struct Case {
    long user, idle;
    double want;
  };
  // Against 1000 busy and 9000 idle ticks, every case has 400 ticks elapsed: 0, 100 and 400 of
  // them busy give 0, 250 and 1000 per mille.
  for (Case c : {Case{1000, 9400, 0}, Case{1100, 9300, 250}, Case{1400, 9000, 1000}}) {
    Result<CpuStatus> next = parseCpuStatusLinux(stat(c.user, c.idle), first->totals);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(V(next->points, "os.cpu.util_pml"), c.want) << c.user;
  }
  // No time passed: no utilisation rather than a division by zero.
  Result<CpuStatus> same = parseCpuStatusLinux(stat(1000, 9000), first->totals);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->points.contains("os.cpu.util_pml"));
}

TEST(CpuFreqTest, SumsProcessors) {
  Result<std::string> text = ReadFile(Fixture("proc/cpuinfo"));
  ASSERT_TRUE(text.ok());
  Result<telemetry::PointMap> r = parseCpuFreqLinux(*text);
  ASSERT_TRUE(r.ok());
  EXPECT_DOUBLE_EQ(V(*r, "os.cpu.freq_mhz"), 2 * 2096.018);
  EXPECT_EQ(T(*r, "os.cpu.freq_mhz"), 'g');

  // 2400 + 1200.5 = 3600.5: the "x" line has the wrong prefix and the last line has two colons, so
  // neither adds anything.
  r = parseCpuFreqLinux("cpu MHz\t\t: 2400.000\nx\ncpu MHz\t\t: 1200.5\ncpu MHz: 1: 2\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r, "os.cpu.freq_mhz"), 3600.5);
  // Without a "cpu MHz" line the point is still there, with the value 0.
  r = parseCpuFreqLinux("processor : 0\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r, "os.cpu.freq_mhz"), 0);
  r = parseCpuFreqLinux("cpu MHz : fast\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Error parsing /proc/cpuinfo - cpu MHz line: strconv.ParseFloat: parsing \"fast\": "
            "invalid syntax");
}

// Collects log lines in a string owned by the test, which must outlive the writer. Lines are
// appended as they come, so the expected texts carry the newline themselves.
struct Capture : log::LineWriter {
  std::string* out;
  explicit Capture(std::string* o) : out(o) {}
  void WriteLine(std::string_view line) override { out->append(line); }
};

// The collectors on live files: one sample per tick stamped with the tick's second; a missing
// source costs the tick its sample, logs once through the back-off logger and reports Error.
TEST(CpuCollectorTest, SamplesPerTickAndReportsFailures) {
  checkin::Registry registry;
  auto state = registry.Start("stats.GetCpusStatus");
  SampleQueue out(10);
  TickQueue ticks(3);
  const polytick::Time t0 = polytick::Time(std::chrono::seconds(1'700'000'000));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticks.Put(t0 + std::chrono::seconds(i)));
  // Closing now lets the collector work off the three queued ticks and then return; with the queue
  // left open the call below would not end.
  ticks.Close();
  GetCpusStatus(out, 42, ticks, *state, Roots());
  ASSERT_EQ(out.Size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    std::optional<telemetry::Sample> s = out.TryGet();
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp, ts::Ts(1'700'000'000 + i));
    EXPECT_TRUE(s->Has("os.cpu.user_us"));
    // The processor count of the machine running the test is unknown, so only a lower bound is
    // checked.
    EXPECT_GE(s->Get("os.cpu.cores.count").Value, 1);
  }
  EXPECT_EQ(registry.getState("stats.GetCpusStatus"), "OK");

  auto fstate = registry.Start("stats.GetCpusFreq");
  TickQueue fticks(1);
  ASSERT_TRUE(fticks.Put(t0));
  fticks.Close();
  GetCpusFreq(out, 42, fticks, *fstate, Roots());
  ASSERT_EQ(out.Size(), 1u);
  EXPECT_TRUE(out.TryGet()->Has("os.cpu.freq_mhz"));

  std::string logged;
  log::UseWriter(std::make_unique<Capture>(&logged), false);
  TickQueue bad(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bad.Put(t0 + std::chrono::seconds(i)));
  bad.Close();
  GetCpusStatus(out, 42, bad, *state, Roots::From("/nonexistent-proc", "/nonexistent-sys"));
  // Puts the capturing writer out of use before `logged` goes out of scope, since it holds a plain
  // pointer to it.
  log::UseWriter(nullptr, true);
  EXPECT_EQ(out.Size(), 0u);
  EXPECT_EQ(registry.getState("stats.GetCpusStatus"), "Error");
  // Three failed ticks one second apart, yet exactly one line.
  EXPECT_EQ(logged,
            fmt::format("[WARN] pid[{}] proc-stat/open: open /nonexistent-proc/stat: No such file "
                        "or directory\n",
                        ::getpid()));
}

TEST(ValidStatFileTest, ExistsReadableNotEmpty) {
  std::string logged;
  log::UseWriter(std::make_unique<Capture>(&logged), false);
  std::string dir = "/tmp/qn-stats-XXXXXX";
  // mkdtemp replaces the X's in place, so `dir` holds the real path from here on.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::ofstream(dir + "/empty").close();
  EXPECT_TRUE(validStatFile("GetDisksStatus", Fixture("proc/stat")));
  EXPECT_FALSE(validStatFile("GetDisksStatus", dir + "/missing"));
  EXPECT_FALSE(validStatFile("GetDisksStatus", dir + "/empty"));
  // A directory can be opened but not read, which reaches the "cannot read" branch.
  EXPECT_FALSE(validStatFile("GetDisksStatus", dir));
  log::UseWriter(nullptr, true);
  const std::string pid = fmt::format("pid[{}] ", ::getpid());
  // Three lines in the order of the calls; the good file logs nothing.
  EXPECT_EQ(logged, "[INFO] " + pid + "GetDisksStatus: " + dir +
                        "/missing does not exist; exiting\n" + "[INFO] " + pid +
                        "GetDisksStatus: " + dir + "/empty is empty; exiting\n" + "[INFO] " + pid +
                        "GetDisksStatus: cannot read " + dir + "; exiting: read " + dir +
                        ": Is a directory\n");
  ::unlink((dir + "/empty").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace qn::sys::stats
