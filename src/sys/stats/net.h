// Network collector: per-interface traffic counters of /proc/net/dev under "os.net." and
// selected IP, TCP and UDP protocol counters of /proc/net/snmp and /proc/net/netstat under
// "os.netstat.", one sample per file and tick.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "checkin/checkin.h"
#include "sys/stats/collector.h"

namespace qn::sys::stats {

// Whether the network collector reports an interface: all but the host side of container links
// ("veth...").
inline bool reportedInterface(std::string_view name) { return !name.starts_with("veth"); }

// The names of the interfaces of a /proc/net/dev text that the collector reports, in file order
// (views into `text`; `out` is cleared first). A line without ':' is parseProcNetDev's error.
Error listProcNetDevInterfaces(std::string_view text, std::vector<std::string_view>& out);

// Parses /proc/net/dev: the 16 counters of every interface but the "veth" ones, per interface
// when `per_interface` is set, and their host-wide totals. Errors: "Unexpected number of
// elements in line from /proc/net/dev: <n>", "No samples to return after parsing /proc/net/dev".
Result<telemetry::PointMap> parseProcNetDev(std::string_view text, bool per_interface);
// The same into `out`, reusing its spare entries.
Error parseProcNetDev(std::string_view text, bool per_interface, telemetry::Sample& out);

// The counters to report from one protocol's pair of lines: the line key ("Tcp: ") and the
// lower-case counter names.
struct CounterSet {
  std::string_view key;
  std::span<const std::string_view> names;
};
// The sets of /proc/net/snmp ("Ip: ", "Tcp: ", "Udp: ") and /proc/net/netstat ("IpExt: ",
// "TcpExt: ").
std::span<const CounterSet> snmpCounterSets();
std::span<const CounterSet> netstatCounterSets();

// Parses the heading and value line pairs of /proc/net/snmp or /proc/net/netstat into
// "os.netstat.<protocol>.<counter>" for the counters of `sets`; lines of other keys are skipped.
// A malformed pair ends the parse with the values read so far; a value that is not an integer
// fails the whole file, as does a file without any wanted value (error "EOF").
Result<telemetry::PointMap> parseProcNetCounters(std::string_view text,
                                                 std::span<const CounterSet> sets);
Error parseProcNetCounters(std::string_view text, std::span<const CounterSet> sets,
                           telemetry::Sample& out);

// The collector: per tick a sample from each of the three files on `out`. Only /proc/net/dev
// reports on `state` (Ok after its sample, Error on a parse failure; an open failure is only
// logged).
std::unique_ptr<collect::Collector> NewNetStatus(uint64_t host, bool per_interface,
                                                 const Roots& roots);
void GetNetStatus(SampleQueue& out, uint64_t host, bool per_interface, TickQueue& ticks,
                  checkin::State& state, const Roots& roots);

}  // namespace qn::sys::stats
