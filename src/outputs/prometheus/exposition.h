// The Prometheus view of what the agent sends: every sent value is filed under its catalogue
// family (slots become labels, a fixed host_id label is added), the latest value of each series
// is kept, and once a second an immutable snapshot of the live series is handed over to the
// /metrics server, which renders it in the text exposition format 0.0.4. A series that stops
// being sent disappears after max(10 s, 3 × the interval it was sent at).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/telemetry/catalog/catalog.h"
#include "core/telemetry/telemetry.h"

namespace qn::outputs::prometheus {

namespace catalog = telemetry::catalog;

// How sent names are found in the catalogue; the defaults are the catalogue's own.
struct Naming {
  bool (*lookup)(std::string_view name, catalog::Match& out) = &catalog::Lookup;
  const catalog::PromFamily& (*prom)(const catalog::Family& family) = &catalog::Prometheus;
};

// One catalogue family as exposed: its Prometheus form and label names. Made once per family
// and kept for the life of the Exposition's process (snapshots point at it).
struct FamilyInfo {
  const catalog::Family* family = nullptr;
  catalog::PromFamily prom;
  std::array<std::string, catalog::kMaxSlots> labelNames{};  // valid label names
  size_t labelCount = 0;
};

// One series, immutable once made: the sent name and where its label values sit in it.
struct SeriesId {
  std::string name;
  const FamilyInfo* family = nullptr;  // null: not in the catalogue (never exposed)
  std::array<uint16_t, catalog::kMaxSlots> valueAt{};
  std::array<uint16_t, catalog::kMaxSlots> valueLen{};
  std::string_view LabelValue(size_t i) const { return {name.data() + valueAt[i], valueLen[i]}; }
};

// What one /metrics answer shows: the live series, grouped by Prometheus family name and
// sorted within it. Immutable once published.
struct Snapshot {
  struct Entry {
    std::shared_ptr<const SeriesId> id;
    double value = 0;
  };
  std::vector<Entry> entries;
  uint64_t generation = 0;  // grows with every publication
};

class Exposition {
 public:
  explicit Exposition(uint64_t host_id, Naming naming = {});

  // Shipping thread only: files every value of `s`. Allocates only for a series not seen
  // before.
  void Add(const telemetry::Sample& s);
  // Shipping thread only: ends one round (about a second): drops the series that went stale
  // and publishes a snapshot of the others.
  void Publish();

  // Any thread: the latest published snapshot (empty before the first Publish).
  std::shared_ptr<const Snapshot> Current() const;
  // The fixed label pair, rendered: host_id="42".
  const std::string& HostLabel() const { return host_label_; }

  size_t SeriesCount() const { return series_.size(); }  // shipping thread only

  // A series is shown for max(kMinKeepRounds, 3 × its send interval) rounds after its last
  // send, at most kMaxKeepRounds. It is remembered (not shown) for at least kRetainRounds, so
  // that a series sent once a minute learns its interval on its second send.
  static constexpr uint32_t kMinKeepRounds = 10;
  static constexpr uint32_t kMaxKeepRounds = 900;
  static constexpr uint32_t kRetainRounds = 150;

 private:
  struct Series {
    std::shared_ptr<const SeriesId> id;
    double value = 0;
    uint32_t lastRound = 0;  // the round of the last send
    uint32_t interval = 1;   // rounds between its last two sends
    bool shown = false;      // in the catalogue and not stale
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Series* Insert(const telemetry::Specimen& sp);
  FamilyInfo* InfoOf(const catalog::Family& family);

  const Naming naming_;
  const std::string host_label_;
  uint32_t round_ = 1;
  // Keys are views into each series' own name.
  std::unordered_map<std::string_view, Series, Hash, std::equal_to<>> series_;
  std::vector<Series*> order_;  // the exposed series in output order; rebuilt when stale
  bool order_stale_ = false;
  std::unordered_map<const catalog::Family*, std::unique_ptr<FamilyInfo>> families_;
  size_t unknown_logged_ = 0;
  uint64_t generation_ = 0;

  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> current_;  // guarded by mu_
};

// Renders `snap` in the text exposition format 0.0.4 into `out` (cleared first): per family one
// HELP line, one TYPE line and its series, each series with its labels and `host_label`. Once
// `out` has grown to the body's size it allocates nothing.
void Render(const Snapshot& snap, std::string_view host_label, std::string& out);

// Appends `value` as the format writes numbers (shortest round-trip form, NaN, +Inf, -Inf).
void AppendValue(double value, std::string& out);
// Appends a label value escaped (backslash, double quote, line feed) with invalid UTF-8 bytes
// replaced by U+FFFD, which a scraper would otherwise refuse.
void AppendLabelValue(std::string_view value, std::string& out);
// Appends a HELP text escaped (backslash, line feed).
void AppendHelp(std::string_view text, std::string& out);

}  // namespace qn::outputs::prometheus
