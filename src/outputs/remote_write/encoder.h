// The remote-write payload: the three protobuf messages of a WriteRequest (TimeSeries, Label,
// Sample) written by hand into a reusable buffer, and the mapping of a shipped sample's values
// to series through the metric catalogue. A whole WriteRequest is the concatenation of its
// encoded TimeSeries entries, so a batch grows by appending and needs no final pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/telemetry/catalog/catalog.h"
#include "core/telemetry/telemetry.h"
#include "outputs/labels.h"

namespace qn::outputs::remote_write {

struct LabelRef {
  std::string_view name;
  std::string_view value;
};

// Appends WriteRequest.timeseries (field 1) holding `labels` in the given order and one sample
// (`value`, `timestamp_ms`). Labels must already be sorted by name and unique. A NaN value is
// written as Prometheus's ordinary NaN, so that it can never be read as a staleness marker.
// Allocates nothing when `out` has the capacity.
void AppendTimeSeries(std::string& out, std::span<const LabelRef> labels, double value,
                      int64_t timestamp_ms);

// Compresses a whole WriteRequest into `out` (replacing its contents) as one snappy block, the
// form remote write sends. Reuses `out`'s room; snappy itself takes its working memory per call.
void Compress(std::string_view raw, std::string& out);

// Sorts labels by name (byte order, as Prometheus orders them: "__name__" comes before any
// lower-case name). Insertion sort: label sets are a handful of entries.
void SortLabels(std::span<LabelRef> labels);

// Turns samples into series: each value whose name the catalogue knows becomes one TimeSeries
// named and labelled as the /metrics exposition shows it (the family's Prometheus name, one
// label per slot under the exposition's label name, the fixed "host_id" label), with the
// family's scale applied and, for a family counted per interval, the running total of the
// series. Such a series may be sent in several samples of one second (the values-sent count is
// in every sample): its total takes every value, but it is pushed once a second, with its first
// value of each later second, as the receiver refuses a second point at the same time or an
// earlier one. Values of names the catalogue does not know are skipped and counted. Allocates
// nothing per value once its buffers have grown, except for a series seen for the first time
// in a family that keeps running totals.
class SampleEncoder {
 public:
  explicit SampleEncoder(uint64_t host_id);

  struct Progress {
    size_t series = 0;     // series appended by this call
    size_t next = 0;       // map position of the first value not taken yet (the sample's size
                           // when it was taken whole)
    size_t unmatched = 0;  // values whose name matched no family
    bool stopped = false;  // `limit` was reached before the end of the sample
  };
  // Appends at most `limit` series of `s` to `out`, starting after the first `skip` values in
  // the map's order (a caller that sealed a full batch in the middle of a sample goes on with
  // `skip` = the `next` of the call before).
  Progress Append(const telemetry::Sample& s, std::string& out, size_t skip = 0,
                  size_t limit = SIZE_MAX);

  // Running totals not updated for this long are forgotten (the series went away); a series
  // that comes back starts again from zero, which Prometheus reads as a counter reset.
  static constexpr uint32_t kForgetTotalsAfter = 900;  // seconds

 private:
  struct Labels {
    bool ready = false;
    std::array<std::string, telemetry::catalog::kMaxSlots> names;
  };
  struct Total {
    double sum = 0;
    uint32_t last = 0;  // the latest second a value came for (the one last pushed)
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const Labels& LabelsOf(const telemetry::catalog::Family& family);
  // Adds the value to its series' total; the total to push, or nullopt when the series was
  // pushed at this second or a later one already.
  std::optional<double> Accumulate(const telemetry::Specimen& sp, uint32_t second);

  std::string host_;
  std::vector<Labels> labels_;  // by the family's index in the catalogue
  std::array<std::string, telemetry::catalog::kMaxSlots> fixed_values_;  // repaired UTF-8
  std::unordered_map<std::string, Total, Hash, std::equal_to<>> totals_;
  uint32_t pruned_at_ = 0;
};

// A slot's name as a label name, as the exposition names it.
using outputs::LabelName;

// `value` with every byte that is not part of valid UTF-8 replaced by U+FFFD, as the exposition
// shows it; false (and `out` untouched) when it is valid already.
bool RepairUtf8(std::string_view value, std::string& out);

}  // namespace qn::outputs::remote_write
