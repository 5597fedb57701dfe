// The metric catalogue: every metric family the agent can send, as one table of name patterns
// with their type letter, unit, description and sending collector, and the lookup that maps a
// sent name to its family and slot values. The open outputs take their names, types and help
// texts from here; nothing else defines what a metric means.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qn::telemetry::catalog {

// One family. `pattern` is a dotted name whose components are either fixed text or a named slot
// in braces ("os.disk.{device}.read_sectors"); a slot may also sit inside a component after fixed
// text ("os.net.socket.port.p{port}"). The last slot of a pattern may be written "{name*}" to
// take the rest of the name, dots included ("gcp.apis.{path*}").
struct Family {
  std::string_view pattern;
  uint8_t type = 0;            // one of the telemetry kType letters
  std::string_view unit;       // "bytes", "us", "sectors", "count", "percent", "pml", ...
  std::string_view help;       // one line, no trailing period
  std::string_view collector;  // the task that sends it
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
enum class PromType { kCounter, kGauge };
struct PromFamily {
  std::string_view name;  // "qn_os_disk_read_sectors_total"
  PromType type = PromType::kGauge;
  double scale = 1;       // value multiplier applied on output (1 for most families)
};
// Precomputed at first use; the view stays valid for the life of the process.
const PromFamily& Prometheus(const Family& family);

}  // namespace qn::telemetry::catalog
