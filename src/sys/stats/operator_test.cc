/*
 * Tests the parsers behind the operator collector first, then the link reader, then the collector
 * and its task. Parser tests compare fixtures and broken texts with exact values and error
 * messages. The link tests run on a scratch tree and on the live sysfs, where they also count the
 * files the reader keeps open. The collector tests fill a scratch tree from fixtures, break one
 * source at a time and check that just its values go missing, that the complaint is logged once
 * and that a mended tree gives the first result again. A fixed clock function keeps most of them
 * independent of the host.
 */
#include "sys/stats/operator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "base/file.h"
#include "log/log.h"
#include "sys/stats/clock.h"
#include "sys/stats/link.h"
#include "sys/stats/mdstat.h"
#include "sys/stats/net.h"
#include "sys/stats/pressure.h"
#include "sys/stats/sockstat.h"
#include "sys/stats/softnet.h"
#include "sys/stats/testing.h"

namespace qn::sys::stats {
namespace {

using testing::Fixture;
using testing::FixtureText;
using testing::T;
using testing::V;

// ---- pressure

TEST(PressureTest, FilesOfThisKernelAndOlderOnes) {
  Result<Pressure> cpu = parsePressure(FixtureText("proc/pressure/cpu"));
  ASSERT_TRUE(cpu.ok()) << cpu.error().message();
  // some avg10=98.15 avg60=97.42 avg300=82.02 total=843646449 / full ... total=0
  EXPECT_EQ(cpu->some_total_us, 843646449);
  EXPECT_DOUBLE_EQ(cpu->some_avg10, 98.15);
  // The CPU file has a "full" line of zeros, which must be told apart from having no such line:
  // has_full is true and the total is 0.
  EXPECT_TRUE(cpu->has_full);
  EXPECT_EQ(cpu->full_total_us, 0);
  Result<Pressure> io = parsePressure(FixtureText("proc/pressure/io"));
  ASSERT_TRUE(io.ok());
  EXPECT_EQ(io->some_total_us, 7487054);
  EXPECT_EQ(io->full_total_us, 3963919);
  EXPECT_TRUE(parsePressure(FixtureText("proc/pressure/memory")).ok());

  // The CPU file of kernels before 5.13 has no "full" line: no full values.
  Result<Pressure> old = parsePressure("some avg10=1.50 avg60=0.40 avg300=0.10 total=123456\n");
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->has_full);
  EXPECT_DOUBLE_EQ(old->some_avg10, 1.5);
}

// A "some" line is required and a "full" line alone does not do. A file cut in the middle of a
// field must fail as a whole instead of giving the fields before the cut.
TEST(PressureTest, BrokenFiles) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "no some line"},
      {"full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", "no some line"},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 tot", "line 1: field without '='"},
      {"some avg10=0.00 avg60=0.00\n", "line 1: no avg10 or total"},
      {"some avg10=x avg60=0.00 avg300=0.00 total=5\n", "line 1: avg10 is not a number"},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=-5\n", "line 1: total is not a number"},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=5\nsome avg10=0.00 total=6\n",
       "line 2: repeated"},
  };
  // The text of the case goes into the trace, so a failure names the input it came from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Pressure> r = parsePressure(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// ---- sockstat

TEST(SockstatTest, FilesOfThisKernel) {
  Result<Sockstat> s = parseSockstat(FixtureText("proc/net/sockstat"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // sockets: used 16 / TCP: inuse 1 orphan 0 tw 0 alloc 1 mem 263 / UDP: inuse 0 mem 0
  EXPECT_EQ(s->sockets_used, 16u);
  EXPECT_EQ(s->tcp_inuse, 1u);
  EXPECT_EQ(s->tcp_alloc, 1u);
  // Memory stays in pages here; the collector multiplies it by the page size.
  EXPECT_EQ(s->tcp_mem_pages, 263u);
  EXPECT_EQ(s->udp_inuse, 0u);

  // The UDPLITE, RAW and FRAG lines have no field in the result and must be passed over without an
  // error.
  s = parseSockstat(
      "sockets: used 291\nTCP: inuse 12 orphan 1 tw 7 alloc 15 mem 4\nUDP: inuse 3 mem 2\n"
      "UDPLITE: inuse 0\nRAW: inuse 0\nFRAG: inuse 0 memory 0\n");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->tcp_orphan, 1u);
  EXPECT_EQ(s->tcp_tw, 7u);
  EXPECT_EQ(s->udp_mem_pages, 2u);

  Result<Sockstat6> s6 = parseSockstat6(FixtureText("proc/net/sockstat6"));
  ASSERT_TRUE(s6.ok()) << s6.error().message();
  EXPECT_EQ(s6->tcp_inuse, 0u);
  // The IPv6 file names its protocols "TCP6" and "UDP6"; the UDPLITE6 line is passed over as well.
  s6 = parseSockstat6("TCP6: inuse 4\nUDP6: inuse 2\nUDPLITE6: inuse 0\n");
  ASSERT_TRUE(s6.ok());
  EXPECT_EQ(s6->tcp_inuse, 4u);
  EXPECT_EQ(s6->udp_inuse, 2u);
}

// Each case breaks one rule: the needed lines must exist, names and values must come in pairs,
// values must be numbers, and no wanted name may be missing. The message carries the number of the
// line at fault unless a whole line is missing.
TEST(SockstatTest, BrokenFiles) {
  const std::string good = FixtureText("proc/net/sockstat");
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "no sockets: line"},
      {good.substr(0, good.find("UDP:")), "no UDP: line"},
      {"sockets: used 16\nTCP: inuse 1 orphan 0 tw 0 alloc 1 mem\nUDP: inuse 0 mem 0\n",
       "line 2: not name and value pairs"},
      {"sockets: used 16\nTCP: inuse 1 orphan 0 tw 0 alloc 1 mem x\nUDP: inuse 0 mem 0\n",
       "line 2: mem is not a number"},
      {"sockets: used 16\nTCP: inuse 1 orphan 0 tw 0 mem 3\nUDP: inuse 0 mem 0\n",
       "line 2: no alloc"},
      {"sockets: count 16\nTCP: inuse 1\n", "line 1: no used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Sockstat> r = parseSockstat(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The IPv6 parser keeps the same rules: both lines are needed, and a minus sign makes a count
  // invalid.
  EXPECT_EQ(parseSockstat6("TCP6: inuse 4\n").error().message(), "no UDP6: line");
  EXPECT_EQ(parseSockstat6("TCP6: inuse -4\nUDP6: inuse 1\n").error().message(),
            "line 1: inuse is not a number");
}

// ---- softnet

TEST(SoftnetTest, SumsOverCpusIn64Bits) {
  Result<Softnet> s = parseSoftnetStat(FixtureText("proc/net/softnet_stat"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->cpus, 2u);
  // The file has one row per CPU in hexadecimal: 0x11 + 0x48f is 17 + 1167 = 1184.
  EXPECT_EQ(s->processed, 0x11u + 0x48fu);
  EXPECT_EQ(s->dropped, 0u);

  // Kernels before 2.6.36 write ten columns; two CPUs near the 32-bit limit overflow it.
  s = parseSoftnetStat(
      "fffffff0 00000002 0000001a 00000000 00000000 00000000 00000000 00000000 00000000 "
      "00000000\n"
      "ffffffff 00000003 0000000B 00000000 00000000 00000000 00000000 00000000 00000000 "
      "00000000\n");
  ASSERT_TRUE(s.ok()) << s.error().message();
  // 4294967280 + 4294967295 = 8589934575; a 32-bit sum would wrap round to 4294967279.
  EXPECT_EQ(s->processed, 0xfffffff0ull + 0xffffffffull);
  EXPECT_EQ(s->dropped, 5u);
  // The third column holds 1a and 0B, 26 + 11 = 37, so capital digits have to be accepted too.
  EXPECT_EQ(s->time_squeezed, 0x1au + 0xbu);
  // A column wider than 32 bits is kept whole.
  s = parseSoftnetStat("1ffffffff 0 0\n");
  ASSERT_TRUE(s.ok());
  // Nine digits in the first column, and a row of just three columns is enough.
  EXPECT_EQ(s->processed, 0x1ffffffffull);
}

// Rows must have at least three columns and all the same number of them, which is how a cut file
// is noticed. Signs, letters beyond f and values that overflow 64 bits are refused.
TEST(SoftnetTest, BrokenFiles) {
  // With columns of eight digits a row of 15 takes 135 bytes. Taking 50 off the end leaves 85:
  // nine whole columns of 9 bytes and a piece of the tenth, hence the 10 in the message.
  const std::string good = FixtureText("proc/net/softnet_stat");
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "no rows"},
      {"\n\n", "no rows"},
      {good.substr(0, good.size() - 50), "row 2: 10 columns after rows of 15"},
      {"0000000f 00000000\n", "row 1: 2 columns"},
      {"0000000f 0000zz00 00000000\n", "row 1 column 2: not a hexadecimal counter"},
      {"-0000000f 00000000 00000000\n", "row 1 column 1: not a hexadecimal counter"},
      {"11111111111111111 0 0\n", "row 1 column 1: not a hexadecimal counter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Softnet> r = parseSoftnetStat(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// ---- mdstat

struct WantArray {
  std::string name;
  bool active;
  // The same order as in "[4/3]": the disks the array should have, then those in service.
  uint32_t total, in_service;
  // Empty when the array is not syncing. 0.0 means a sync that has made no progress or is still
  // waiting.
  std::optional<double> sync;
};

void ExpectArrays(const std::vector<MdArray>& got, const std::vector<WantArray>& want) {
  // A wrong count ends the helper here, before the loop could index past the end of `got`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].active, want[i].active);
    EXPECT_EQ(got[i].disks_total, want[i].total);
    EXPECT_EQ(got[i].disks_active, want[i].in_service);
    EXPECT_EQ(got[i].syncing, want[i].sync.has_value());
    // The percentage is compared only for arrays that are expected to be syncing.
    if (want[i].sync) {
      EXPECT_DOUBLE_EQ(got[i].sync_percent, *want[i].sync);
    }
  }
}

TEST(MdstatTest, ArraysOfRealKernels) {
  const struct {
    std::string fixture;
    std::vector<WantArray> want;
  } cases[] = {
      {"raid1", {{"md0", true, 2, 2, {}}, {"md1", true, 2, 2, {}}}},
      {"raid1_degraded_resync",
       {{"md0", true, 2, 1, {}}, {"md1", true, 2, 2, 22.6}, {"md2", true, 2, 2, 0.0}}},
      {"raid5_recovery", {{"md0", true, 4, 3, 17.9}}},
      {"raid10", {{"md2", true, 4, 3, {}}, {"md3", true, 2, 2, {}}, {"md4", true, 4, 4, {}}}},
      {"inactive", {{"md127", false, 2, 0, {}}}},
      {"empty", {}},
  };
  // One vector serves all cases, so the parser must drop the arrays of the file before; the
  // "empty" fixture at the end would otherwise still show md127.
  std::vector<MdArray> arrays;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string text = FixtureText("mdstat/" + c.fixture);
    Error err = parseMdstat(text, arrays);
    ASSERT_TRUE(err.ok()) << err.message();
    ExpectArrays(arrays, c.want);
  }

  // Older layouts: 2.4 kernels' read_ahead line and recovery of a 0.90 mirror; the one-word
  // auto-read-only state of 2.6.1x kernels.
  Error err = parseMdstat(
      "Personalities : [raid1] \nread_ahead 1024 sectors\n"
      "md0 : active raid1 hdd1[2] hda1[1]\n"
      "      243537216 blocks [2/1] [_U]\n"
      "      [=>...................]  recovery =  6.6% (16304448/243537216) finish=308.6min "
      "speed=12266K/sec\n"
      "unused devices: <none>\n",
      arrays);
  ASSERT_TRUE(err.ok()) << err.message();
  // "[2/1]" gives 2 disks with 1 in service. The block counts work out at about 6.69 percent, so
  // 6.6 shows that the printed figure is taken and not computed.
  ExpectArrays(arrays, {{"md0", true, 2, 1, 6.6}});
  err = parseMdstat(
      "Personalities : [raid1] \n"
      "md1 : active(auto-read-only) raid1 sdb2[1] sda2[0]\n"
      "      2094080 blocks [2/2] [UU]\n"
      "      \tresync=DELAYED\n"
      "      \n"
      "unused devices: <none>\n",
      arrays);
  ASSERT_TRUE(err.ok()) << err.message();
  // A delayed resync has no percentage and counts as syncing at 0; "active(auto-read-only)" in one
  // word still counts as active.
  ExpectArrays(arrays, {{"md1", true, 2, 2, 0.0}});
}

// The Personalities line must open the file and the "unused devices" line must be there, so a file
// cut between arrays is an error and does not pass as a host with fewer arrays. More disks in
// service than the array has, as in "[2/3]", are refused too.
TEST(MdstatTest, BrokenFiles) {
  const std::string raid5 = FixtureText("mdstat/raid5_recovery");
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "no Personalities line"},
      {"md0 : active raid1 sda1[0]\n", "no Personalities line"},
      {raid5.substr(0, raid5.find("unused")), "no unused devices line"},
      {"Personalities : \nmd0 : running raid1 sda1[0]\nunused devices: <none>\n",
       "line 2: array state is neither active nor inactive"},
      {"Personalities : \nmd0 : active raid1 sda1[0] sdb1\nunused devices: <none>\n",
       "line 2: member disk does not parse"},
      {"Personalities : \nmd0 : active raid1 sda1[0](X)\nunused devices: <none>\n",
       "line 2: member disk does not parse"},
      {"Personalities : \nmd0 : active raid1 sda1[0]\n      1 blocks [2/3] [UU]\n"
       "unused devices: <none>\n",
       "line 3: disk counts do not parse"},
      {"Personalities : \nmd0 : active raid1 sda1[0]\n      1 blocks [2/1] [U_]\n"
       "      [>....]  recovery = x% (1/2)\nunused devices: <none>\n",
       "line 4: progress does not parse"},
      {"Personalities : \nmd 0 : active raid1 sda1[0]\nunused devices: <none>\n",
       "line 2: array name"},
  };
  // Shared by all cases, although here only the messages are compared.
  std::vector<MdArray> arrays;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error err = parseMdstat(c.text, arrays);
    EXPECT_EQ(err.message(), c.error);
  }
}

// ---- clock

TEST(ClockTest, StateFromTimex) {
  // The clock is synchronised only if the call does not return TIME_ERROR and STA_UNSYNC is clear;
  // the last two cases set one of these signs each. With STA_NANO the offset is in nanoseconds, so
  // -1500 becomes -1.5 microseconds, while without it 1500 stays as it is.
  const struct {
    std::string name;
    int rc;
    int status;
    long offset;
    bool synced;
    double offset_us;
  } cases[] = {
      {"synchronised, microseconds", TIME_OK, STA_PLL, 1500, true, 1500},
      {"synchronised, nanoseconds", TIME_OK, STA_PLL | STA_NANO, -1500, true, -1.5},
      {"leap second pending", TIME_INS, STA_PLL | STA_INS, 2, true, 2},
      {"never synchronised", TIME_ERROR, STA_UNSYNC, 0, false, 0},
      {"unsynchronised flag alone", TIME_OK, STA_UNSYNC | STA_NANO, 7000, false, 7},
      {"time error alone", TIME_ERROR, STA_PLL, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct timex tx {};
    tx.status = c.status;
    tx.offset = c.offset;
    // The two error bounds come in microseconds whether STA_NANO is set or not, so all cases
    // expect them unscaled.
    tx.maxerror = 16000000;
    tx.esterror = 250;
    ClockState s = clockFromTimex(c.rc, tx);
    EXPECT_EQ(s.synced, c.synced);
    EXPECT_DOUBLE_EQ(s.offset_us, c.offset_us);
    EXPECT_EQ(s.maxerror_us, 16000000);
    EXPECT_EQ(s.esterror_us, 250);
  }
  // The lambda captures nothing and can stand in for the system call. The -1 it returns with errno
  // set must come out as an error carrying the system's text for it.
  Result<ClockState> failed = readClock([](struct timex* tx) {
    EXPECT_EQ(tx->modes, 0u);  // read only
    errno = EFAULT;
    return -1;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "adjtimex: Bad address");
  // The real call only has to succeed; whether this host's clock is synchronised does not matter.
  EXPECT_TRUE(readClock().ok());
}

// ---- link state

TEST(LinkTest, AttributeFiles) {
  // Only "up" counts as up; "unknown" is a valid state all the same and must not be an error.
  for (const auto& [text, up] : std::vector<std::pair<std::string, bool>>{
           {"up\n", true}, {"down\n", false}, {"unknown\n", false}, {"lowerlayerdown\n", false}}) {
    Result<bool> r = parseOperstate(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, up) << text;
  }
  EXPECT_FALSE(parseOperstate("").ok());
  // The whole word has to match, not just its beginning.
  EXPECT_FALSE(parseOperstate("upp\n").ok());
  EXPECT_EQ(*parseLinkCount("1500\n"), 1500u);
  EXPECT_FALSE(parseLinkCount("15x\n").ok());
  EXPECT_FALSE(parseLinkCount("\n").ok());
  uint64_t mbps = 0;
  EXPECT_TRUE(*parseLinkSpeed("10000\n", mbps));
  EXPECT_EQ(mbps, 10000u);
  // -1 is the kernel's way of saying that the speed is not known: the answer is false without an
  // error. Other negative numbers are errors.
  EXPECT_FALSE(*parseLinkSpeed("-1\n", mbps));
  EXPECT_FALSE(parseLinkSpeed("-2\n", mbps).ok());
  EXPECT_FALSE(parseLinkSpeed("fast\n", mbps).ok());
}

// A scratch tree of kernel files, removed at the end of the test.
class Tree {
 public:
  Tree() {
    std::string t = "/tmp/qn-operator-XXXXXX";
    // mkdtemp fills in the X's of `t` and returns a pointer to it; the path is copied into root_
    // before `t` goes away.
    root_ = ::mkdtemp(t.data());
  }
  ~Tree() { std::filesystem::remove_all(root_); }
  // Makes missing directories on the way and replaces a file that is already there, so the same
  // call builds, breaks and mends a tree.
  void Write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }
  // Takes a single file or a whole directory; a path that does not exist is no error.
  void Remove(const std::string& rel) const { std::filesystem::remove_all(root_ + "/" + rel); }
  void CopyFixture(const std::string& rel, const std::string& as) const {
    Write(as, FixtureText(rel));
  }
  Roots roots() const { return Roots::From(root_ + "/proc", root_ + "/sys"); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(LinkTest, ReaderOverFixturesVanishedAndBrokenLinks) {
  LinkReader reader(testing::FixtureRoots());
  std::vector<std::string_view> names;
  const std::string dev = FixtureText("proc/net/dev");
  ASSERT_TRUE(listProcNetDevInterfaces(dev, names).ok());
  ASSERT_EQ(names, (std::vector<std::string_view>{"lo", "ifb0", "ifb1", "eth0"}));
  std::vector<LinkReader::Value> got;
  // The second round runs on whatever the reader kept from the first and must give the same
  // values.
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_TRUE(reader.Read(names, got).ok());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].component, "lo");
    EXPECT_FALSE(got[0].state.up);  // operstate "unknown"
    EXPECT_EQ(got[0].state.mtu, 65536u);
    EXPECT_FALSE(got[0].state.has_speed);  // no speed file
    EXPECT_EQ(got[3].component, "eth0");
    EXPECT_TRUE(got[3].state.up);
    EXPECT_EQ(got[3].state.mtu, 1400u);
    EXPECT_EQ(got[3].state.carrier_changes, 2u);
    EXPECT_FALSE(got[3].state.has_speed);  // "-1"
  }

  // The veth rule of the interface collector holds for the list too.
  ASSERT_TRUE(listProcNetDevInterfaces(
                  std::string(dev) + "vethab12: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", names)
                  .ok());
  // The added veth line leaves the list at four names.
  EXPECT_EQ(names.size(), 4u);

  Tree tree;
  tree.Write("sys/class/net/a.b/operstate", "up\n");
  tree.Write("sys/class/net/a.b/mtu", "9000\n");
  tree.Write("sys/class/net/a.b/carrier_changes", "4\n");
  tree.Write("sys/class/net/a.b/speed", "25000\n");
  tree.Write("sys/class/net/bad/operstate", "sideways\n");
  // Its operstate can be read but its mtu is missing, which counts as an interface that went away
  // during the read: no value and no error.
  tree.Write("sys/class/net/half/operstate", "down\n");  // vanishing: the rest is gone
  LinkReader scratch(tree.roots());
  // Of the six names only "a.b" gives a value and only "bad" an error. "gone" has no directory,
  // and "../x" and the empty name are passed over silently.
  const std::vector<std::string_view> listed = {"gone", "a.b", "bad", "half", "../x", ""};
  Error err = scratch.Read(listed, got);
  EXPECT_EQ(err.message(), "bad operstate: operstate is not a known state");
  ASSERT_EQ(got.size(), 1u);
  // The component is already cleaned for use in a metric name, so the dot has become an
  // underscore.
  EXPECT_EQ(got[0].component, "a_b");
  EXPECT_TRUE(got[0].state.has_speed);
  EXPECT_EQ(got[0].state.speed_mbps, 25000u);
  EXPECT_EQ(got[0].state.carrier_changes, 4u);
  // The speed follows the link; a link whose speed went unreadable is read again when its
  // state changes.
  tree.Remove("sys/class/net/a.b/speed");
  // The file is gone while nothing else changed: the loss of the speed is noticed at once and is
  // not an error.
  ASSERT_TRUE(scratch.Read({std::vector<std::string_view>{"a.b"}}, got).ok());
  EXPECT_FALSE(got[0].state.has_speed);
  tree.Write("sys/class/net/a.b/speed", "1000\n");
  ASSERT_TRUE(scratch.Read({std::vector<std::string_view>{"a.b"}}, got).ok());
  EXPECT_FALSE(got[0].state.has_speed);  // not tried while nothing changed
  // Going from 4 to 5 carrier changes is what makes the reader try the speed file again.
  tree.Write("sys/class/net/a.b/carrier_changes", "5\n");
  ASSERT_TRUE(scratch.Read({std::vector<std::string_view>{"a.b"}}, got).ok());
  EXPECT_TRUE(got[0].state.has_speed);
  EXPECT_EQ(got[0].state.speed_mbps, 1000u);
}

// On sysfs the attribute files stay open, and follow the interface's name: a rename takes them
// with the device, and a new device under the old name is read from its own files.
TEST(LinkTest, KeptFilesOnSysfsFollowRenamesAndNewDevices) {
  // The process id keeps test runs at the same time apart. With at most five digits the name has 9
  // characters, within the 15 that Linux allows.
  const std::string a = fmt::format("qnl{}a", getpid() % 100000);
  const std::string b = fmt::format("qnl{}b", getpid() % 100000);
  // True if the command ended with status 0; its output is dropped because some calls are expected
  // to fail.
  auto ip = [](const std::string& args) {
    return std::system(("ip link " + args + " >/dev/null 2>&1").c_str()) == 0;
  };
  if (!ip(fmt::format("add {} mtu 1500 type ifb", a))) {
    GTEST_SKIP() << "no interface can be made here (needs root and the ifb driver)";
  }
  // A failed ASSERT returns from the test at once, so the interfaces are removed by a destructor.
  // Deleting one that no longer exists fails without consequence.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    ip("del " + a);
    ip("del " + b);
  }};
  LinkReader reader(Roots::From("/proc", "/sys"));
  std::vector<LinkReader::Value> got;
  // The result is keyed by name, so the comparisons below do not depend on the order of the
  // values.
  auto mtuOf = [&](std::vector<std::string_view> names) {
    std::map<std::string, uint64_t> mtu;
    Error err = reader.Read(names, got);
    EXPECT_TRUE(err.ok()) << err.message();
    for (const LinkReader::Value& v : got) mtu[std::string(v.component)] = v.state.mtu;
    return mtu;
  };
  using M = std::map<std::string, uint64_t>;
  EXPECT_EQ(mtuOf({a}), (M{{a, 1500}}));
  // Kept open: the same files show the new value.
  auto keptFiles = [&](const std::string& name) {
    // Counts this process's open descriptors whose target path has the interface's name as a
    // directory.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // With an error code the call does not throw if a descriptor has gone by the time its link
      // is read, and the empty path then matches nothing.
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (target.find("/" + name + "/") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(keptFiles(a), 3);  // operstate, mtu and carrier_changes; an ifb has no speed
  ASSERT_TRUE(ip(fmt::format("set {} mtu 1400", a)));
  // The files stayed open, yet the new value must appear, so each read has to fetch the content
  // again.
  EXPECT_EQ(mtuOf({a}), (M{{a, 1400}}));

  // The files opened under the first name now belong to the second. A reader that trusted them by
  // their old name would report 1400 for the new interface instead of 1300.
  ASSERT_TRUE(ip(fmt::format("set {} name {}", a, b)));
  ASSERT_TRUE(ip(fmt::format("add {} mtu 1300 type ifb", a)));
  EXPECT_EQ(mtuOf({a, b}), (M{{a, 1300}, {b, 1400}}));
  // The same names in the other order, in case the reader matches its kept files by position.
  EXPECT_EQ(mtuOf({b, a}), (M{{a, 1300}, {b, 1400}}));

  ASSERT_TRUE(ip("del " + a));
  EXPECT_EQ(mtuOf({a, b}), (M{{b, 1400}}));  // gone: nothing, and no error
  // The files kept for the deleted interface must be closed as well, or descriptors would leak
  // with each interface that goes.
  EXPECT_EQ(keptFiles(a), 0);
}

// The kept files draw from the descriptor budget: as many as it has room for, the rest opened
// for each read. When descriptors run out, the reader lets its files go, so that its own next
// open succeeds, and keeps none for a while.
TEST(LinkTest, KeptFilesWithinTheBudgetAndLetGoWhenDescriptorsRunOut) {
  std::string other;  // an interface of this host besides lo
  // The last name found other than lo is taken; any will do, as long as the reader has not read it
  // before the shortage below.
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    if (e.path().filename() != "lo") other = e.path().filename();
  }
  if (other.empty()) GTEST_SKIP() << "only lo here";
  // `both` holds a view into `other`, which must not change from here on.
  const std::vector<std::string_view> lo = {"lo"}, both = {"lo", other};
  uint64_t limit = 0;
  // The budget asks for the limit through the lambda, so assigning to `limit` takes effect without
  // building a new budget. It is declared before the readers that point to it and so outlives
  // them.
  DescriptorBudget budget([&] { return limit; });
  LinkReader reader(Roots::From("/proc", "/sys"), &budget);
  std::vector<LinkReader::Value> got;
  // Room for none keeps none, room for two keeps two, and room for a hundred keeps the three files
  // that lo has.
  for (const auto& [room, kept] : {std::pair<size_t, size_t>{0, 0}, {2, 2}, {100, 3}}) {
    limit = kMinReserve + room;  // lo keeps three files at most: it has no speed
    // The second round must not take from the budget again for files that are already kept.
    for (int tick = 0; tick < 2; ++tick) {
      ASSERT_TRUE(reader.Read(lo, got).ok());
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].state.mtu, 65536u);
      EXPECT_EQ(reader.KeptFiles(), kept) << room;
      EXPECT_EQ(budget.Held(), kept) << room;
    }
  }
  // A lower limit: the reader gives back what it holds beyond the budget.
  limit = kMinReserve + 1;
  // Three files are held and there is now room for one, so two have to be given back during this
  // read.
  ASSERT_TRUE(reader.Read(lo, got).ok());
  EXPECT_EQ(reader.KeptFiles(), 1u);
  limit = kMinReserve + 100;
  ASSERT_TRUE(reader.Read(lo, got).ok());
  ASSERT_EQ(reader.KeptFiles(), 3u);

  // No descriptor left below the process's limit: the interface not read yet needs files, and
  // gets them by the reader letting its own go.
  // The sanitizers' checks need descriptors the first time they meet a type: the formatting
  // and the log's writer meet theirs here, before the descriptors run out.
  EXPECT_EQ(fmt::format("{} {}", "warm", 1), "warm 1");
  log::Print("descriptors run out now, on purpose");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free number, so every number below it is in use. Made the limit, say 7
  // with 0 to 6 taken, it leaves no descriptor to open.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct rlimit low = old;
  // Only the soft limit is lowered; the hard one stays, so the old value can be set again.
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The read is the one step done under the low limit, which is put back before the checks so that
  // these have descriptors again.
  Error err = reader.Read(both, got);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(err.ok()) << err.message();
  // Both interfaces have values although no descriptor was free at the start: the reader closed
  // its kept files and tried again.
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(reader.KeptFiles(), 0u);
  // What was let go must be returned to the budget too, or the room would be lost to other
  // readers.
  EXPECT_EQ(budget.Held(), 0u);
  // Nothing kept for a while, though the budget has room again.
  ASSERT_TRUE(reader.Read(both, got).ok());
  EXPECT_EQ(reader.KeptFiles(), 0u);

  // A shortage another reader met lets the files go too.
  LinkReader second(Roots::From("/proc", "/sys"), &budget);
  ASSERT_TRUE(second.Read(lo, got).ok());
  EXPECT_EQ(second.KeptFiles(), 3u);
  // Reports a shortage without one having happened; true means that EMFILE was recognised as such.
  EXPECT_TRUE(NoteDescriptorShortage(EMFILE));
  ASSERT_TRUE(second.Read(lo, got).ok());
  EXPECT_EQ(second.KeptFiles(), 0u);
  EXPECT_EQ(budget.Held(), 0u);
}

// ---- the collector

// The names each family sends from the fixture tree.
const std::vector<std::pair<uint32_t, std::vector<std::string>>> kFamilyMetrics = {
    {kFamilyPressure,
     {"os.pressure.cpu.some_us", "os.pressure.cpu.full_avg10", "os.pressure.memory.some_avg10",
      "os.pressure.io.full_us"}},
    {kFamilyLink, {"os.net.eth0.up", "os.net.lo.mtu", "os.net.ifb0.carrier_changes"}},
    {kFamilyConntrack, {"os.netfilter.conntrack.entries", "os.netfilter.conntrack.max"}},
    {kFamilySockstat,
     {"os.net.sockstat.sockets_used", "os.net.sockstat.tcp.mem_bytes",
      "os.net.sockstat6.udp.inuse"}},
    {kFamilySoftnet, {"os.net.softnet.processed", "os.net.softnet.time_squeezed"}},
    {kFamilyClock, {"os.time.sync_status", "os.time.offset_us"}},
    {kFamilyMdstat, {"os.md.md0.disks_active", "os.md.md0.sync_percent"}},
};

// Writes over what is there, so calling it again also repairs a tree that a test has broken.
void FillTree(const Tree& t) {
  for (const char* rel : {"proc/pressure/cpu",
                          "proc/pressure/memory",
                          "proc/pressure/io",
                          "proc/net/dev",
                          "proc/net/sockstat",
                          "proc/net/sockstat6",
                          "proc/net/softnet_stat",
                          "proc/sys/net/netfilter/nf_conntrack_count",
                          "proc/sys/net/netfilter/nf_conntrack_max",
                          "sys/class/net/lo/operstate",
                          "sys/class/net/lo/mtu",
                          "sys/class/net/lo/carrier_changes",
                          "sys/class/net/eth0/operstate",
                          "sys/class/net/eth0/mtu",
                          "sys/class/net/eth0/carrier_changes",
                          "sys/class/net/eth0/speed",
                          "sys/class/net/ifb0/operstate",
                          "sys/class/net/ifb0/mtu",
                          "sys/class/net/ifb0/carrier_changes",
                          "sys/class/net/ifb1/operstate",
                          "sys/class/net/ifb1/mtu",
                          "sys/class/net/ifb1/carrier_changes"}) {
    t.CopyFixture(rel, rel);
  }
  // This array lacks a disk and is recovering, so all four md metrics appear.
  t.CopyFixture("mdstat/raid5_recovery", "proc/mdstat");
}

// A clock read that always works, so that the tests do not depend on this host's time daemon.
int SyncedClock(struct timex* tx) {
  *tx = {};
  tx->status = STA_PLL | STA_NANO;
  // STA_NANO is set, so this is 2500 nanoseconds and is sent as 2.5 microseconds.
  tx->offset = 2500;
  tx->maxerror = 1000;
  tx->esterror = 20;
  return TIME_OK;
}

TEST(OperatorCollectorTest, EveryFamilyFromFixtures) {
  Tree tree;
  FillTree(tree);
  // The page size is fixed at 4096, so the memory values do not depend on the machine.
  OperatorCollector c(tree.roots(), 4096, SyncedClock);
  telemetry::Sample s;
  EXPECT_EQ(c.Collect(testing::kT0, s), 0u);
  const telemetry::PointMap& m = s.Points;
  EXPECT_EQ(V(m, "os.pressure.cpu.some_us"), 843646449);
  EXPECT_EQ(T(m, "os.pressure.cpu.some_us"), 'd');
  EXPECT_EQ(V(m, "os.pressure.cpu.some_avg10"), 98.15);
  EXPECT_EQ(T(m, "os.pressure.cpu.some_avg10"), 'g');
  EXPECT_EQ(V(m, "os.pressure.io.full_us"), 3963919);
  EXPECT_EQ(V(m, "os.net.eth0.up"), 1);
  EXPECT_EQ(V(m, "os.net.lo.up"), 0);
  EXPECT_EQ(V(m, "os.net.eth0.mtu"), 1400);
  EXPECT_EQ(V(m, "os.net.eth0.carrier_changes"), 2);
  EXPECT_EQ(T(m, "os.net.eth0.carrier_changes"), 'd');
  EXPECT_FALSE(m.contains("os.net.eth0.speed_mbps"));
  EXPECT_EQ(V(m, "os.netfilter.conntrack.entries"), 0);
  EXPECT_EQ(V(m, "os.netfilter.conntrack.max"), 262144);
  EXPECT_EQ(V(m, "os.net.sockstat.sockets_used"), 16);
  // 263 pages of 4096 bytes, 1077248 in all.
  EXPECT_EQ(V(m, "os.net.sockstat.tcp.mem_bytes"), 263 * 4096);
  EXPECT_EQ(V(m, "os.net.sockstat.udp.mem_bytes"), 0);
  EXPECT_EQ(V(m, "os.net.sockstat6.tcp.inuse"), 0);
  EXPECT_EQ(V(m, "os.net.softnet.processed"), 0x11 + 0x48f);
  EXPECT_EQ(T(m, "os.net.softnet.processed"), 'd');
  EXPECT_EQ(V(m, "os.time.sync_status"), 1);
  EXPECT_EQ(V(m, "os.time.offset_us"), 2.5);
  EXPECT_EQ(V(m, "os.time.maxerror_us"), 1000);
  EXPECT_EQ(V(m, "os.time.esterror_us"), 20);
  EXPECT_EQ(V(m, "os.md.md0.disks_active"), 3);
  EXPECT_EQ(V(m, "os.md.md0.disks_total"), 4);
  EXPECT_EQ(V(m, "os.md.md0.degraded"), 1);
  EXPECT_EQ(V(m, "os.md.md0.sync_percent"), 17.9);
  // Every value must be either a gauge or a counter.
  for (const auto& [name, sp] : m) {
    EXPECT_TRUE(sp.Type == 'g' || sp.Type == 'd') << name;
  }
  // 12 pressure, 4 links (3 values each), 2 conntrack, 10 sockstat, 3 softnet, 4 clock, 4 md.
  EXPECT_EQ(m.size(), 12u + 12 + 2 + 10 + 3 + 4 + 4);

  // Connection tracking without its module, a kernel without IPv6 and a host without md:
  // no values and no failure, and nothing logged.
  tree.Remove("proc/sys/net/netfilter");
  tree.Remove("proc/net/sockstat6");
  tree.Remove("proc/mdstat");
  testing::LogCapture cap;
  telemetry::Sample s2;
  // The same collector goes on after the files were removed, so a source that was there a tick ago
  // may turn absent without counting as failed.
  EXPECT_EQ(c.Collect(testing::kT0 + std::chrono::seconds(1), s2), 0u);
  EXPECT_EQ(cap.text(), "");
  EXPECT_FALSE(s2.Has("os.netfilter.conntrack.entries"));
  EXPECT_FALSE(s2.Has("os.net.sockstat6.tcp.inuse"));
  EXPECT_FALSE(s2.Has("os.md.md0.disks_total"));
  // The IPv4 socket counts are still sent although the IPv6 file is gone.
  EXPECT_TRUE(s2.Has("os.net.sockstat.tcp.inuse"));
}

// Each family fails alone: missing, empty, cut or garbled sources cost that family's values for
// the tick and one rate-limited complaint; the other families are sent; the next sound read
// recovers.
TEST(OperatorCollectorTest, EachFamilyFailsAlone) {
  const std::string md = FixtureText("mdstat/raid5_recovery");
  // `family` is the exact mask expected, so a second bit would fail the case. `gone` can be
  // shorter than the family's list: a garbled eth0 mtu costs eth0 its values while lo and ifb0
  // keep theirs, and a garbled conntrack count leaves the limit in place.
  const struct {
    std::string name;
    uint32_t family;
    std::function<void(const Tree&)> brk;
    std::string log;                // the complaint, after "[WARN] pid[N] "
    std::vector<std::string> gone;  // of the names of kFamilyMetrics
  } cases[] = {
      {"pressure file missing",
       kFamilyPressure,
       [](const Tree& t) { t.Remove("proc/pressure/io"); },
       "proc-pressure-io/open: open {root}/proc/pressure/io: No such file or directory",
       {"os.pressure.io.full_us"}},
      {"pressure file empty",
       kFamilyPressure,
       [](const Tree& t) { t.Write("proc/pressure/cpu", ""); },
       "proc-pressure-cpu/parse: no some line",
       {"os.pressure.cpu.some_us", "os.pressure.cpu.full_avg10"}},
      {"interface list garbled",
       kFamilyLink,
       [](const Tree& t) { t.Write("proc/net/dev", "a\nb\nlo 1 2 3\n"); },
       "link-state/proc-net-dev/parse: Unexpected number of elements in line from /proc/net/dev: "
       "1",
       {"os.net.eth0.up", "os.net.lo.mtu", "os.net.ifb0.carrier_changes"}},
      {"interface list cut in its heading",
       kFamilyLink,
       [](const Tree& t) { t.Write("proc/net/dev", "Inter-|   Receive"); },
       "link-state/proc-net-dev/parse: no interfaces",
       {"os.net.eth0.up", "os.net.lo.mtu", "os.net.ifb0.carrier_changes"}},
      {"link attribute garbled",
       kFamilyLink,
       [](const Tree& t) { t.Write("sys/class/net/eth0/mtu", "fourteen hundred\n"); },
       "sys-class-net/read: eth0 mtu: not a count",
       {"os.net.eth0.up"}},
      {"conntrack garbled",
       kFamilyConntrack,
       [](const Tree& t) { t.Write("proc/sys/net/netfilter/nf_conntrack_count", "many\n"); },
       "nf-conntrack-count/parse: not a count",
       {"os.netfilter.conntrack.entries"}},
      {"sockstat cut",
       kFamilySockstat,
       [](const Tree& t) { t.Write("proc/net/sockstat", "sockets: used 16\nTCP: inuse 1 orph"); },
       "proc-net-sockstat/parse: line 2: not name and value pairs",
       {"os.net.sockstat.sockets_used", "os.net.sockstat.tcp.mem_bytes"}},
      {"sockstat6 garbled",
       kFamilySockstat,
       [](const Tree& t) { t.Write("proc/net/sockstat6", "TCP6: inuse 0\nUDP6 inuse 0\n"); },
       "proc-net-sockstat6/parse: no UDP6: line",
       {"os.net.sockstat6.udp.inuse"}},
      {"softnet missing",
       kFamilySoftnet,
       [](const Tree& t) { t.Remove("proc/net/softnet_stat"); },
       "proc-net-softnet_stat/open: open {root}/proc/net/softnet_stat: No such file or directory",
       {"os.net.softnet.processed", "os.net.softnet.time_squeezed"}},
      {"softnet garbled",
       kFamilySoftnet,
       [](const Tree& t) { t.Write("proc/net/softnet_stat", "0000000g 00000000 00000000\n"); },
       "proc-net-softnet_stat/parse: row 1 column 1: not a hexadecimal counter",
       {"os.net.softnet.processed", "os.net.softnet.time_squeezed"}},
      {"mdstat cut",
       kFamilyMdstat,
       [&](const Tree& t) { t.Write("proc/mdstat", md.substr(0, 60)); },
       "proc-mdstat/parse: no unused devices line",
       {"os.md.md0.disks_active", "os.md.md0.sync_percent"}},
      {"mdstat empty",
       kFamilyMdstat,
       [](const Tree& t) { t.Write("proc/mdstat", ""); },
       "proc-mdstat/parse: no Personalities line",
       {"os.md.md0.disks_active", "os.md.md0.sync_percent"}},
  };
  const std::string pid = fmt::format("pid[{}] ", ::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree and a new collector for each case, because the loggers remember that they have
    // complained and would swallow the next message.
    Tree tree;
    FillTree(tree);
    OperatorCollector col(tree.roots(), 4096, SyncedClock);
    telemetry::Sample sound;
    // The sound result is kept as the measure for the mended tick at the end.
    ASSERT_EQ(col.Collect(testing::kT0, sound), 0u);

    c.brk(tree);
    testing::LogCapture cap;
    telemetry::Sample broken;
    EXPECT_EQ(col.Collect(testing::kT0 + std::chrono::seconds(1), broken), c.family);
    // Fills the same sample a second time, so a name that is missing below was written by neither
    // tick. The mask must be reported again although the log stays quiet.
    EXPECT_EQ(col.Collect(testing::kT0 + std::chrono::seconds(2), broken), c.family);
    std::string want = c.log;
    if (size_t at = want.find("{root}"); at != std::string::npos) {
      // The path differs on each run, so the table holds a mark of 6 characters that is replaced
      // here.
      want.replace(at, 6, tree.root());
    }
    EXPECT_EQ(cap.text(), "[WARN] " + pid + want + "\n") << "one complaint for two ticks";
    for (const auto& [family, names] : kFamilyMetrics) {
      for (const std::string& name : names) {
        const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
        // Checks both ways: the listed names are missing and every other name of the table is
        // there, those of the same family included.
        EXPECT_EQ(broken.Has(name), !gone) << name;
      }
    }

    FillTree(tree);
    telemetry::Sample mended;
    EXPECT_EQ(col.Collect(testing::kT0 + std::chrono::seconds(3), mended), 0u);
    // Comparing whole samples also shows that nothing of the broken ticks lingers in the
    // collector's buffers.
    EXPECT_TRUE(mended.Equal(sound));
  }
}

TEST(OperatorCollectorTest, TaskReportsOnItsState) {
  checkin::Registry registry;
  // This host's files: every family it has, and a state of OK.
  auto got = testing::RunTicks(registry, "stats.GetOperatorStatus", 2,
                               [](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                 // Runs with the real clock, so the checks below ask for names and
                                 // not for clock values.
                                 GetOperatorStatus(out, 9, ticks, st, Roots());
                               });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(registry.getState("stats.GetOperatorStatus"), "OK");
  EXPECT_EQ(got[1].Host, 9u);
  // The second of two ticks, one second after the first.
  EXPECT_EQ(got[1].Timestamp, ts::Ts(1'700'000'001));
  for (const char* name : {"os.pressure.cpu.some_us", "os.net.lo.mtu", "os.net.sockstat.tcp.inuse",
                           "os.net.softnet.processed", "os.time.maxerror_us"}) {
    EXPECT_TRUE(got[1].Has(name)) << name;
  }
  EXPECT_EQ(got[1].Get("os.net.lo.mtu").Value, std::stod(*ReadFile("/sys/class/net/lo/mtu")));

  // A tree that lacks some families: Warn naming them.
  Tree tree;
  FillTree(tree);
  // Three files are missing, but the family is named once in the status because they share a bit.
  tree.Remove("proc/pressure");
  tree.Write("proc/net/softnet_stat", "x\n");
  testing::LogCapture cap;
  got = testing::RunTicks(registry, "stats.GetOperatorStatus", 1,
                          [&](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                            GetOperatorStatus(out, 9, ticks, st, tree.roots());
                          });
  ASSERT_EQ(got.size(), 1u);
  // A sample was sent, so the state is Warn and not Error.
  EXPECT_EQ(registry.getState("stats.GetOperatorStatus"), "Warn");
  const std::vector<checkin::AgentTaskStatus> all = registry.GetTaskStatuses();
  // The second run used the same task name and takes over its entry instead of adding another.
  ASSERT_EQ(all.size(), 1u);
  // The names come in the order of their bits, pressure before softnet, whichever failed first.
  EXPECT_EQ(all[0].Event, "no values from pressure, softnet");
}

}  // namespace
}  // namespace qn::sys::stats
