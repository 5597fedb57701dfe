#include "sys/ps/procstats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/telemetry/timeseries/deriver.h"

namespace qn::sys::ps {
namespace {

// A real line of /proc/<pid>/stat (cat on this machine).
constexpr std::string_view kCatLine =
    "18190 (cat) R 18184 18184 4516 0 -1 4194304 102 0 0 0 7 3 0 0 20 0 1 0 86438 3133440 407 "
    "18446744073709551615 94905878839296 94905878859177 140725447522624 0 0 0 0 0 0 0 0 0 17 1 "
    "0 0 0 0 0 94905878875184 94905878876800 94906836881408 140725447531136 140725447531156 "
    "140725447531156 140725447532523 0\n";

TEST(ProcStats, ParsesRealLine) {
  ProcStats s;
  ASSERT_TRUE(newProcStats(18190, kCatLine, s).ok());
  EXPECT_EQ(s.Pid(), 18190);
  EXPECT_EQ(s.Comm(), "cat");
  EXPECT_EQ(s.State(), "R");
  EXPECT_EQ(s.Ppid(), 18184);
  EXPECT_EQ(s.TtyNr(), 0);
  EXPECT_EQ(s.Tpgid(), -1);
  EXPECT_EQ(s.Flags(), 4194304u);
  EXPECT_EQ(s.Utime(), 7u);
  EXPECT_EQ(s.Stime(), 3u);
  EXPECT_EQ(s.Priority(), 20);
  EXPECT_EQ(s.Starttime(), 86438u);
  EXPECT_EQ(s.Vsize(), 3133440u);
  EXPECT_EQ(s.Rss(), 407u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(s.Rsslim(), 18446744073709551615u);
  EXPECT_EQ(s.ExitSignal(), 17);
  EXPECT_EQ(s.Processor(), 1);
  EXPECT_EQ(s.CGuestTime(), 0);
  // Fields past the 44th are ignored.
  EXPECT_EQ(s.FieldText(44), "0");
}

TEST(ProcStats, CommandNamesWithSpacesAndParentheses) {
  struct Case {
    std::string line;
    std::string comm;
    std::string state;
  };
  const Case cases[] = {
      {"42 (my (odd) prog) S 1 2 3\n", "my (odd) prog", "S"},
      {"42 (a) b) R 1\n", "a) b", "R"},
      {"42 (kworker/0:1) I 1\n", "kworker/0:1", "I"},
      {"42 () Z 1\n", "", "Z"},
      {"42 ((sd-pam)) S 1\n", "(sd-pam)", "S"},
  };
  for (const Case& c : cases) {
    ProcStats s;
    ASSERT_TRUE(newProcStats(42, c.line, s).ok()) << c.line;
    EXPECT_EQ(s.Comm(), c.comm);
    EXPECT_EQ(s.State(), c.state);
    EXPECT_EQ(s.Ppid(), 1) << c.line;
  }
}

TEST(ProcStats, BadLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"42 (cat)", "Bad format: unexpected end of line"},
      {"42 cat R 1", "Bad format: command not found"},
      {"42 (", "Bad format: command not found"},
      {"", "Bad format: command not found"},
      {"42 (cat R 1", "Bad format: command not properly ended"},
      {"4)2 (cat R 1", "Bad format: command not properly ended"},
  };
  for (const auto& [line, err] : cases) {
    ProcStats s;
    EXPECT_EQ(newProcStats(42, line, s).message(), err) << line;
  }
}

TEST(ProcStats, ShortLineAndBadFieldsReadAsZero) {
  // Twenty fields: Rss (24) and later read 0; a sign in an unsigned field or a value out of
  // range reads 0 as well.
  ProcStats s;
  ASSERT_TRUE(
      newProcStats(7, "7 (x) S -5 2 3 4 5 -6 7 8 9 10 99999999999999999999999 12 -13 +14 15 16 17",
                   s)
          .ok());
  EXPECT_EQ(s.Ppid(), -5);
  EXPECT_EQ(s.Flags(), 0u);  // "-6"
  EXPECT_EQ(s.Utime(), 0u);  // out of range
  EXPECT_EQ(s.Cutime(), -13);
  EXPECT_EQ(s.Cstime(), 14);
  EXPECT_EQ(s.NumThreads(), 17);
  EXPECT_EQ(s.Itrealvalue(), 0u);  // field 21 and later are absent
  EXPECT_EQ(s.Rss(), 0u);
  EXPECT_EQ(s.CGuestTime(), 0);
}

TEST(ProcStats, ReadsLiveOwnProcess) {
  ReadBuffer buf(16);  // grows as needed
  ProcStats s;
  StatReadResult r = ReadProcStats(Roots{}, static_cast<int>(::getpid()), buf, s);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(s.Ppid(), ::getppid());
  EXPECT_GT(s.Vsize(), 0u);
  EXPECT_GT(s.Rss(), 0u);

  StatReadResult gone = ReadProcStats(Roots{}, 999999999, buf, s);
  EXPECT_FALSE(gone.error.ok());
  EXPECT_TRUE(gone.vanished());
}

TEST(IOStats, Parse) {
  Result<ioStats> full = parseIOstats(
      "rchar: 6976\nwchar: 1\nsyscr: 10\nsyscw: 2\nread_bytes: 4096\nwrite_bytes: 8192\n"
      "cancelled_write_bytes: 3\n");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (ioStats{6976, 1, 10, 2, 4096, 8192, 3}));

  Result<ioStats> partial = parseIOstats("rchar: 5\nwchar: 7\nother: 9\nwrite_bytes: 4");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(*partial, (ioStats{5, 7, 0, 0, 0, 0, 0}));  // the unterminated last line is unused

  EXPECT_EQ(parseIOstats("rchar: 5\nsyscr: x\n").error().message(),
            "strconv.ParseUint: parsing \"x\": invalid syntax");
  EXPECT_EQ(parseIOstats("").error().message(), "failed to parse any IO counters");
  EXPECT_EQ(parseIOstats("garbage\n: 5\nrchar:\n").error().message(),
            "failed to parse any IO counters");
}

TEST(IOStats, LiveProbe) {
  ReadBuffer buf(512);
  Result<ioStats> own = ReadIOStats(Roots{}, static_cast<int>(::getpid()), buf);
  EXPECT_EQ(own.ok(), ioStatsAvailable());
  if (own.ok()) {
    EXPECT_GT(own->Rchar, 0u);
  }
}

TEST(Statm, SizesInBytes) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    std::string text;
    bool ok;
    uint64_t vsize, rss;
  };
  const Case cases[] = {
      {"2276 1163 770 201 0 324 0\n", true, 2276 * page, 1163 * page},  // copied from a host
      {"0 0 0 0 0 0 0\n", true, 0, 0},                                  // a kernel thread
      {"2276 1163 770 201 0 324 0", false, 0, 0},                       // no line end: cut
      {"2276\n", false, 0, 0},
      {"2276 -3 770\n", false, 0, 0},
      {"x 1\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    std::optional<StatmSizes> s = parseStatm(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (s) {
      EXPECT_EQ(s->vsize, c.vsize);
      EXPECT_EQ(s->rss, c.rss);
    }
  }
}

TEST(ProgramData, Comparators) {
  programData a, b;
  a.sums.userTime = 5;
  b.sums.userTime = 5;
  b.sums.residentMem = 1;
  EXPECT_TRUE(CompUticks(a, b));  // equal values compare true both ways
  EXPECT_TRUE(CompUticks(b, a));
  EXPECT_TRUE(CompResidentMem(a, b));
  EXPECT_FALSE(CompResidentMem(b, a));
}

// The rates kept as integer counters with one timestamp are those of a deriver fed the same
// readings, to the bit: 0 for the first reading, when time does not advance or goes back and
// after a counter reset; fractions where more than a second passed; counters beyond 2^53.
TEST(CounterRate, SameAsTheDeriver) {
  struct Reading {
    uint64_t value;
    uint32_t t;
  };
  const std::vector<std::vector<Reading>> runs = {
      {{100, 1000}, {160, 1001}, {161, 1004}, {161, 1005}},
      {{5, 10}, {9, 10}, {12, 9}, {20, 12}},  // time stands still, goes back
      {{50, 1}, {20, 2}, {27, 3}},            // reset
      {{0, 0}, {7, 5}, {9, 6}},               // a reading at time 0
      {{(uint64_t{1} << 53) + 1, 7}, {(uint64_t{1} << 53) + 3, 8}, {UINT64_MAX, 11}},
  };
  for (const auto& run : runs) {
    timeseries::Deriver d;
    uint64_t prev = 0;
    ts::Ts prevAt;
    for (const Reading& r : run) {
      const double want = d.Add(static_cast<double>(r.value), ts::Ts(r.t));
      const double got = counterRate(prev, prevAt, r.value, ts::Ts(r.t));
      EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0)
          << r.value << " at " << r.t << ": " << want << " vs " << got;
      prev = r.value;
      prevAt = ts::Ts(r.t);
    }
  }
}

}  // namespace
}  // namespace qn::sys::ps
