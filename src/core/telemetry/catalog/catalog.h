// The metric catalogue: every metric family the agent can send, as one table of name patterns
// with their type letter, unit, description and sending collector, and the lookup that maps a
// sent name to its family and slot values. The open outputs take their names, types and help
// texts from here; nothing else defines what a metric means.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qn::telemetry::catalog {

// One family. `pattern` is a dotted name whose components are either fixed text or a named slot
// in braces ("os.disk.{device}.read_sectors"); a slot may also sit inside a component after fixed
// text ("os.net.socket.port.p{port}"). The last slot of a pattern may be written "{name*}" to
// take the rest of the name, dots included ("gcp.apis.{path*}"); fixed components may follow it
// ("gcp.apis.{path*}.time_us"), and are then matched from the end of the name.
//
// Which family a name belongs to. A name matches a pattern when every component matches: fixed
// text exactly, a slot any text without a dot (the empty text too), a rest slot one or more
// components. Where two patterns match one name, the first component in which their patterns
// differ decides: fixed text beats a slot after fixed text (the longer fixed text first), which
// beats a plain slot, which beats a rest slot (the one with more fixed components after it
// first). So a slot never takes a name that a more fixed family covers:
// "os.net.sockstat.sockets_used" belongs to its own family, not to "os.net.{interface}.*", while
// "os.net.sockstat.rx_bytes" (an interface named "sockstat") still belongs to the interface
// family. Two patterns that tie at that component (two plain slots of different names followed
// by the same text, or the same pattern twice) both match: the table has no such pair, which
// its tests check for every pair of rows and the drift test for every name the agent sends.
struct Family {
  std::string_view pattern;
  uint8_t type = 0;            // one of the telemetry kType letters
  std::string_view unit;       // "bytes", "us", "sectors", "count", "percent", "pml", ...
  std::string_view help;       // one line, no trailing period
  std::string_view collector;  // the task that sends it
  // The Prometheus name stem (without "qn_", unit and counter suffixes) where the one made from
  // the pattern would break Prometheus naming rules, as a gauge ending in "_total" or "_count"
  // does; empty: made from the pattern.
  std::string_view prom = {};
  // The type letter that says how Prometheus sees the value, where it differs from `type`: 'g'
  // for a level sent as a counter so that the aggregator derives its rate (it can fall), 'd' for
  // a 'c' value that is a running total rather than the count of one interval; 0: `type`.
  uint8_t promAs = 0;
};

// The whole table, in a fixed order (grouped by collector).
std::span<const Family> Families();

inline constexpr size_t kMaxSlots = 4;

struct Label {
  std::string_view name;   // the slot's name, a view into the family's pattern
  std::string_view value;  // a view into the matched metric name
};

struct Match {
  const Family* family = nullptr;
  std::array<Label, kMaxSlots> labels{};
  size_t labelCount = 0;
};

// Finds the family that matches `name`. Fills `out` and returns true when one does. Thread-safe
// and allocation-free after the first call (which builds the index).
bool Lookup(std::string_view name, Match& out);

// How many families match `name` (0, 1, or more when two patterns overlap).
size_t CountMatches(std::string_view name);

// The Prometheus form of a family, shared by the exposition and remote write.
//
// The name is "qn_" + the pattern's fixed components joined by "_" (a component holding a slot
// is dropped: its slot becomes a label named after the slot; any byte outside [a-zA-Z0-9_]
// becomes "_"), then:
// - a unit of "us", "ms" or "ns" becomes seconds: a trailing "_us"/"_ms"/"_ns" of the name is
//   replaced by "_seconds" (or "_seconds" is appended) and `scale` converts the value;
// - a family without slots whose name equals that of a family with slots (the totals over all
//   devices, interfaces) gets "all_" where the other family's first slot is:
//   "os.disk.read_sectors" becomes "qn_os_disk_all_read_sectors_total", beside
//   "qn_os_disk_read_sectors_total{device=...}";
// - 'd' and 'c' are counters with "_total" appended; 'g' and 't' are gauges (`promAs` first).
// Every family has a Prometheus name of its own.
enum class PromType { kCounter, kGauge };
struct PromFamily {
  std::string_view name;  // "qn_os_disk_read_sectors_total"
  PromType type = PromType::kGauge;
  double scale = 1;  // value multiplier applied on output (1 for most families)
  // A 'c' family counted per interval: the value sent is the count of that interval, so the
  // output adds every value it is handed to a running total per series and shows the total.
  bool accumulate = false;
};
// Precomputed at first use; the view stays valid for the life of the process. `family` must be
// a row of Families().
const PromFamily& Prometheus(const Family& family);

// The Prometheus name made from one family alone (without the "all_" rule, which needs the whole
// table), with its scale.
struct PromName {
  std::string name;
  double scale = 1;
};
PromName PrometheusName(const Family& family);

// The table as text, one family a line (`--list-metrics`), and as one JSON document
// (`--list-metrics-json`), both ending with a line end. `program` names the agent.
std::string ListText(std::string_view program);
std::string ListJSON(std::string_view program, std::string_view version);

}  // namespace qn::telemetry::catalog
