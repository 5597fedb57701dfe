// A collector parses every tick into a recycled sample whose entries of the tick before are
// spare: the result must be exactly that of a parse into a new sample, whatever vanished or
// appeared in between.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "sys/stats/cpu.h"
#include "sys/stats/diskstats.h"
#include "sys/stats/mem.h"
#include "sys/stats/net.h"
#include "sys/stats/sockets.h"
#include "sys/stats/testing.h"

namespace qn::sys::stats {
namespace {

std::string Read(const std::string& rel) {
  std::ifstream in(testing::Fixture(rel));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << rel;
  return ss.str();
}

// `text` without its lines that start with one of `drop`, plus `extra`.
std::string Edit(const std::string& text, std::initializer_list<std::string_view> drop,
                 std::string_view extra = "") {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string_view trimmed(line);
    trimmed.remove_prefix(std::min(trimmed.find_first_not_of(' '), trimmed.size()));
    bool dropped = false;
    for (std::string_view d : drop) dropped = dropped || trimmed.starts_with(d);
    if (!dropped) out.append(line).push_back('\n');
  }
  out.append(extra);
  return out;
}

TEST(ReuseTest, RecycledSampleParsesLikeANewOne) {
  using Parse = std::function<Error(std::string_view, telemetry::Sample&)>;
  const std::vector<std::string> physical = {"sda", "nvme9n1"};
  const std::string meminfo = Read("proc/meminfo"), vmstat = Read("proc/vmstat");
  // Socket dumps picked by the case text: "a" with ports 80 and 443, "b" with port 22 only.
  auto sockets = [](std::string_view t, telemetry::Sample& s) {
    SockCounters c;
    c.states[0] = t == "a" ? 5 : 6;
    c.top = t == "a" ? std::vector<topPortsType>{{80, 9}, {443, 4}}
                     : std::vector<topPortsType>{{22, 3}};
    netlinkSocketPoints(c, s);
    return Error();
  };
  struct Case {
    std::string name;
    std::string first, second;
    Parse parse;
  } cases[] = {
      {"diskstats: a device vanished, one appeared", Read("proc/diskstats"),
       Edit(Read("proc/diskstats"), {"7       0 loop0", "7       1 loop1"},
            " 259       0 nvme9n1 5 0 40 1 6 0 48 2 0 3 3 0 0 0 0 0 0\n"),
       [&](std::string_view t, telemetry::Sample& s) {
         return parseDisksStatusLinux(t, physical, s);
       }},
      // The computed values read the parsed ones: a stale buffers or cached value would show.
      {"meminfo: rows gone", meminfo, Edit(meminfo, {"Buffers:", "Cached:", "SwapFree:"}),
       [&](std::string_view t, telemetry::Sample& s) { return parseMemStatusLinux(t, vmstat, s); }},
      {"net/dev: an interface gone, one new", Read("proc/net/dev"),
       Edit(Read("proc/net/dev"), {"lo:"},
            "veth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
            "a-rather-long-interface-name: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"),
       [](std::string_view t, telemetry::Sample& s) { return parseProcNetDev(t, true, s); }},
      {"net/snmp: protocols gone", Read("proc/net/snmp"),
       Edit(Read("proc/net/snmp"), {"Ip:", "Udp:"}),
       [](std::string_view t, telemetry::Sample& s) {
         return parseProcNetCounters(t, snmpCounterSets(), s);
       }},
      {"stat: counters gone", Read("proc/stat"), Edit(Read("proc/stat"), {"ctxt", "procs_"}),
       [](std::string_view t, telemetry::Sample& s) {
         return parseCpuStatusLinux(t, CpuTotals(), s).error();
       }},
      {"sockets: ports gone, one new", "a", "b", sockets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = telemetry::SamplePool::New();
    telemetry::Sample first = pool->Take(1, ts::Ts(1));
    ASSERT_TRUE(c.parse(c.first, first).ok());
    telemetry::Sample fresh_first;
    ASSERT_TRUE(c.parse(c.first, fresh_first).ok());
    EXPECT_TRUE(first.Equal(fresh_first));
    telemetry::Recycle(first);

    telemetry::Sample reused = pool->Take(1, ts::Ts(2));
    ASSERT_TRUE(c.parse(c.second, reused).ok());
    telemetry::Sample fresh;
    ASSERT_TRUE(c.parse(c.second, fresh).ok());
    EXPECT_TRUE(reused.Equal(fresh));
    size_t gone = 0;
    for (const auto& [key, sp] : fresh_first.Points) gone += !fresh.Has(key);
    EXPECT_GT(gone, 0u);  // the case shows a vanished name
    for (const auto& [key, sp] : reused.Points) EXPECT_EQ(key, sp.Name);
  }
}

}  // namespace
}  // namespace qn::sys::stats
