#include "sys/stats/sockets.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "core/task/go.h"
#include "sys/paths.h"
#include "sys/ps/collector.h"

namespace qn::sys::stats {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<topPortsType> top(const std::vector<std::pair<uint16_t, uint32_t>>& counts, int n) {
  std::vector<uint32_t> ports(kPorts);
  for (auto [p, c] : counts) ports[p] = c;
  return topPorts(ports.data(), n);
}

TEST(TopPorts, SelectionAndTies) {
  EXPECT_EQ(top({{5432, 5}, {22, 2}}, 10), (std::vector<topPortsType>{{5432, 5}}));
  std::vector<std::pair<uint16_t, uint32_t>> eleven;
  for (uint16_t i = 0; i < 11; ++i) eleven.push_back({static_cast<uint16_t>(100 + i), 10u + i});
  std::vector<topPortsType> ten = top(eleven, 10);
  ASSERT_EQ(ten.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(ten[i].count, 20u - i);

  std::vector<std::pair<uint16_t, uint32_t>> tied = {{2000, 50}};
  for (uint16_t p = 1001; p <= 1010; ++p) tied.push_back({p, 9});
  EXPECT_EQ(top(tied, 10), (std::vector<topPortsType>{{2000, 50}}));

  // Ties at the top put the later port first; other ties keep ascending port order.
  EXPECT_EQ(top({{10, 7}, {20, 7}, {30, 5}, {40, 5}, {50, 6}}, 10),
            (std::vector<topPortsType>{{20, 7}, {10, 7}, {50, 6}, {30, 5}, {40, 5}}));
  // A list that is not full keeps its trailing ties.
  EXPECT_EQ(top({{10, 9}, {20, 3}, {30, 3}}, 10),
            (std::vector<topPortsType>{{10, 9}, {20, 3}, {30, 3}}));
  EXPECT_TRUE(top({{10, 9}}, 0).empty());
  EXPECT_EQ(top({{10, 9}, {20, 8}, {30, 4}}, 2), (std::vector<topPortsType>{{10, 9}, {20, 8}}));
}

// Reading only the blocks a dump counted in finds what a scan of the whole table finds, with
// counts on the first and last port of a block and on the last port of the table.
TEST(TopPorts, CountedBlocksOnly) {
  std::vector<uint32_t> ports(kPorts);
  const std::pair<uint16_t, uint32_t> counts[] = {{1023, 5},  {1024, 6},  {2047, 7},
                                                  {40000, 9}, {65535, 8}, {5, 3}};
  PortBlocks blocks = 0;
  for (auto [p, c] : counts) {
    ports[p] = c;
    blocks |= PortBlocks{1} << (p / kPortsPerBlock);
  }
  EXPECT_EQ(
      topPorts(ports.data(), 10, blocks),
      (std::vector<topPortsType>{{40000, 9}, {65535, 8}, {2047, 7}, {1024, 6}, {1023, 5}, {5, 3}}));
  EXPECT_EQ(topPorts(ports.data(), 10, blocks), topPorts(ports.data(), 10));
  EXPECT_TRUE(topPorts(ports.data(), 10, 0).empty());
}

TEST(GetSockCounters, WrongLengths) {
  std::vector<uint32_t> states(10), ports(kPorts);
  EXPECT_EQ(GetSockCounters(states.data(), states.size(), ports.data(), ports.size()), 1);
  states.resize(11);
  EXPECT_EQ(GetSockCounters(states.data(), states.size(), ports.data(), 100), 1);
  EXPECT_EQ(getSockCounters(0).ok(), true);
}

UniqueFd tcpSocket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Counts the sockets `ss -tan state <state>` lists.
int ssCount(const std::string& state) {
  std::string cmd = "ss -Htan state " + state + " | wc -l";
  FILE* f = ::popen(cmd.c_str(), "r");
  int n = -1;
  if (f != nullptr) {
    if (std::fscanf(f, "%d", &n) != 1) n = -1;
    ::pclose(f);
  }
  return n;
}

// Loopback sockets made by the test: one listener, `n` established pairs, `tw` connections
// closed by the client first (TIME_WAIT on the client side).
struct Loopback {
  UniqueFd listener = tcpSocket();
  uint16_t port = 0;
  sockaddr_in addr{};
  std::vector<UniqueFd> held;

  Loopback(int n, int tw) {
    sockaddr_in& a = addr;
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listener.get(), 64), 0);
    socklen_t len = sizeof(a);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    Connect(n, tw);
  }

  // `n` more established pairs and `tw` more TIME_WAIT ends on the listener.
  void Connect(int n, int tw) {
    sockaddr_in& a = addr;
    for (int i = 0; i < n + tw; ++i) {
      UniqueFd c = tcpSocket();
      EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      UniqueFd s(::accept(listener.get(), nullptr, nullptr));
      if (i < n) {
        held.push_back(std::move(c));
        held.push_back(std::move(s));
      } else {
        c.reset();  // the client closes first and ends in TIME_WAIT
        char b;
        EXPECT_EQ(::read(s.get(), &b, 1), 0);
        s.reset();
      }
    }
  }
};

// Runs `body` on a thread of its own in a private network namespace whose loopback is up, away
// from the sockets of everything else on the host; its tally files are below
// /proc/thread-self/net. Returns why the namespace could not be made, or "".
std::string inPrivateNetwork(const std::function<void()>& body) {
  std::string failed;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failed = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
      failed = std::string("loopback: ") + std::strerror(errno);
      return;
    }
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) {
      failed = std::string("loopback up: ") + std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
  return failed;
}

// A socket made ready for a fast-open connect without a cookie: its connect enters SYN_SENT and
// sends nothing until the first write.
UniqueFd fastOpenSocket() {
  UniqueFd c = tcpSocket();
  const int one = 1;
  EXPECT_EQ(::setsockopt(c.get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof(one)), 0);
  EXPECT_EQ(::setsockopt(c.get(), IPPROTO_TCP, TCP_FASTOPEN_NO_COOKIE, &one, sizeof(one)), 0);
  return c;
}

// In one instant, changes that leave the kernel's tally as it was: a socket made earlier
// connects with its SYN deferred (SYN_SENT, one more socket in the table, no segment), the
// listener closes (one fewer in the table, one fewer allocated), and a socket is created (one
// more allocated). Returns the new socket and the connected one.
std::pair<UniqueFd, UniqueFd> silentChanges(Loopback& lo, UniqueFd deferred) {
  EXPECT_EQ(::connect(deferred.get(), reinterpret_cast<sockaddr*>(&lo.addr), sizeof(lo.addr)), 0);
  lo.listener.reset();
  return {tcpSocket(), std::move(deferred)};
}

double value(const Result<telemetry::PointMap>& p, const std::string& state) {
  return p.ok() ? p->at("os.net.socket.state." + state).Value : -1;
}

// The dump answers with IPv6 sockets too, and they are counted: a listener on ::1 with three
// connections puts seven ends on its port.
TEST(GetSockCounters, Ipv6SocketsAreCounted) {
  UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    UniqueFd c(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    held.push_back(std::move(c));
    held.emplace_back(::accept(listener.get(), nullptr, nullptr));
  }
  Result<SockCounters> c = getSockCounters(10);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_GE(c->states[0], 6u);
  EXPECT_GE(c->states[9], 1u);
  const uint16_t port = ntohs(a.sin6_port);
  bool found = false;
  for (const topPortsType& p : c->top) {
    if (p.port == port) {
      found = true;
      EXPECT_EQ(p.count, 7u);
    }
  }
  if (c->top.size() < 10) {
    EXPECT_TRUE(found) << "port " << port;
  }
}

TEST(GetSockCounters, LoopbackSocketsAgainstSs) {
  Loopback lo(4, 3);
  const int ssEst = ssCount("established"), ssListen = ssCount("listening"),
            ssTw = ssCount("time-wait");
  Result<SockCounters> c = getSockCounters(10);
  ASSERT_TRUE(c.ok()) << c.error().message();
  const int ssEst2 = ssCount("established"), ssListen2 = ssCount("listening"),
            ssTw2 = ssCount("time-wait");
  auto within = [](uint32_t v, int a, int b) {
    // Other programs on this host open and close sockets meanwhile: allow a small drift.
    return static_cast<int>(v) >= std::min(a, b) - 4 && static_cast<int>(v) <= std::max(a, b) + 4;
  };
  EXPECT_TRUE(within(c->states[0], ssEst, ssEst2)) << c->states[0] << " vs " << ssEst;
  EXPECT_TRUE(within(c->states[9], ssListen, ssListen2)) << c->states[9] << " vs " << ssListen;
  EXPECT_TRUE(within(c->states[5], ssTw, ssTw2)) << c->states[5] << " vs " << ssTw;
  EXPECT_GE(c->states[0], 8u);
  EXPECT_GE(c->states[5], 3u);
  EXPECT_GE(c->states[9], 1u);
  // The listener's port: 1 listening + 4 accepted + 4 client ends + 3 TIME_WAIT client ends.
  bool found = false;
  for (const topPortsType& p : c->top) {
    if (p.port == lo.port) {
      found = true;
      EXPECT_EQ(p.count, 12u);
    }
  }
  // Unless ten busier ports push it out, it is in the list.
  if (c->top.size() < 10) {
    EXPECT_TRUE(found);
  }

  // Every port the dump counted lies in a block it marked.
  std::vector<uint32_t> table(kPorts), states(kTcpStates);
  PortBlocks blocks = 0;
  ASSERT_EQ(dumpSockCounters(states.data(), table.data(), blocks), 0);
  for (size_t p = 0; p < kPorts; ++p) {
    if (table[p] != 0) {
      EXPECT_TRUE(blocks >> (p / kPortsPerBlock) & 1) << p;
    }
  }
  EXPECT_TRUE(blocks >> (lo.port / kPortsPerBlock) & 1);

  telemetry::PointMap points = netlinkSocketPoints(*c);
  EXPECT_EQ(points.at("os.net.socket.state.time_wait").Value, c->states[5]);
  EXPECT_EQ(points.at("os.net.socket.state.closing").Type, telemetry::kTypeGauge);
  if (found) {
    EXPECT_EQ(points.at(fmt::format("os.net.socket.port.p{}", lo.port)).Value, 12);
  }
}

// The descriptor limit drops below what the process collector keeps open: the socket dump finds
// no descriptor and says so, the process collector lets its kept files go and reads on, and the
// dump works again.
TEST(DescriptorShortage, ProcessAndSocketCollectorsGoOn) {
  struct Case {
    const char* name;
    size_t maxKept;  // 0: the budget follows the limit
  };
  for (const Case& c : {Case{"budget from the limit", 0}, Case{"fixed budget", 4000}}) {
    SCOPED_TRACE(c.name);
    ps::ProcessStatusOptions o;
    o.maxKeptFiles = c.maxKept;
    ps::processCollector pc(o);
    telemetry::Sample first;
    ASSERT_TRUE(pc.Pass(ts::Ts(100), first).ok());
    ASSERT_GT(pc.KeptFiles(), 20u);

    // The sanitizers' type checks need a descriptor of their own the first time they meet a
    // type: the formatting of the errors meets it here first.
    EXPECT_EQ(fmt::format("{} {}", "C.GetSockCounters", 2), "C.GetSockCounters 2");
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest = ::dup(0);  // the lowest free descriptor: none more below the new limit
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{old};

    EXPECT_FALSE(getSockCounters(0).ok());
    for (uint32_t t = 101; t < 104; ++t) {
      telemetry::Sample s;
      ASSERT_TRUE(pc.Pass(ts::Ts(t), s).ok());
      EXPECT_EQ(pc.KeptFiles(), 0u);
      EXPECT_GT(s.Get("os.totals.ps.count").Value, 10);
      EXPECT_TRUE(s.Has("os.totals.ps.bytes_resident_mem"));
    }
    EXPECT_TRUE(getSockCounters(0).ok());
  }
}

TEST(SocketSource, FallbackTablesAndReprobe) {
  fs::path root = fs::temp_directory_path() / ("qn-sock-" + std::to_string(::getpid()));
  fs::create_directories(root / "net");
  fs::copy_file(std::string(std::getenv("QN_SOURCE_DIR")) + "/src/sys/ps/testdata/net_tcp",
                root / "net" / "tcp");
  task::FakeClock clock;
  socketSource src(Roots::From(root.string(), ""), false, clock);
  EXPECT_FALSE(src.netlink());
  Result<telemetry::PointMap> p = src.Run();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->size(), 11u);  // no port values
  EXPECT_EQ(p->at("os.net.socket.state.listen").Value, 2);
  EXPECT_EQ(p->at("os.net.socket.state.established").Value, 2);
  EXPECT_EQ(p->at("os.net.socket.state.time_wait").Value, 1);
  EXPECT_EQ(p->at("os.net.socket.state.syn_recv").Value, 0);
  fs::remove_all(root);

  // A few minutes later netlink is tried again, and used since it works here.
  clock.Advance(socketSource::kReprobe);
  Result<telemetry::PointMap> again = src.Run();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(src.netlink());
}

std::string readText(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::trunc) << text;  // in place: a kept descriptor reads the new text
}

TEST(TcpTally, LinesOfTheThreeFiles) {
  const fs::path net = fs::path(std::getenv("QN_SOURCE_DIR")) / "tests/fixtures/proc/net";
  const std::string snmp = readText(net / "snmp"), sockstat = readText(net / "sockstat"),
                    sockstat6 = readText(net / "sockstat6");
  std::string out;
  ASSERT_TRUE(tcpTallyText(snmp, sockstat, sockstat6, out));
  EXPECT_EQ(out,
            "Tcp: 1 200 120000 -1 66 51 4 2 0 1417 1120 4 0 7 0\n"
            "TCP: inuse 1 orphan 0 tw 0 alloc 1 mem 263\n"
            "TCP6: inuse 0\n");
  EXPECT_FALSE(tcpTallyText("Tcp: RtoAlgorithm RtoMin\n", sockstat, sockstat6, out));
  EXPECT_FALSE(tcpTallyText(snmp, "sockets: used 3\n", sockstat6, out));
  EXPECT_FALSE(tcpTallyText(snmp, sockstat, "", out));
}

// What the reuse of a dump rests on, checked on this kernel: every change the test makes to its
// own connections moves the tally (other activity on the host can only move it more).
TEST(TcpTally, MovesWithEveryChangeOfTheTables) {
  auto tally = [] {
    const fs::path net = "/proc/self/net";
    std::string out;
    EXPECT_TRUE(tcpTallyText(readText(net / "snmp"), readText(net / "sockstat"),
                             readText(net / "sockstat6"), out));
    return out;
  };
  std::string before = tally();
  auto moved = [&](const char* what) {
    const std::string now = tally();
    EXPECT_NE(now, before) << what;
    before = now;
  };
  UniqueFd listener = tcpSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  moved("listen");
  socklen_t len = sizeof(a);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  UniqueFd client = tcpSocket();
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  moved("connect");
  UniqueFd server(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(server);
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);  // FIN_WAIT2 and CLOSE_WAIT
  moved("shutdown");
  ASSERT_EQ(::shutdown(server.get(), SHUT_WR), 0);  // TIME_WAIT, the server's end closed
  moved("shutdown of the other end");
  server.reset();
  client.reset();  // the TIME_WAIT end stays
  moved("close");
  listener.reset();
  moved("close of the listener");
}

// In a network namespace of its own, with the tally frozen in copied files: the last dump's
// counts come again while the tally and the listeners stand, and a dump follows every change of
// either, however the tally stands.
TEST(SocketSource, ReusesTheLastDumpWhileTheTallyAndTheListenersStand) {
  const fs::path net = fs::temp_directory_path() / ("qn-tally-" + std::to_string(::getpid()));
  fs::create_directories(net);
  const fs::path fixtures = fs::path(std::getenv("QN_SOURCE_DIR")) / "tests/fixtures/proc/net";
  for (const char* f : {"snmp", "sockstat", "sockstat6"}) fs::copy_file(fixtures / f, net / f);
  const std::string failed = inPrivateNetwork([&] {
    Loopback lo(1, 0);
    UniqueFd early = fastOpenSocket();
    task::FakeClock clock;
    socketSource src(Roots{}, true, clock, net.string());
    ASSERT_TRUE(src.netlink());
    const uint64_t probes = src.Dumps();
    Result<telemetry::PointMap> first = src.Run();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(src.Dumps(), probes + 1);
    EXPECT_EQ(value(first, "established"), 2);
    EXPECT_EQ(value(first, "listen"), 1);

    // The tally and the listeners stand: the counts of that dump, without a dump, though the
    // tables have changed.
    lo.Connect(2, 0);
    clock.Advance(1s);
    Result<telemetry::PointMap> same = src.Run();
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(src.Dumps(), probes + 1);
    ASSERT_EQ(same->size(), first->size());
    for (const auto& [name, specimen] : *first) {
      EXPECT_EQ(same->at(name).Value, specimen.Value) << name;
    }

    // A segment more: a dump, which sees the new connections.
    std::string snmp = readText(net / "snmp");
    snmp.replace(snmp.find(" 1417 "), 6, " 1418 ");
    writeText(net / "snmp", snmp);
    Result<telemetry::PointMap> moved = src.Run();
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(src.Dumps(), probes + 2);
    EXPECT_EQ(value(moved, "established"), 6);

    // Changes that would leave the kernel's tally as it was: seen at the next run all the same,
    // since the listeners changed; then nothing more to dump for.
    auto [created, connecting] = silentChanges(lo, std::move(early));
    clock.Advance(1s);
    Result<telemetry::PointMap> silent = src.Run();
    EXPECT_EQ(src.Dumps(), probes + 3);
    EXPECT_EQ(value(silent, "syn_sent"), 1);
    EXPECT_EQ(value(silent, "listen"), 0);
    ASSERT_TRUE(src.Run().ok());
    EXPECT_EQ(src.Dumps(), probes + 3);

    // However still the tally, a dump at least every kMaxReuse.
    clock.Advance(socketSource::kMaxReuse - 1s);
    ASSERT_TRUE(src.Run().ok());
    EXPECT_EQ(src.Dumps(), probes + 3);
    clock.Advance(1s);
    ASSERT_TRUE(src.Run().ok());
    EXPECT_EQ(src.Dumps(), probes + 4);

    // A tally that cannot be read: a dump every run.
    fs::remove(net / "sockstat6");
    writeText(net / "sockstat", "sockets: used 1\n");
    ASSERT_TRUE(src.Run().ok());
    ASSERT_TRUE(src.Run().ok());
    EXPECT_EQ(src.Dumps(), probes + 6);
  });
  fs::remove_all(net);
  if (!failed.empty()) GTEST_SKIP() << failed;
}

// The same changes against the kernel's own tally, in a network namespace of their own: the
// namespace's counters and socket counts stand (the allocated count and the memory are the
// host's and move with everything else on it), and the change is seen at the next run.
TEST(SocketSource, ChangesTheKernelsTallyMissesAreSeenAtTheNextRun) {
  const std::string failed = inPrivateNetwork([&] {
    Loopback lo(0, 0);
    UniqueFd early = fastOpenSocket();
    task::FakeClock clock;
    socketSource src(Roots{}, true, clock, "/proc/thread-self/net");
    ASSERT_TRUE(src.netlink());
    Result<telemetry::PointMap> before = src.Run();
    EXPECT_EQ(value(before, "listen"), 1);
    EXPECT_EQ(value(before, "syn_sent"), 0);

    // Only the namespace's own parts of the tally: the Tcp counters, and the TCP and TCP6
    // socket counts without the host-wide allocated count, orphans and memory.
    auto own = [] {
      const fs::path n = "/proc/thread-self/net";
      std::string all;
      EXPECT_TRUE(tcpTallyText(readText(n / "snmp"), readText(n / "sockstat"),
                               readText(n / "sockstat6"), all));
      std::string kept;
      std::istringstream in(all);
      for (std::string word, last; in >> word; last = word) {
        if (last != "orphan" && last != "alloc" && last != "mem") kept += word + " ";
      }
      return kept;
    };
    const std::string tally = own();
    auto [created, connecting] = silentChanges(lo, std::move(early));
    EXPECT_EQ(own(), tally);

    clock.Advance(1s);
    Result<telemetry::PointMap> after = src.Run();
    EXPECT_EQ(value(after, "syn_sent"), 1);
    EXPECT_EQ(value(after, "listen"), 0);
  });
  if (!failed.empty()) GTEST_SKIP() << failed;
}

TEST(GetSocketStatus, SamplesUntilTheTicksEnd) {
  Loopback lo(1, 0);
  checkin::Registry registry;
  auto state = registry.Start("stats.GetSocketStatus");
  SampleQueue out(10);
  TickQueue ticks(1);
  task::Thread t = task::Go("sockets", [&] { GetSocketStatus(out, 42, ticks, *state, Roots{}); });
  std::optional<telemetry::Sample> s = out.Get();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 42u);
  EXPECT_GE(s->Get("os.net.socket.state.established").Value, 2);
  EXPECT_GE(s->Get("os.net.socket.state.listen").Value, 1);
  const uint32_t now = ts::Now().value();
  EXPECT_LE(s->Timestamp.value(), now);
  EXPECT_GE(s->Timestamp.value(), now - 3);
  ticks.Close();
  t.Join();
  EXPECT_EQ(registry.getState("stats.GetSocketStatus"), "OK");
}

}  // namespace
}  // namespace qn::sys::stats
