// The operator collector on this host's live files, checked against outside references:
// - prometheus-node-exporter (Debian's package) on a private loopback port, scraped just before
//   and just after the collector reads: every value must lie between (or equal one of) the
//   exporter's two readings. The machine is shared, so a family gets a few tries;
// - a veth pair made for the test and set down and up: "up" follows and "carrier_changes" moves;
// - loopback TCP connections opened and closed: the sockstat counts move.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "child_process.h"
#include "core/telemetry/telemetry.h"
#include "eventually.h"
#include "sys/stats/operator.h"

namespace {

using namespace std::chrono_literals;
using qn::sys::stats::OperatorCollector;

// This path serves both the access check at the start of the comparison test and the launch
// itself, so a host without the package stops there with a hint before any process is started.
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

// Asks the kernel for a port by binding to port 0, which the zeroed address holds, and reads the
// chosen number back with getsockname. The descriptor closes on return, which frees the port for
// the exporter to bind. Gives -1 if either call fails, and a failed socket() ends the same way
// because bind then gets a bad descriptor.
int FreePort() {
  qn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  return ntohs(a.sin_port);
}

// The caller owns the returned descriptor. A failed connect gives an empty one, so callers must
// test valid() before they use it.
qn::UniqueFd ConnectLoopback(int port) {
  qn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return {};
  return fd;
}

// The exporter, with only the collectors compared here, and one kept-alive connection to it so
// that scraping adds no socket between the two readings.
class NodeExporter {
 public:
  // Failures are recorded with ADD_FAILURE because gtest's ASSERT macros cannot be used in a
  // constructor. The object then still exists with no connection: Scrape() fails to send and
  // returns an empty map, and the test asserts on that before it compares anything.
  NodeExporter() : port_(FreePort()) {
    proc_ = std::make_unique<qn::testing::ChildProcess>(std::vector<std::string>{
        kNodeExporter, fmt::format("--web.listen-address=127.0.0.1:{}", port_),
        "--no-collector.systemd", "--collector.disable-defaults", "--collector.pressure",
        "--collector.netclass", "--collector.conntrack", "--collector.sockstat",
        "--collector.softnet", "--collector.timex"});
    // The connection is made only after this line appears on stderr; an earlier attempt could be
    // refused while the exporter is still starting.
    if (!proc_->WaitForErr("Listening on", 20s)) {
      ADD_FAILURE() << "node exporter did not start: " << proc_->Err();
      return;
    }
    conn_ = ConnectLoopback(port_);
    if (!conn_.valid()) ADD_FAILURE() << "cannot connect to node exporter";
  }

  // Every sample of one scrape, by name with its labels ("node_network_up{device=\"lo\"}").
  std::map<std::string, double> Scrape() {
    std::map<std::string, double> out;
    // HTTP/1.1 keeps a connection open unless told otherwise, so the same socket serves the next
    // scrape.
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the exporter into a send error; without it SIGPIPE
    // would end the whole test program.
    if (::send(conn_.get(), req.data(), req.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(req.size())) {
      ADD_FAILURE() << "send to node exporter failed";
      return out;
    }
    std::string body;
    // An answer that breaks off gives an empty map, not the part that did arrive, so every lookup
    // in it finds nothing.
    if (!readResponse(body)) return out;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t nl = body.find('\n', pos);
      // A last line without a newline still counts: the end of the body stands in for it, and
      // `pos` then passes the end and stops the loop.
      if (nl == std::string::npos) nl = body.size();
      std::string line = body.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.empty() || line[0] == '#') continue;
      // Split at the last space, since a label value may itself contain spaces.
      // "node_sockstat_TCP_inuse 12" becomes the key "node_sockstat_TCP_inuse" with the value 12.
      const size_t sp = line.rfind(' ');
      if (sp == std::string::npos) continue;
      out[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
    }
    return out;
  }

 private:
  // Reads more into `buf_`; false at the end of the connection.
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(conn_.get(), chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // Makes `buf_` hold at least `n` bytes. It may end up with more, and the surplus stays there for
  // the next read; false means the connection ended first.
  bool need(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }
  // Takes one line off the front of `buf_`, dropping its CRLF. The search restarts from the front
  // after each read, so a CRLF split across two reads is still found. An empty result with true is
  // the blank line that ends the headers.
  bool line(std::string& out) {
    size_t at;
    while ((at = buf_.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    out = buf_.substr(0, at);
    buf_.erase(0, at + 2);
    return true;
  }

  // Takes exactly one response off `buf_`: status line, headers, then the body by chunks or by
  // length. It must consume every byte of it, or the next scrape on this connection would start in
  // the middle of the old answer.
  bool readResponse(std::string& body) {
    std::string status, header;
    if (!line(status) || status.find(" 200 ") == std::string::npos) {
      ADD_FAILURE() << "node exporter answered: " << status;
      return false;
    }
    long length = -1;
    bool chunked = false;
    while (line(header) && !header.empty()) {
      // Header names may come in any case, so they are compared in lower case. The 15 below is the
      // length of "content-length:", and atol skips the blank after it.
      std::string lower = header;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.starts_with("content-length:")) length = std::atol(header.c_str() + 15);
      if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) {
        chunked = true;
      }
    }
    if (!chunked) {
      // With neither chunks nor a length, `length` is still -1 and the read fails, because nothing
      // would mark the end of the body on a connection that stays open.
      if (length < 0 || !need(static_cast<size_t>(length))) return false;
      body = buf_.substr(0, static_cast<size_t>(length));
      buf_.erase(0, static_cast<size_t>(length));
      return true;
    }
    for (;;) {
      std::string size_line;
      if (!line(size_line)) return false;
      // The size is hexadecimal and strtoul stops at the first other character, so a chunk
      // extension is ignored. A line "1a" means 26 bytes of data, and 28 are awaited and erased
      // because a CRLF follows the data. The closing chunk of size 0 has its CRLF removed in the
      // same way before the loop ends.
      const size_t n = std::strtoul(size_line.c_str(), nullptr, 16);
      if (!need(n + 2)) return false;
      body.append(buf_, 0, n);
      buf_.erase(0, n + 2);
      if (n == 0) return true;
    }
  }

  int port_;
  // Members are destroyed in reverse order, so the connection closes before the process object
  // goes.
  std::unique_ptr<qn::testing::ChildProcess> proc_;
  qn::UniqueFd conn_;
  // Bytes received but not yet consumed; they carry over between the helpers and from one response
  // to the next.
  std::string buf_;
};

// A missing name gives no value instead of 0, so that Agrees() can tell an absent metric from one
// that reads zero.
std::optional<double> Get(const std::map<std::string, double>& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The sum of the samples of one family over a label ("node_softnet_processed_total{cpu=...}").
std::optional<double> Sum(const std::map<std::string, double>& m, const std::string& family) {
  // Stays empty until a sample is found, so a family that is absent does not pass for a sum of 0.
  std::optional<double> sum;
  // The map is sorted, so the samples of one family stand together from lower_bound on. The "{" in
  // the prefix keeps out longer names that begin the same way. Samples of 5 for one CPU and 7 for
  // another give 12.
  for (auto it = m.lower_bound(family + "{"); it != m.end() && it->first.starts_with(family + "{");
       ++it) {
    sum = sum.value_or(0) + it->second;
  }
  return sum;
}

// One comparison: our value and the exporter's before and after it (already scaled to ours).
struct Check {
  std::string what;
  std::optional<double> ours, before, after;
};

// Ours lies between the exporter's two readings, give or take `slack` (its decimal output).
bool Agrees(const Check& c, double slack, std::string& why) {
  // A value missing on any side counts as disagreement, and the message shows which of the three
  // were present.
  if (!c.ours || !c.before || !c.after) {
    why = fmt::format("{}: ours {}, exporter {} / {}", c.what, c.ours.has_value(),
                      c.before.has_value(), c.after.has_value());
    return false;
  }
  // The smaller and larger reading are picked because a gauge can fall between scrapes. Readings
  // of 12 and then 9 with a slack of 1 accept 8 to 13, both ends included.
  const double lo = std::min(*c.before, *c.after) - slack;
  const double hi = std::max(*c.before, *c.after) + slack;
  if (*c.ours < lo || *c.ours > hi) {
    why = fmt::format("{}: ours {} outside [{}, {}]", c.what, *c.ours, *c.before, *c.after);
    return false;
  }
  return true;
}

using Family = std::function<std::vector<Check>(const qn::telemetry::Sample& ours,
                                                const std::map<std::string, double>& before,
                                                const std::map<std::string, double>& after)>;

std::optional<double> Ours(const qn::telemetry::Sample& s, const std::string& name) {
  if (!s.Has(name)) return std::nullopt;
  return s.Get(name).Value;
}

TEST(OperatorPeerTest, AgreesWithNodeExporter) {
  ASSERT_EQ(::access(kNodeExporter, X_OK), 0)
      << kNodeExporter << " is missing: run scripts/install-deps.sh";
  NodeExporter exporter;
  // Stops here if the exporter did not start or could not be reached, before the rounds spend time
  // on empty readings.
  ASSERT_FALSE(exporter.Scrape().empty());
  // The host's real page size is passed because this test compares memory in bytes, while the
  // kernel's sockstat file counts it in pages. The other tests check no byte values and pass 4096.
  OperatorCollector collector(qn::sys::Roots(), static_cast<size_t>(::sysconf(_SC_PAGESIZE)));

  // Brings the exporter's seconds to the collector's microseconds, so 1.25 s becomes 1250000. An
  // absent value stays absent.
  auto scaled = [](std::optional<double> v, double f) -> std::optional<double> {
    if (!v) return v;
    return *v * f;
  };
  // Each function turns the readings of one round into checks: `s` is the collector's sample, `a`
  // the exporter's reading before it and `b` the one after. The keys are also the names under
  // which failures are reported.
  const std::map<std::string, Family> families = {
      {"pressure",
       [&](const auto& s, const auto& a, const auto& b) {
         std::vector<Check> c;
         for (const std::string res : {"cpu", "memory", "io"}) {
           const std::string some = "node_pressure_" + res + "_waiting_seconds_total";
           c.push_back({some, Ours(s, "os.pressure." + res + ".some_us"), scaled(Get(a, some), 1e6),
                        scaled(Get(b, some), 1e6)});
           if (res == "cpu") continue;  // the exporter reads no "full" line of the CPU
           const std::string full = "node_pressure_" + res + "_stalled_seconds_total";
           c.push_back({full, Ours(s, "os.pressure." + res + ".full_us"), scaled(Get(a, full), 1e6),
                        scaled(Get(b, full), 1e6)});
         }
         return c;
       }},
      {"network",
       [&](const auto& s, const auto& a, const auto& b) {
         std::vector<Check> c;
         for (auto it = a.lower_bound("node_network_up{device=\""); it != a.end(); ++it) {
           if (!it->first.starts_with("node_network_up{device=\"")) break;
           const std::string labels = it->first.substr(std::string("node_network_up").size());
           // Cuts the name out of the label text: 9 characters of {device=" in front and 2 behind,
           // 11 in all. The 13 characters of {device="lo"} leave 2, "lo".
           const std::string device = labels.substr(9, labels.size() - 11);
           // The collector leaves veth interfaces out, so there is nothing to compare for them. An
           // interface that vanished between the two scrapes is skipped too, as it has no second
           // reading.
           if (device.starts_with("veth") || !b.contains(it->first)) continue;
           // Our metric names carry the scrubbed form of the device name, while the exporter's
           // label keeps the original, so both forms are needed below.
           const std::string comp = qn::telemetry::ScrubMetricNameComponent(device);
           for (const auto& [theirs, mine] : std::vector<std::pair<std::string, std::string>>{
                    {"node_network_up", "up"},
                    {"node_network_mtu_bytes", "mtu"},
                    {"node_network_carrier_changes_total", "carrier_changes"}}) {
             c.push_back({theirs + labels, Ours(s, "os.net." + comp + "." + mine),
                          Get(a, theirs + labels), Get(b, theirs + labels)});
           }
         }
         // An empty list would pass, since the loop over the checks would find nothing wrong. This
         // check without values makes a round that compared no interface fail.
         if (c.empty()) c.push_back({"node_network_up", std::nullopt, std::nullopt, std::nullopt});
         return c;
       }},
      {"conntrack",
       [&](const auto& s, const auto& a, const auto& b) {
         return std::vector<Check>{
             {"node_nf_conntrack_entries", Ours(s, "os.netfilter.conntrack.entries"),
              Get(a, "node_nf_conntrack_entries"), Get(b, "node_nf_conntrack_entries")},
             {"node_nf_conntrack_entries_limit", Ours(s, "os.netfilter.conntrack.max"),
              Get(a, "node_nf_conntrack_entries_limit"), Get(b, "node_nf_conntrack_entries_limit")},
         };
       }},
      {"sockstat",
       [&](const auto& s, const auto& a, const auto& b) {
         std::vector<Check> c;
         for (const auto& [theirs, mine] : std::vector<std::pair<std::string, std::string>>{
                  {"sockets_used", "sockets_used"},
                  {"TCP_inuse", "tcp.inuse"},
                  {"TCP_orphan", "tcp.orphan"},
                  {"TCP_tw", "tcp.tw"},
                  {"TCP_alloc", "tcp.alloc"},
                  {"TCP_mem_bytes", "tcp.mem_bytes"},
                  {"UDP_inuse", "udp.inuse"},
                  {"UDP_mem_bytes", "udp.mem_bytes"}}) {
           c.push_back({"node_sockstat_" + theirs, Ours(s, "os.net.sockstat." + mine),
                        Get(a, "node_sockstat_" + theirs), Get(b, "node_sockstat_" + theirs)});
         }
         // IPv6 sockets are counted apart from the IPv4 ones, under a prefix of their own on our
         // side.
         c.push_back({"node_sockstat_TCP6_inuse", Ours(s, "os.net.sockstat6.tcp.inuse"),
                      Get(a, "node_sockstat_TCP6_inuse"), Get(b, "node_sockstat_TCP6_inuse")});
         c.push_back({"node_sockstat_UDP6_inuse", Ours(s, "os.net.sockstat6.udp.inuse"),
                      Get(a, "node_sockstat_UDP6_inuse"), Get(b, "node_sockstat_UDP6_inuse")});
         return c;
       }},
      {"softnet",
       [&](const auto& s, const auto& a, const auto& b) {
         std::vector<Check> c;
         for (const auto& [theirs, mine] : std::vector<std::pair<std::string, std::string>>{
                  {"node_softnet_processed_total", "processed"},
                  {"node_softnet_dropped_total", "dropped"},
                  {"node_softnet_times_squeezed_total", "time_squeezed"}}) {
           // The exporter gives one sample per CPU and the collector a single total, so its
           // samples are summed first.
           c.push_back({theirs, Ours(s, "os.net.softnet." + mine), Sum(a, theirs), Sum(b, theirs)});
         }
         return c;
       }},
      {"timex",
       [&](const auto& s, const auto& a, const auto& b) {
         return std::vector<Check>{
             {"node_timex_sync_status", Ours(s, "os.time.sync_status"),
              Get(a, "node_timex_sync_status"), Get(b, "node_timex_sync_status")},
             {"node_timex_offset_seconds", Ours(s, "os.time.offset_us"),
              scaled(Get(a, "node_timex_offset_seconds"), 1e6),
              scaled(Get(b, "node_timex_offset_seconds"), 1e6)},
         };
       }},
  };

  // Up to ten rounds of exporter, collector, exporter; a family passes in the first round that
  // agrees in full (other processes of this shared machine open sockets and use CPU meanwhile).
  std::map<std::string, std::string> failing;
  // Holds the families that have not agreed yet, each with its latest reason. The rounds end early
  // once it is empty.
  for (const auto& [name, f] : families) failing[name] = "not tried";
  for (int round = 0; round < 10 && !failing.empty(); ++round) {
    if (round > 0) std::this_thread::sleep_for(200ms);
    const auto before = exporter.Scrape();
    qn::telemetry::Sample ours;
    // Checked in every round, so a nonzero result fails the test even if a later round agrees.
    EXPECT_EQ(collector.Collect(std::chrono::system_clock::now(), ours), 0u);
    const auto after = exporter.Scrape();
    // erase() already returns the next entry, so the iterator advances by hand only when the
    // family stays.
    for (auto it = failing.begin(); it != failing.end();) {
      std::string why;
      bool ok = true;
      for (const Check& c : families.at(it->first)(ours, before, after)) {
        // The slack of 1 is in our unit after scaling: one microsecond for pressure times, one for
        // plain counts. The loop stops at the first disagreement, so `why` describes that one.
        ok = Agrees(c, 1, why) && ok;
        if (!ok) break;
      }
      if (ok) {
        it = failing.erase(it);
      } else {
        it->second = why;
        ++it;
      }
    }
  }
  for (const auto& [name, why] : failing) ADD_FAILURE() << name << " never agreed: " << why;
}

// Runs a command; its exit status.
int Shell(const std::string& cmd) {
  // system() returns a wait status, not an exit code. A command ended by a signal, or one that
  // could not be started, gives -1, which no comparison with 0 accepts.
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Reads the collector until `done` holds for its sample, for up to ten seconds.
bool CollectUntil(OperatorCollector& c,
                  const std::function<bool(const qn::telemetry::Sample&)>& done,
                  qn::telemetry::Sample& last) {
  // On success `last` holds the very sample that satisfied `done`, and callers go on to check its
  // other values. The collector's own result is ignored here, since only the awaited state
  // matters.
  return qn::testing::WaitUntil(
      [&] {
        // A fresh sample for every try, so a metric that has vanished cannot linger from an
        // earlier read.
        last = qn::telemetry::Sample();
        (void)c.Collect(std::chrono::system_clock::now(), last);
        return done(last);
      },
      10s);
}

// Takes one link through new, up, down, up and gone. `carrier` keeps the count from the step
// before and each step must exceed it, so the order of the steps matters.
TEST(OperatorPeerTest, VethPairDownAndUp) {
  // Not "veth...": the interface collector leaves those out, and so does this one.
  const std::string a = fmt::format("qnop{}a", ::getpid());
  // The process id keeps runs at the same time apart. Even a seven-digit id gives 12 characters,
  // within the 15 that Linux allows for an interface name.
  const std::string b = fmt::format("qnop{}b", ::getpid());
  ASSERT_EQ(Shell(fmt::format("ip link add {} type veth peer name {}", a, b)), 0)
      << "cannot make a veth pair (needs CAP_NET_ADMIN)";
  // Removes the pair when a failed ASSERT leaves the test early; deleting one end removes its peer
  // as well. After a full run the link is already gone, so the error text and status of this
  // second deletion are dropped.
  struct Remove {
    std::string name;
    ~Remove() { (void)Shell("ip link del " + name + " 2>/dev/null"); }
  } remove{a};

  OperatorCollector c(qn::sys::Roots(), 4096);
  const std::string up = "os.net." + a + ".up";
  const std::string changes = "os.net." + a + ".carrier_changes";
  const std::string speed = "os.net." + a + ".speed_mbps";
  qn::telemetry::Sample s;
  ASSERT_TRUE(CollectUntil(
      c, [&](const auto& x) { return x.Has(up); }, s))
      << "new link unseen";
  EXPECT_EQ(s.Get(up).Value, 0);
  EXPECT_FALSE(s.Has(speed)) << "a link that is down has no speed";
  double carrier = s.Get(changes).Value;

  // A veth end has a carrier only while its peer is up too, so both must be raised before `a` can
  // report up.
  ASSERT_EQ(Shell(fmt::format("ip link set {} up && ip link set {} up", b, a)), 0);
  ASSERT_TRUE(CollectUntil(
      c, [&](const auto& x) { return x.Get(up).Value == 1; }, s))
      << "up did not follow";
  EXPECT_GT(s.Get(changes).Value, carrier);
  ASSERT_TRUE(s.Has(speed)) << "veth links report their speed once running";
  EXPECT_GT(s.Get(speed).Value, 0);
  carrier = s.Get(changes).Value;

  ASSERT_EQ(Shell(fmt::format("ip link set {} down", a)), 0);
  ASSERT_TRUE(CollectUntil(
      c, [&](const auto& x) { return x.Get(up).Value == 0; }, s))
      << "down did not follow";
  EXPECT_GT(s.Get(changes).Value, carrier);
  carrier = s.Get(changes).Value;

  // The peer was never taken down, so raising this end alone restores the carrier.
  ASSERT_EQ(Shell(fmt::format("ip link set {} up", a)), 0);
  ASSERT_TRUE(CollectUntil(
      c, [&](const auto& x) { return x.Get(up).Value == 1; }, s))
      << "up did not follow";
  EXPECT_GT(s.Get(changes).Value, carrier);

  // Gone between two reads: no values for it and no failure.
  ASSERT_EQ(Shell("ip link del " + a), 0);
  qn::telemetry::Sample after;
  // A single read is enough: the command has finished, so the link is already gone. The collector
  // saw it in earlier reads, which makes this a test of dropping a known interface.
  EXPECT_EQ(c.Collect(std::chrono::system_clock::now(), after), 0u);
  EXPECT_FALSE(after.Has(up));
}

TEST(OperatorPeerTest, LoopbackConnectionsMoveSockstat) {
  constexpr int kConns = 40;
  OperatorCollector c(qn::sys::Roots(), 4096);
  qn::telemetry::Sample before;
  // The baseline is taken before the listener exists, so the listener counts towards the rise as
  // well.
  ASSERT_EQ(c.Collect(std::chrono::system_clock::now(), before), 0u);

  qn::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener.get(), kConns), 0);
  // The bind was to port 0, so this call puts the port the kernel chose into `addr`, where the
  // clients below take it from.
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<qn::UniqueFd> clients, servers;
  // One thread can play both sides: the kernel completes a connect as soon as the connection is in
  // the listener's queue, and the accept that follows finds it waiting. Both ends are kept in the
  // vectors so that they stay open during the next read.
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(ConnectLoopback(ntohs(addr.sin_port)));
    ASSERT_TRUE(clients.back().valid());
    servers.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(servers.back().valid());
  }
  // The test itself adds 81 sockets but only a rise of 40 is asked for, so up to 41 sockets of
  // other processes may close in between.
  qn::telemetry::Sample open;
  ASSERT_EQ(c.Collect(std::chrono::system_clock::now(), open), 0u);
  // 2 × 40 connected sockets and the listener; other processes come and go meanwhile.
  EXPECT_GE(open.Get("os.net.sockstat.tcp.inuse").Value,
            before.Get("os.net.sockstat.tcp.inuse").Value + kConns);
  EXPECT_GE(open.Get("os.net.sockstat.tcp.alloc").Value,
            before.Get("os.net.sockstat.tcp.alloc").Value + kConns);
  EXPECT_GE(open.Get("os.net.sockstat.sockets_used").Value,
            before.Get("os.net.sockstat.sockets_used").Value + kConns);

  // The clients close first: their ends wait in TIME_WAIT.
  clients.clear();
  // Closing the server ends completes the shutdown that the clients began; until then the client
  // ends would not reach TIME_WAIT.
  servers.clear();
  qn::telemetry::Sample closed;
  ASSERT_EQ(c.Collect(std::chrono::system_clock::now(), closed), 0u);
  // Only 20 of the 40 are asked for, since older TIME_WAIT entries on the machine may expire
  // between the two reads.
  EXPECT_GE(closed.Get("os.net.sockstat.tcp.tw").Value,
            before.Get("os.net.sockstat.tcp.tw").Value + kConns / 2);
  // Sockets in TIME_WAIT no longer count as in use, so both ends of each connection leave this
  // number. It is compared with the reading taken while they were open, and any fall is enough.
  EXPECT_LT(closed.Get("os.net.sockstat.tcp.inuse").Value,
            open.Get("os.net.sockstat.tcp.inuse").Value);
}

}  // namespace
