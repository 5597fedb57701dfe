// TCP sockets: how many sockets the host has in each TCP state and which ports carry the most,
// from a netlink socket-diagnostics dump (GetSockCounters), or, where that is unavailable, from
// the rows of /proc/net/tcp and /proc/net/tcp6. The collector is paced by the adaptive throttler
// so that a costly dump stays within its duty cycle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "checkin/checkin.h"
#include "core/task/clock.h"
#include "core/telemetry/telemetry.h"
#include "sys/kfile.h"
#include "sys/stats/collector.h"

namespace qn::sys::stats {

inline constexpr size_t kTcpStates = 11;
inline constexpr size_t kPorts = 65536;

// Metric names of the TCP states 1 to 11 (index = state - 1).
extern const std::array<const char*, kTcpStates> kTcpStateNames;

// Fills `states` (11 counters, index = state - 1) and `ports` (65536 counters, index = port) from
// one netlink dump of every TCP socket the kernel reports (IPv4 and IPv6). A socket counts under
// its local and its remote port (a listening socket under its port and port 0) and under the
// state of its record. Result: 0 the dump ended; 1 wrong array lengths; 2 socket creation
// failed; 3 a socket option failed; 4 the request could not be sent; 5 a receive failed or timed
// out (100 ms); 6 an error message too short to read; 7 + 1000 * e the kernel's error number e.
int GetSockCounters(uint32_t* states, size_t nstates, uint32_t* ports, size_t nports);

// One bit per block of 1024 port counters (a 4 KiB page of the table): set when a dump counted
// a port of that block.
using PortBlocks = uint64_t;
inline constexpr size_t kPortsPerBlock = 1024;
static_assert(kPorts / kPortsPerBlock == 64);

// The listening sockets in short: how many, and an order-free sum over their cookies (which the
// kernel gives each socket once) and ports. A listener that goes and another that comes change
// the sum.
struct ListenerMark {
  uint32_t count = 0;
  uint64_t sum = 0;
  friend bool operator==(const ListenerMark&, const ListenerMark&) = default;
};

// The dump of GetSockCounters into a port table that is already zero; `blocks` tells which
// blocks of it were counted in, so that a reader can pass over the rest without touching it.
// `listeners`, when given, receives the mark of the listening sockets the dump saw.
int dumpSockCounters(uint32_t* states, uint32_t* ports, PortBlocks& blocks,
                     ListenerMark* listeners = nullptr);
// The mark of the listening sockets from a dump of the kernel's listening table alone: it passes
// over the connection table, whose walk is what a full dump costs. Result codes as above.
int dumpListeners(ListenerMark& mark);

struct topPortsType {
  uint16_t port = 0;
  uint32_t count = 0;
  friend bool operator==(const topPortsType&, const topPortsType&) = default;
};

// The n ports with the most sockets, highest first: ports with 2 sockets or fewer are ignored,
// and a full list whose last entries tie at its minimum (while its first differs) loses that
// tied run rather than keep an arbitrary part of it. n < 1 gives an empty list.
std::vector<topPortsType> topPorts(const uint32_t* ports, int n);
// The same, reading only the blocks of `blocks`: the others hold no count.
std::vector<topPortsType> topPorts(const uint32_t* ports, int n, PortBlocks blocks);

struct SockCounters {
  std::array<uint32_t, kTcpStates> states{};
  std::vector<topPortsType> top;
  ListenerMark listeners;
};
// One dump with the state counts and the top-n ports. Error: "C.GetSockCounters <code>".
Result<SockCounters> getSockCounters(int n);

// The per-state counts of the socket table rows ("os.net.socket.state.<name>").
telemetry::PointMap fallbackSocketPoints(const sys::Roots& roots);
// The points of one successful dump.
telemetry::PointMap netlinkSocketPoints(const SockCounters& c);
// The same into `out`, reusing its spare entries.
void netlinkSocketPoints(const SockCounters& c, telemetry::Sample& out);

// The kernel's own tally of TCP in the reader's network namespace: the values line of "Tcp:" in
// /proc/net/snmp (opens, resets, the established count, segments in and out, resets sent), the
// "TCP:" line of /proc/net/sockstat (sockets in the tables, orphans, TIME_WAIT, allocated,
// memory) and the "TCP6:" line of /proc/net/sockstat6, joined into `out`. False when a line is
// missing.
bool tcpTallyText(std::string_view snmp, std::string_view sockstat, std::string_view sockstat6,
                  std::string& out);

// The collector's source: netlink while it works and reports sockets, the socket tables
// otherwise; in table mode netlink is probed again every kReprobe.
//
// The dump walks every bucket of the kernel's connection table, which costs one to a few
// milliseconds even on a host with no socket at all. So the TCP tally is read first and the
// listening sockets are listed alone (a dump of the small listening table, well under a tenth
// of a millisecond), and while both stand where they stood at the last dump, that dump's counts
// are reported again. A socket enters or leaves the tables only as the tally's table, orphan or
// TIME_WAIT counts move, and moves between states only on a segment sent or received (or,
// leaving ESTABLISHED or CLOSE_WAIT, as the established count moves). The table count can stand
// while one socket enters and another leaves without a segment (listen, a fast-open connect
// whose SYN waits for the first write, the close of such a socket or of a listener, with a
// socket created in the same instant keeping the allocated count): the listeners' mark catches
// every such pair that involves a listener. What is left comes without any of these, so a dump
// is made anyway when it is possible: a half-open connection (SYN_RECV) given up after its last
// SYN-ACK, a FIN held back behind a peer's closed window on kernels whose established count
// leaves CLOSE_WAIT out, and a deferred fast-open connect made as another socket leaves the
// table silently; the first when the last dump had half-open connections, all at least every
// kMaxReuse.
class socketSource {
 public:
  static constexpr std::chrono::minutes kReprobe{5};
  static constexpr std::chrono::seconds kMaxReuse{10};

  // Probes netlink now unless `probe` is false (then starts with the tables). `netDir` holds
  // the tally files of the namespace the dump reads.
  explicit socketSource(sys::Roots roots, bool probe = true, task::Clock& clock = task::RealClock(),
                        std::string netDir = "/proc/self/net");
  bool netlink() const { return netlink_; }
  // One run: the points, or the error of a failed dump.
  Result<telemetry::PointMap> Run();
  // The same into `out`, reusing its spare entries.
  Error Run(telemetry::Sample& out);
  // The dumps made so far (the runs that reported the last dump's counts again are not, nor the
  // listings of the listening sockets).
  uint64_t Dumps() const { return dumps_; }

 private:
  bool probe();
  bool readTally(std::string& out);

  sys::Roots roots_;
  task::Clock& clock_;
  bool netlink_ = false;
  task::MonoTime lastProbe_{};

  std::array<std::string, 3> tallyPaths_;  // snmp, sockstat, sockstat6
  std::array<UniqueFd, 3> tallyFiles_;
  ReadBuffer tallyBuf_;
  std::array<std::string, 3> tallyParts_;
  std::string tally_, lastTally_;  // lastTally_: read just before the last dump, if any
  SockCounters last_;
  task::MonoTime lastDump_{};
  uint64_t dumps_ = 0;
};

// The task: paced by the throttler until `ticks` is closed; samples stamped with the second of
// each release. Health: Ok after a netlink sample, Warn (empty) after a table sample, Error
// (empty) after a failed dump.
void GetSocketStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                     const sys::Roots& roots);

}  // namespace qn::sys::stats
