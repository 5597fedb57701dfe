/*
 * Checks the parsers of the kernel's network counter files on captured fixtures and short
 * hand-made texts, then the collector built on them. The parser tests pass text straight in and
 * look values up in the returned map, so they pin metric names, sums, skipped lines and exact
 * error messages. The collector tests push ticks through GetNetStatus and read back the samples
 * queued for each tick, in the order interface file, snmp, netstat. The last one starts on broken
 * files, mends them while the collector runs, and compares the state, the samples and the whole
 * log text.
 */
#include "sys/stats/net.h"

#include <gtest/gtest.h>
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

// The two heading lines contain no ':' and still must not raise the element error, so the parser
// has to pass over them. Used alone, this is a well-formed file without interfaces.
constexpr std::string_view kDevHead =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// Covers the fixture, a hand-made text with awkward lines, the totals-only mode and the error
// messages in turn.
TEST(NetDevTest, InterfacesTotalsAndVeth) {
  Result<telemetry::PointMap> r = parseProcNetDev(FixtureText("proc/net/dev"), true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // eth0: 24087836 662 0 0 0 0 0 0 32471 376 ...; lo: 126290 815 ... 126290 815
  EXPECT_EQ(V(*r, "os.net.eth0.rx_bytes"), 24087836);
  EXPECT_EQ(V(*r, "os.net.eth0.tx_packets"), 376);
  // The type letter 'd' marks a counter, as against 'g' for a gauge.
  EXPECT_EQ(T(*r, "os.net.eth0.tx_packets"), 'd');
  EXPECT_EQ(V(*r, "os.net.lo.tx_compressed"), 0);
  // The host total is the sum over the reported interfaces: 24087836 of eth0 plus 126290 of lo,
  // with nothing added by the other two.
  EXPECT_EQ(V(*r, "os.net.rx_bytes"), 24087836 + 126290);
  EXPECT_EQ(V(*r, "os.net.tx_packets"), 376 + 815);
  // Four interfaces with 16 counters each and 16 totals make 80 entries, so a counter dropped or
  // doubled shows here.
  EXPECT_EQ(r->size(), 4u * 16 + 16);

  // Three oddities in one text: a veth line full of fives that must stay out of the totals, an
  // empty line that must be skipped, and the value "x", which reads as 0 instead of failing the
  // file.
  std::string text(kDevHead);
  text +=
      "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
      "veth1a2b3c: 5 5 5 5 5 5 5 5 5 5 5 5 5 5 5 5\n\n"
      "eth0.5: 1 x 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  r = parseProcNetDev(text, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r, "os.net.eth0.rx_bytes"), 1000);
  EXPECT_EQ(V(*r, "os.net.eth0.tx_packets"), 20);
  // The dot of "eth0.5" becomes an underscore, since a dot would add a level to the metric name.
  EXPECT_EQ(V(*r, "os.net.eth0_5.rx_packets"), 0);
  // 1000 of eth0 plus 1 of eth0.5; counting the veth line would give 1006.
  EXPECT_EQ(V(*r, "os.net.rx_bytes"), 1001);
  EXPECT_EQ(V(*r, "os.net.tx_bytes"), 2000);
  EXPECT_FALSE(r->contains("os.net.veth1a2b3c.rx_bytes"));

  r = parseProcNetDev(text, false);
  ASSERT_TRUE(r.ok());
  // Without per-interface values the 16 totals are all that is left.
  EXPECT_EQ(r->size(), 16u);

  // The line has no ':' to split at, so it counts as a single element, which is the 1 in the
  // message.
  EXPECT_EQ(parseProcNetDev(std::string(kDevHead) + "eth0 1 2 3\n", true).error().message(),
            "Unexpected number of elements in line from /proc/net/dev: 1");
  EXPECT_EQ(parseProcNetDev(kDevHead, true).error().message(),
            "No samples to return after parsing /proc/net/dev");
  // Two values would be too few for a reported interface, but the veth line is left out before
  // that matters, so the complaint is about the empty result.
  EXPECT_EQ(parseProcNetDev(std::string(kDevHead) + "veth0: 1 2\n", true).error().message(),
            "No samples to return after parsing /proc/net/dev");
  EXPECT_EQ(parseProcNetDev("", true).error().message(),
            "No samples to return after parsing /proc/net/dev");
}

// Interface names may hold any byte but '/', ':' and blanks: one that cleans down to nothing
// keeps its part as "_", with a warning once.
TEST(NetDevTest, NameThatCleansToNothing) {
  // Three dots and a two-byte UTF-8 letter are both names without a character that survives
  // cleaning; eth0 between them shows that ordinary names are not affected.
  std::string text(kDevHead);
  text +=
      "   ...: 7 1 0 0 0 0 0 0 9 1 0 0 0 0 0 0\n"
      "  eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
      "  \xc3\xa9: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n";
  testing::LogCapture cap;
  Result<telemetry::PointMap> r = parseProcNetDev(text, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(V(*r, "os.net._.tx_bytes"), 5);  // both cleaned to nothing; the later one wins
  EXPECT_EQ(V(*r, "os.net.eth0.rx_bytes"), 1);
  // 7 + 1 + 5: the totals still count both interfaces that share the name "_".
  EXPECT_EQ(V(*r, "os.net.rx_bytes"), 13);
  // An empty name component would show up as two dots in a row or as a dot at the end.
  for (const auto& [name, sp] : *r) {
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    EXPECT_FALSE(name.ends_with('.')) << name;
  }
  EXPECT_NE(cap.text().find("parseProcNetDev scrubbed name down to zero: \"...\""),
            std::string::npos)
      << cap.text();
  const std::string_view warning = "scrubbed name down to zero";
  // The first and the last occurrence are the same one, so the second odd name added no warning.
  EXPECT_EQ(cap.text().find(warning), cap.text().rfind(warning)) << cap.text();  // only once
}

TEST(NetCountersTest, SnmpAndNetstatOfThisKernel) {
  Result<telemetry::PointMap> r =
      parseProcNetCounters(FixtureText("proc/net/snmp"), snmpCounterSets());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(V(*r, "os.netstat.ip.inreceives"), 1475);
  EXPECT_EQ(V(*r, "os.netstat.tcp.activeopens"), 66);
  EXPECT_EQ(V(*r, "os.netstat.tcp.outrsts"), 7);
  EXPECT_EQ(T(*r, "os.netstat.tcp.outrsts"), 'd');
  EXPECT_EQ(V(*r, "os.netstat.udp.outdatagrams"), 58);
  EXPECT_FALSE(r->contains("os.netstat.tcp.maxconn"));
  EXPECT_FALSE(r->contains("os.netstat.udp.incsumerrors"));
  // 17 IP, 11 TCP and 6 UDP counters, 34 in all.
  EXPECT_EQ(r->size(), 17u + 11 + 6);  // nothing of the ICMP, IcmpMsg and UdpLite lines

  r = parseProcNetCounters(FixtureText("proc/net/netstat"), netstatCounterSets());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(V(*r, "os.netstat.tcpext.tw"), 59);
  EXPECT_EQ(V(*r, "os.netstat.tcpext.delayedacks"), 29);
  EXPECT_EQ(V(*r, "os.netstat.tcpext.tcptimeouts"), 2);
  EXPECT_TRUE(r->contains("os.netstat.ipext.innoroutes"));
  EXPECT_TRUE(r->contains("os.netstat.tcpext.tcpsynretrans"));
}

TEST(NetCountersTest, PairsStopsAndErrors) {
  Result<telemetry::PointMap> r = parseProcNetCounters(
      "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors\n"
      "Udp: 10 2 0 12 0 0 0\n",
      snmpCounterSets());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r, "os.netstat.udp.indatagrams"), 10);
  EXPECT_EQ(V(*r, "os.netstat.udp.noports"), 2);
  // The heading has seven names, but InCsumErrors is not among the wanted ones.
  EXPECT_EQ(r->size(), 6u);

  // A value line one short stops at that pair; pairs already read are kept.
  r = parseProcNetCounters(
      "Ip: Forwarding InReceives\nIp: 1 5\nTcp: ActiveOpens CurrEstab\nTcp: 3\n"
      "Udp: NoPorts\nUdp: 4\n",
      snmpCounterSets());
  ASSERT_TRUE(r.ok());
  // The Tcp heading has two names and its value line one, so the parse ends there: Ip is kept, and
  // the sound Udp pair after it is not reached.
  EXPECT_EQ(V(*r, "os.netstat.ip.inreceives"), 5);
  EXPECT_FALSE(r->contains("os.netstat.tcp.activeopens"));
  EXPECT_FALSE(r->contains("os.netstat.udp.noports"));

  // A heading without its value line stops too; a non-integer wanted value fails the file.
  r = parseProcNetCounters("Ip: InReceives\nTcp: ActiveOpens\nTcp: 3\n", snmpCounterSets());
  EXPECT_EQ(r.error().message(), "EOF");
  // Unlike a short line, a bad value also throws away the 5 already read for Ip.
  r = parseProcNetCounters("Ip: InReceives\nIp: 5\nTcp: ActiveOpens\nTcp: x\n", snmpCounterSets());
  EXPECT_EQ(r.error().message(), "EOF");
  // MaxConn may be -1; it is not a wanted counter, so its value has no bearing on the result.
  r = parseProcNetCounters("Tcp: MaxConn ActiveOpens\nTcp: -1 3\n", snmpCounterSets());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r, "os.netstat.tcp.activeopens"), 3);
  EXPECT_EQ(parseProcNetCounters("", snmpCounterSets()).error().message(), "EOF");
  EXPECT_EQ(parseProcNetCounters("Icmp: InMsgs\nIcmp: 1\n", snmpCounterSets()).error().message(),
            "EOF");
}

TEST(NetCollectorTest, LiveFilesAgreeWithSysfsCounters) {
  checkin::Registry registry;
  // One tick gives three samples, one for each file, and the checks below rely on their order.
  auto got = testing::RunTicks(registry, "stats.GetNetStatus", 1,
                               [](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                 GetNetStatus(out, 5, true, ticks, st, Roots());
                               });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(registry.getState("stats.GetNetStatus"), "OK");
  EXPECT_TRUE(got[0].Has("os.net.lo.rx_bytes"));
  EXPECT_TRUE(got[1].Has("os.netstat.tcp.activeopens"));
  EXPECT_TRUE(got[2].Has("os.netstat.tcpext.tw"));
  // The interface counters agree with sysfs's, read right after (they only grow).
  Result<std::string> rx = ReadFile("/sys/class/net/lo/statistics/rx_bytes");
  ASSERT_TRUE(rx.ok());
  EXPECT_LE(got[0].Get("os.net.lo.rx_bytes").Value, std::stod(*rx));
  EXPECT_GT(got[0].Get("os.net.lo.rx_bytes").Value, 0);
}

TEST(NetCollectorTest, FixtureTreeAndBrokenFiles) {
  checkin::Registry registry;
  auto got = testing::RunTicks(registry, "stats.GetNetStatus", 1,
                               [](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                 GetNetStatus(out, 5, false, ticks, st, testing::FixtureRoots());
                               });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Get("os.net.rx_bytes").Value, 24087836 + 126290);
  EXPECT_EQ(got[0].GetNumMetrics(), 16u);

  std::string root = "/tmp/qn-nettree-XXXXXX";
  // mkdtemp replaces the X's in place, so the string itself holds the final path afterwards.
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  ASSERT_EQ(::mkdir((root + "/net").c_str(), 0755), 0);
  auto write = [&](const std::string& rel, const std::string& text) {
    std::ofstream(root + "/" + rel) << text;
  };
  const std::string dev = FixtureText("proc/net/dev");
  const std::string snmp = FixtureText("proc/net/snmp");
  const std::string netstat = FixtureText("proc/net/netstat");
  // /proc/net/dev truncated inside its heading, snmp missing, netstat garbled.
  write("net/dev", dev.substr(0, 30));
  write("net/netstat", "TcpExt: TW\nTcpExt: many\n");
  // The same directory serves as both roots, so "net/dev" lies directly below it.
  Roots roots = Roots::From(root, root);
  testing::LogCapture cap;
  got = testing::RunBrokenThenMended(
      registry, "stats.GetNetStatus", 2,
      [&](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
        GetNetStatus(out, 5, true, ticks, st, roots);
      },
      [&] {
        // The state follows /proc/net/dev alone; the trouble with the two protocol files does not
        // show in it.
        EXPECT_EQ(registry.getState("stats.GetNetStatus"), "Error");
        write("net/dev", dev);
        write("net/snmp", snmp);
        write("net/netstat", netstat);
      });
  (void)std::system(("rm -rf " + root).c_str());
  // The files are mended once the second tick has reported on /proc/net/dev: its protocol
  // files may already be read whole.
  size_t mended_tick = 0;
  // The first tick must leave no sample at all. The second may carry protocol samples but no
  // interface totals, and the third must bring all three.
  for (const telemetry::Sample& s : got) {
    EXPECT_NE(s.Timestamp, ts::Ts(1'700'000'000));
    if (s.Timestamp == ts::Ts(1'700'000'002)) ++mended_tick;
    if (s.Timestamp == ts::Ts(1'700'000'001)) {
      EXPECT_FALSE(s.Has("os.net.rx_bytes"));
    }
  }
  EXPECT_EQ(mended_tick, 3u);
  EXPECT_EQ(registry.getState("stats.GetNetStatus"), "OK");
  const std::string pid = fmt::format("pid[{}] ", ::getpid());
  // Each source complains once although it was broken for more than one tick. For the garbled
  // netstat file the content is logged as well.
  EXPECT_EQ(cap.text(), "[WARN] " + pid +
                            "proc-net-dev/parse: No samples to return after parsing /proc/net/dev\n"
                            "[WARN] " +
                            pid + "proc-net-snmp/open: open " + root +
                            "/net/snmp: No such file or directory\n"
                            "[WARN] " +
                            pid +
                            "proc-net-netstat/parse: EOF\n"
                            "[INFO] " +
                            pid + "/proc/net/netstat content:\nTcpExt: TW\nTcpExt: many\n");
}

}  // namespace
}  // namespace qn::sys::stats
