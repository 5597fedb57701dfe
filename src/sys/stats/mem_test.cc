/*
 * Checks the memory and load parsers on recorded files and on short hand-written texts, then runs
 * the collectors end to end. The parser tests compare values, types and exact error messages. The
 * collector test reads the /proc of the machine it runs on, then a fixture tree, and last a
 * temporary tree whose files are broken and mended between ticks. All its runs report to one
 * registry, so each check of a state has to follow the run it is about.
 */
#include "sys/stats/mem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/file.h"
#include "sys/stats/testing.h"

namespace qn::sys::stats {
namespace {

using testing::Fixture;
using testing::FixtureText;
using testing::T;
using testing::V;

TEST(MemStatusTest, ParsesRealMeminfoAndVmstat) {
  Result<telemetry::PointMap> r =
      parseMemStatusLinux(FixtureText("proc/meminfo"), FixtureText("proc/vmstat"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const telemetry::PointMap& m = *r;
  EXPECT_EQ(V(m, "os.mem.bytes_total"), 24683588.0 * 1024);
  EXPECT_EQ(T(m, "os.mem.bytes_total"), 'g');
  EXPECT_GT(V(m, "os.mem.bytes_commited_as"), 0);
  EXPECT_EQ(V(m, "os.mem.page_faults"), 42691550);
  EXPECT_EQ(T(m, "os.mem.page_faults"), 'd');
  EXPECT_EQ(V(m, "os.mem.pages_free"), 1039007);
  EXPECT_EQ(T(m, "os.mem.pages_free"), 'g');
  // This kernel writes allocstall_<zone> and pgsteal_kswapd: both metrics are still sent.
  EXPECT_EQ(V(m, "os.mem.alloc_stall_calls"), 0);
  EXPECT_EQ(V(m, "os.mem.kswapd_steal"), 0);
  // Total less free, buffers and cached, in kB as the fixture has them: 2799236 kB. Whole numbers
  // of this size are exact in a double, so EXPECT_EQ will do.
  const double used = (24683588.0 - 18393020 - 15712 - 3475620) * 1024;
  EXPECT_EQ(V(m, "os.mem.bytes_used"), used);
  // The division rounds, so the percentages are compared with a tolerance.
  EXPECT_DOUBLE_EQ(V(m, "os.mem.percent_available"),
                   (24683588.0 * 1024 - used) / (24683588.0 * 1024) * 100);
  EXPECT_DOUBLE_EQ(V(m, "os.mem.percent_used"), 100 - V(m, "os.mem.percent_available"));
  EXPECT_EQ(V(m, "os.mem.bytes_swap_used"), 0);
  EXPECT_FALSE(m.contains("os.mem.compact_pages_moved"));  // not written by this kernel
  // 45 points in all; the two summed counters are among the ten from vmstat.
  EXPECT_EQ(m.size(), 31u + 10 + 4);  // every meminfo row, vmstat rows but one, computed
}

TEST(MemStatusTest, TableRowsComputedValuesAndErrors) {
  // Old kernel keys and new ones, zone sums, a missing Buffers: line.
  Result<telemetry::PointMap> r = parseMemStatusLinux(
      "MemTotal:  16384 kB\nMemFree: 4096 kB\nCached: 2048 kB\nSwapTotal: 100 kB\n"
      "SwapFree: 40 kB\n",
      "pswpin 12\nallocstall_dma 1\nallocstall_normal 5\nallocstall_movable 2\n"
      "pgsteal_kswapd 77\npgsteal_direct 9\nunknown_key 3\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r, "os.mem.bytes_total"), 16777216);
  EXPECT_EQ(V(*r, "os.mem.pages_swapped_in"), 12);
  EXPECT_EQ(T(*r, "os.mem.pages_swapped_in"), 'd');
  // The three zones add up: 1 + 5 + 2.
  EXPECT_EQ(V(*r, "os.mem.alloc_stall_calls"), 8);
  EXPECT_EQ(T(*r, "os.mem.alloc_stall_calls"), 'd');
  // "pgsteal_direct 9" stays out of this sum, which would otherwise be 86.
  EXPECT_EQ(V(*r, "os.mem.kswapd_steal"), 77);
  EXPECT_EQ(V(*r, "os.mem.bytes_used"), (16384 - 4096 - 2048) * 1024.0);
  // 6144 of 16384 kB are not used. 37.5 and 62.5 have exact binary forms, so no tolerance is
  // needed.
  EXPECT_EQ(V(*r, "os.mem.percent_available"), 37.5);
  EXPECT_EQ(V(*r, "os.mem.percent_used"), 62.5);
  EXPECT_EQ(V(*r, "os.mem.bytes_swap_used"), 60 * 1024.0);

  // An empty meminfo text is no error as long as vmstat yields something, here the two summed
  // counters under their old names.
  r = parseMemStatusLinux("", "allocstall 4\nkswapd_steal 6\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r, "os.mem.alloc_stall_calls"), 4);
  EXPECT_EQ(V(*r, "os.mem.kswapd_steal"), 6);
  EXPECT_EQ(V(*r, "os.mem.bytes_swap_used"), 0);

  // Nothing used (free + buffers + cached cover the total): no used or percent values.
  r = parseMemStatusLinux("MemTotal: 100 kB\nMemFree: 60 kB\nBuffers: 20 kB\nCached: 20 kB\n", "");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->contains("os.mem.bytes_used"));
  EXPECT_FALSE(r->contains("os.mem.percent_available"));
  EXPECT_FALSE(r->contains("os.mem.percent_used"));

  struct Bad {
    std::string meminfo, vmstat, error;
  };
  // A key without a value fails the parse in either text, even after a sound line in the other.
  // The last two cases fail differently: unknown keys that do have a value are skipped, so only
  // the final check for an empty result reports them.
  for (const Bad& b : {
           Bad{"MemTotal: 1 kB\n", "pswpin\n",
               "Unexpected number of elements in line from /proc/meminfo or /proc/vmstat: 1"},
           Bad{"MemTotal:\n", "",
               "Unexpected number of elements in line from /proc/meminfo or /proc/vmstat: 1"},
           Bad{"", "", "No samples to return after parsing /proc/meminfo & /proc/vmstat"},
           Bad{"\x01\x02 \xff\n", "garbage here\n",
               "No samples to return after parsing /proc/meminfo & /proc/vmstat"},
       }) {
    Result<telemetry::PointMap> e = parseMemStatusLinux(b.meminfo, b.vmstat);
    ASSERT_FALSE(e.ok()) << b.meminfo << b.vmstat;
    EXPECT_EQ(e.error().message(), b.error);
  }
}

TEST(LoadavgTest, FirstValueOrError) {
  Result<telemetry::PointMap> r = parseLoadavgLinux(FixtureText("proc/loadavg"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r, "os.cpu.loadavg"), 11.34);
  r = parseLoadavgLinux("0.52 0.58 0.59 1/467 12345\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r, "os.cpu.loadavg"), 0.52);
  EXPECT_EQ(T(*r, "os.cpu.loadavg"), 'g');
  // The averages and process numbers after the first field are not stored.
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(parseLoadavgLinux("").error().message(),
            "unusable number of elements in line from /proc/loadavg: 0");
  // A blank first line is an error; the number on the second is not looked at.
  EXPECT_EQ(parseLoadavgLinux("  \n0.5\n").error().message(),
            "unusable number of elements in line from /proc/loadavg: 0");
  EXPECT_EQ(parseLoadavgLinux("x.5 1 2\n").error().message(),
            "could not parse first element of /proc/loadavg: strconv.ParseFloat: parsing "
            "\"x.5\": invalid syntax");
}

// A private tree whose files the test breaks and mends between runs.
class Tree {
 public:
  // mkdtemp replaces the X's inside `root_` itself, so the template must be stored there first. A
  // constructor cannot use ASSERT_*, which returns from the function, hence the abort.
  Tree() {
    root_ = "/tmp/qn-memtree-XXXXXX";
    if (::mkdtemp(root_.data()) == nullptr) std::abort();
  }
  ~Tree() { (void)std::system(("rm -rf " + root_).c_str()); }
  void Write(const std::string& rel, const std::string& text) {
    // Opening truncates the old content, and the temporary stream closes at the end of the
    // statement, so the text is in the file when Write returns.
    std::ofstream(root_ + "/" + rel) << text;
  }
  void Remove(const std::string& rel) { ::unlink((root_ + "/" + rel).c_str()); }
  // The files lie directly in the tree's root, which stands in for /proc.
  Roots roots() const { return Roots::From(root_, root_); }

 private:
  std::string root_;
};

TEST(MemCollectorTest, LiveFilesFixtureTreeAndBrokenFiles) {
  checkin::Registry registry;
  auto live = testing::RunTicks(registry, "stats.GetMemStatus", 2,
                                [](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                  GetMemStatus(out, 7, ticks, st, Roots());
                                });
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1].Host, 7u);
  EXPECT_EQ(live[1].Timestamp, ts::Ts(1'700'000'001));
  // Live values differ from machine to machine, so only their presence and sign are checked.
  EXPECT_GT(live[0].Get("os.mem.bytes_total").Value, 0);
  EXPECT_TRUE(live[0].Has("os.mem.page_faults"));
  EXPECT_EQ(registry.getState("stats.GetMemStatus"), "OK");

  auto load = testing::RunTicks(registry, "stats.GetLoadavg", 1,
                                [](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                  GetLoadavg(out, 7, ticks, st, Roots());
                                });
  ASSERT_EQ(load.size(), 1u);
  // An idle machine may well have a load of exactly 0.
  EXPECT_GE(load[0].Get("os.cpu.loadavg").Value, 0);
  EXPECT_EQ(registry.getState("stats.GetLoadavg"), "OK");

  auto fixture = testing::RunTicks(registry, "stats.GetMemStatus", 1,
                                   [](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                     GetMemStatus(out, 7, ticks, st, testing::FixtureRoots());
                                   });
  ASSERT_EQ(fixture.size(), 1u);
  EXPECT_EQ(fixture[0].Get("os.mem.bytes_total").Value, 24683588.0 * 1024);

  // Missing, empty, truncated and garbled files: no sample and Error, each logged under its
  // step; the collector goes on and recovers when the files are sound again.
  Tree tree;
  const std::string pid = fmt::format("pid[{}] ", ::getpid());
  // `breakIt` damages a tree that was just written whole. `logged` holds "{root}" where the path
  // goes, since the directory's name is known only at run time.
  struct Case {
    std::function<void(Tree&)> breakIt;
    std::string logged;
  };
  const std::string meminfo = FixtureText("proc/meminfo");
  const std::string vmstat = FixtureText("proc/vmstat");
  // The last case cuts vmstat just before the first space from offset 40 on, which leaves a key
  // without its value at the end.
  for (const Case& c : std::vector<Case>{
           {[](Tree& t) { t.Remove("meminfo"); },
            "[WARN] " + pid +
                "proc-meminfo/open: open {root}/meminfo: No such file or directory\n"},
           {[](Tree& t) { t.Remove("vmstat"); },
            "[WARN] " + pid + "proc-vmstat/open: open {root}/vmstat: No such file or directory\n"},
           {[](Tree& t) {
              // Both have to be empty to get this message: points from one sound file would be
              // enough for a sample.
              t.Write("meminfo", "");
              t.Write("vmstat", "");
            },
            "[WARN] " + pid +
                "proc-meminfo-vmstat/parse: No samples to return after parsing /proc/meminfo & "
                "/proc/vmstat\n"},
           {[&](Tree& t) { t.Write("vmstat", vmstat.substr(0, vmstat.find(' ', 40))); },
            "[WARN] " + pid +
                "proc-meminfo-vmstat/parse: Unexpected number of elements in line from "
                "/proc/meminfo or /proc/vmstat: 1\n"},
       }) {
    tree.Write("meminfo", meminfo);
    tree.Write("vmstat", vmstat);
    c.breakIt(tree);
    testing::LogCapture cap;
    Roots roots = tree.roots();
    std::vector<telemetry::Sample> got = testing::RunBrokenThenMended(
        registry, "stats.GetMemStatus", 2,
        [&](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
          GetMemStatus(out, 7, ticks, st, roots);
        },
        [&] {
          // Checked before the files are mended, because the good tick that follows sets the state
          // back to OK.
          EXPECT_EQ(registry.getState("stats.GetMemStatus"), "Error");
          tree.Write("meminfo", meminfo);
          tree.Write("vmstat", vmstat);
        });
    std::string want = c.logged;
    std::string root = Roots(roots).proc;
    // 6 is the length of "{root}"; the loop ends once no placeholder is left.
    for (size_t p; (p = want.find("{root}")) != std::string::npos;) want.replace(p, 6, root);
    EXPECT_EQ(cap.text(), want);  // the second failure falls inside the back-off
    ASSERT_EQ(got.size(), 1u);
    // The ticks at seconds 0 and 1 failed, so the only sample is that of the third tick.
    EXPECT_EQ(got[0].Timestamp, ts::Ts(1'700'000'002));
    EXPECT_EQ(registry.getState("stats.GetMemStatus"), "OK");
  }
}

}  // namespace
}  // namespace qn::sys::stats
