/*
 * Answers questions about the family table: which family a sent name belongs to, what Prometheus
 * calls each family, and how the table reads as text or JSON. The index and the Prometheus table
 * are each built once, on first use, and kept for the life of the process, so views into them stay
 * valid. The Prometheus table runs parallel to Families(), which lets a row's position serve as
 * the key. Both listings take names and types from it and labels from the parsed patterns.
 */
#include "core/telemetry/catalog/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fatal_error.h"
#include "core/telemetry/catalog/index.h"
#include "core/telemetry/catalog/pattern.h"
#include "core/telemetry/telemetry.h"

namespace qn::telemetry::catalog {
namespace {

const Index& index() {
  // Initialising a local static is thread-safe: threads that arrive during the first call wait
  // until the index is built.
  static const Index* ix = new Index(Families());  // never destroyed: used until the end
  return *ix;
}

// The Prometheus forms of the whole table, parallel to it.
struct PromTable {
  // Owns the characters that the name views in `families` point into, so it must not change once
  // those are filled.
  std::vector<std::string> names;
  std::vector<PromFamily> families;
};

PromType promType(const Family& f) {
  // promAs wins over type: a 'd' row with promAs 'g' comes out as a gauge.
  const uint8_t t = f.promAs != 0 ? f.promAs : f.type;
  return t == kTypeCounter || t == kTypeCount ? PromType::kCounter : PromType::kGauge;
}

// The stem of a pattern: its fixed components joined by "_", as far as the first slot
// (`upToSlot`) or all of them.
std::string fixedStem(const std::vector<Component>& comps, bool upToSlot) {
  std::string out;
  for (const Component& c : comps) {
    // A component with a slot is dropped whole, including fixed text before the brace:
    // "os.net.socket.port.p{port}" gives "os_net_socket_port". With upToSlot,
    // "os.disk.{device}.read_sectors" gives just "os_disk".
    if (c.kind != Component::kFixed) {
      if (upToSlot) break;
      continue;
    }
    if (!out.empty()) out += '_';
    out += c.text;
  }
  return out;
}

// Works byte by byte, so a character of several bytes becomes as many underscores.
std::string sanitize(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

const PromTable& promTable() {
  // Built in three passes: names from each row alone, then the "all_" names, which need all the
  // others, then the families with views into the finished names.
  static const PromTable* table = [] {
    auto* t = new PromTable;
    std::span<const Family> all = Families();
    std::vector<PromName> names;
    names.reserve(all.size());
    for (const Family& f : all) names.push_back(PrometheusName(f));
    // A total without slots beside a family with slots under the same name: "all_" where the
    // other family's first slot is.
    for (size_t i = 0; i < all.size(); ++i) {
      Result<std::vector<Component>> mine = ParsePattern(all[i].pattern);
      // Rows that name their own stem are left as they are. Only rows without slots are renamed
      // and only rows with slots are compared against, so the order of the table does not change
      // the result.
      if (!mine.ok() || !all[i].prom.empty() || HasSlot(*mine)) continue;
      for (size_t j = 0; j < all.size(); ++j) {
        if (j == i || names[j].name != names[i].name) continue;
        Result<std::vector<Component>> other = ParsePattern(all[j].pattern);
        if (!other.ok() || !HasSlot(*other)) continue;
        // For "os.net.rx_bytes" beside "os.net.{interface}.rx_bytes" both names start as
        // "qn_os_net_rx_bytes_total". The prefix is "qn_os_net_", and the insert makes
        // "qn_os_net_all_rx_bytes_total".
        const std::string prefix = "qn_" + sanitize(fixedStem(*other, true)) + "_";
        // Fails when the other row's name comes from a stem of its own that does not follow its
        // pattern; the name then stays unchanged.
        if (names[i].name.starts_with(prefix)) {
          names[i].name.insert(prefix.size(), "all_");
        }
        break;
      }
    }
    t->names.reserve(all.size());
    for (PromName& n : names) t->names.push_back(std::move(n.name));
    // Views are taken only after the last push_back to names: a reallocation moves the strings,
    // and a short string may hold its characters inside the object.
    for (size_t i = 0; i < all.size(); ++i) {
      const Family& f = all[i];
      t->families.push_back(PromFamily{t->names[i], promType(f), names[i].scale,
                                       f.type == kTypeCount && f.promAs == 0});
    }
    return t;
  }();
  return *table;
}

std::string_view typeWord(PromType t) { return t == PromType::kCounter ? "counter" : "gauge"; }

// The labels of a family's Prometheus series: "{device}", "{agent,agent_host_id}", or "".
std::string labelList(const Family& f) {
  Result<std::vector<Component>> comps = ParsePattern(f.pattern);
  std::string out;
  if (!comps.ok()) return out;
  for (const Component& c : *comps) {
    if (c.kind == Component::kFixed) continue;
    out += out.empty() ? '{' : ',';
    out += c.slot;
  }
  if (!out.empty()) out += '}';
  return out;
}

}  // namespace

bool Lookup(std::string_view name, Match& out) { return index().Lookup(name, out); }

size_t CountMatches(std::string_view name) { return index().CountMatches(name); }

PromName PrometheusName(const Family& f) {
  std::string stem;
  if (!f.prom.empty()) {
    stem = std::string(f.prom);
  } else {
    Result<std::vector<Component>> comps = ParsePattern(f.pattern);
    // A pattern that does not parse still gets a name: its whole text, with the dots turned into
    // underscores by sanitize.
    stem = comps.ok() ? fixedStem(*comps, false) : std::string(f.pattern);
  }
  stem = sanitize(stem);
  PromName out;
  // Durations in seconds, the base unit Prometheus users expect ("us/s" is a rate of
  // microseconds: seconds per second).
  std::string_view unit = f.unit.substr(0, f.unit.find('/'));
  if (unit == "us" || unit == "ms" || unit == "ns") {
    out.scale = unit == "us" ? 1e-6 : unit == "ms" ? 1e-3 : 1e-9;
    // "os_disk_read_us" loses "_us" and becomes "os_disk_read_seconds"; a stem without the suffix
    // just gets "_seconds" added.
    const std::string suffix = "_" + std::string(unit);
    if (stem.ends_with(suffix)) stem.resize(stem.size() - suffix.size());
    stem += "_seconds";
  }
  const uint8_t t = f.promAs != 0 ? f.promAs : f.type;
  // Comes after the unit step so that "_total" ends the name, as in
  // "qn_os_cpu_user_seconds_total". A stem that already ends in it is not given a second one.
  if ((t == kTypeCounter || t == kTypeCount) && !stem.ends_with("_total")) stem += "_total";
  out.name = "qn_" + stem;
  return out;
}

const PromFamily& Prometheus(const Family& family) {
  std::span<const Family> all = Families();
  // The address identifies the row, not its contents: a copy of a row with equal fields is
  // refused, since the offset from the first row is the position in the table.
  if (&family < all.data() || &family >= all.data() + all.size()) {
    throw FatalError("metric catalogue: a family that is not a row of the table");
  }
  return promTable().families[static_cast<size_t>(&family - all.data())];
}

std::string ListText(std::string_view program) {
  std::span<const Family> all = Families();
  // The unit column starts at 4, the width of its heading, because units can all be shorter than
  // that.
  size_t patternWidth = 0, unitWidth = 4, collectorWidth = 0, promWidth = 0;
  for (const Family& f : all) {
    patternWidth = std::max(patternWidth, f.pattern.size());
    unitWidth = std::max(unitWidth, f.unit.size());
    collectorWidth = std::max(collectorWidth, f.collector.size());
    // The 8 is the space before the type word plus the seven letters of "counter", the longer of
    // the two words.
    promWidth = std::max(promWidth, Prometheus(f).name.size() + labelList(f).size() + 8);
  }
  std::string out = fmt::format(
      "{} sends these metric families (type: g level, d kernel counter, c count of the agent, t "
      "duration in ns; the Prometheus name with its labels and type)\n\n",
      program);
  fmt::format_to(std::back_inserter(out), "  {:<{}} {} {:<{}} {:<{}} {:<{}} {}\n", "Pattern",
                 patternWidth, "T", "Unit", unitWidth, "Collector", collectorWidth, "Prometheus",
                 promWidth, "Description");
  for (const Family& f : all) {
    const PromFamily& p = Prometheus(f);
    const std::string prom = fmt::format("{}{} {}", p.name, labelList(f), typeWord(p.type));
    // An empty unit prints as "-" so that the column is never blank.
    fmt::format_to(std::back_inserter(out), "  {:<{}} {} {:<{}} {:<{}} {:<{}} {}\n", f.pattern,
                   patternWidth, static_cast<char>(f.type), f.unit.empty() ? "-" : f.unit,
                   unitWidth, f.collector, collectorWidth, prom, promWidth, f.help);
  }
  return out;
}

std::string ListJSON(std::string_view program, std::string_view version) {
  // ordered_json keeps keys in the order they are added, so the output has a fixed layout.
  nlohmann::ordered_json doc;
  doc["name"] = program;
  doc["version"] = version;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Family& f : Families()) {
    const PromFamily& p = Prometheus(f);
    nlohmann::ordered_json labels = nlohmann::ordered_json::array();
    Result<std::vector<Component>> comps = ParsePattern(f.pattern);
    if (comps.ok()) {
      for (const Component& c : *comps) {
        if (c.kind != Component::kFixed) labels.push_back(c.slot);
      }
    }
    nlohmann::ordered_json prom;
    prom["name"] = p.name;
    prom["type"] = typeWord(p.type);
    prom["labels"] = std::move(labels);
    prom["scale"] = p.scale;
    // Written only when true; a reader takes a missing key as false.
    if (p.accumulate) prom["accumulate"] = true;
    nlohmann::ordered_json item;
    item["pattern"] = f.pattern;
    // type is a uint8_t and would be written as a number if assigned directly.
    item["type"] = std::string(1, static_cast<char>(f.type));
    item["unit"] = f.unit;
    item["description"] = f.help;
    item["collector"] = f.collector;
    item["prometheus"] = std::move(prom);
    list.push_back(std::move(item));
  }
  doc["metrics"] = std::move(list);
  // An indent of -1 puts the document on one line. Non-ASCII text is kept as it is, and invalid
  // UTF-8 is replaced, where the default handler would throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qn::telemetry::catalog
