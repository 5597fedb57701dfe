// The remote-write payload: the three protobuf messages of a WriteRequest (TimeSeries, Label,
// Sample) written by hand into a reusable buffer, the mapping of a shipped sample's values to
// series through the metric catalogue, and the staleness markers that end the series that went
// away. A whole WriteRequest is the concatenation of its encoded TimeSeries entries, so a batch
// grows by appending and needs no final pass.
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

// Prometheus's staleness marker: a NaN with this payload says that the series ended.
inline constexpr uint64_t kStaleMarkerBits = 0x7ff0000000000002ULL;

// Appends a TimeSeries as AppendTimeSeries does, with the staleness marker as its one sample.
void AppendStaleMarker(std::string& out, std::span<const LabelRef> labels, int64_t timestamp_ms);

// A label that every series carries unless it has a label of that name itself: the job and
// instance labels a scrape would add, and the configured ones.
struct FixedLabel {
  std::string name;
  std::string value;
};

// Compresses a whole WriteRequest into `out` (replacing its contents) as one snappy block, the
// form remote write sends. Reuses `out`'s room; snappy itself takes its working memory per call.
void Compress(std::string_view raw, std::string& out);

// Sorts labels by name (byte order, as Prometheus orders them: "__name__" comes before any
// lower-case name). Insertion sort: label sets are a handful of entries.
void SortLabels(std::span<LabelRef> labels);

// Turns samples into series: each value whose name the catalogue knows becomes one TimeSeries
// named and labelled as the /metrics exposition shows it (the family's Prometheus name, one
// label per slot under the exposition's label name, the fixed "host_id" label), plus the fixed
// labels, with the family's scale applied and, for a family counted per interval, the running
// total of the series. Such a series may be sent in several samples of one second (the
// values-sent count is in every sample): its total takes every value, but it is pushed once a
// second, with its first value of each later second, as the receiver refuses a second point at
// the same time or an earlier one. Values of names the catalogue does not know are skipped and
// counted.
//
// It also follows each series as /metrics does: a series not sent for max(10 s, 3 × the
// interval it is sent at), at most 900 s, has ended, and AppendExpired ends it with a staleness
// marker stamped at that expiry second, so that the receiver stops answering for it then rather
// than five minutes after its last value. A value that comes for a second at or before its
// series' marker (a collector that was late by more than the expiry time) is not pushed: the
// receiver would refuse the whole batch it sits in.
//
// Allocates nothing per value once its buffers have grown, except for a series seen for the
// first time.
class SampleEncoder {
 public:
  // `fixed`: names valid and unique, "host_id" and empty values left out.
  explicit SampleEncoder(uint64_t host_id, std::vector<FixedLabel> fixed = {});

  struct Progress {
    size_t series = 0;     // series appended by this call
    size_t next = 0;       // map position of the first value not taken yet (the sample's size
                           // when it was taken whole)
    size_t unmatched = 0;  // values whose name matched no family
    size_t late = 0;       // values at or before their series' staleness marker (not pushed)
    bool stopped = false;  // `limit` was reached before the end of the sample
  };
  // Appends at most `limit` series of `s` to `out`, starting after the first `skip` values in
  // the map's order (a caller that sealed a full batch in the middle of a sample goes on with
  // `skip` = the `next` of the call before).
  Progress Append(const telemetry::Sample& s, std::string& out, size_t skip = 0,
                  size_t limit = SIZE_MAX);

  struct Markers {
    size_t series = 0;     // staleness markers appended by this call
    uint32_t oldest = 0;   // the earliest second stamped on them (when series > 0)
    bool stopped = false;  // `limit` was reached: call again for the others
  };
  // Appends a staleness marker, stamped at its expiry second, for each live series whose expiry
  // second is before `now` (the newest second sent: the seconds before it are complete).
  Markers AppendExpired(uint32_t now, std::string& out, size_t limit = SIZE_MAX);
  // Appends a staleness marker at `timestamp_ms` for every live series (the agent stops).
  Markers AppendAllStale(int64_t timestamp_ms, std::string& out, size_t limit = SIZE_MAX);

  // Seconds a series lives after its last value, from the interval it is sent at (the rule of
  // /metrics).
  static uint32_t KeepSeconds(uint32_t interval);
  static constexpr uint32_t kMinKeepSeconds = 10;
  static constexpr uint32_t kMaxKeepSeconds = 900;
  // A series ended this long is forgotten (its running total and its interval); one that comes
  // back starts again from zero, which Prometheus reads as a counter reset.
  static constexpr uint32_t kForgetTotalsAfter = 900;  // seconds

  size_t LiveSeries() const;  // series sent and not ended

 private:
  struct Labels {
    bool ready = false;
    std::array<std::string, telemetry::catalog::kMaxSlots> names;
  };
  struct SeriesState {
    double sum = 0;         // running total (families counted per interval)
    uint32_t last = 0;      // second of the last value
    uint32_t interval = 1;  // seconds between its last two values
    uint32_t ended_at = 0;  // second of its staleness marker, when ended
    bool ended = false;     // its staleness marker went out after its last value
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const Labels& LabelsOf(const telemetry::catalog::Family& family);
  // Fills refs_ with the sorted labels of the series `m` matched; returns how many.
  size_t LabelsFor(const telemetry::catalog::Match& m, const telemetry::catalog::PromFamily& prom);
  // Appends a staleness marker for the series sent as `name` (the caller checked it is known).
  void AppendMarker(std::string_view name, int64_t timestamp_ms, std::string& out);

  std::string host_;
  std::vector<FixedLabel> fixed_;  // sorted by name
  std::vector<Labels> labels_;     // by the family's index in the catalogue
  std::array<std::string, telemetry::catalog::kMaxSlots> fixed_values_;  // repaired UTF-8
  std::vector<LabelRef> refs_;  // room for the labels of one series
  // Every series sent, by its sent name, until it has been ended long enough to forget.
  std::unordered_map<std::string, SeriesState, Hash, std::equal_to<>> series_;
  size_t live_ = 0;  // entries of series_ not ended
};

// A slot's name as a label name, as the exposition names it.
using outputs::LabelName;

// `value` with every byte that is not part of valid UTF-8 replaced by U+FFFD, as the exposition
// shows it; false (and `out` untouched) when it is valid already.
bool RepairUtf8(std::string_view value, std::string& out);

}  // namespace qn::outputs::remote_write
