/*
 * Turns samples into the protobuf bytes of a remote-write request and remembers which series are
 * live, so that they can be ended with staleness markers. Append looks a point up in the
 * catalogue, updates its entry in series_ and writes one time series holding one sample.
 * AppendExpired and AppendAllStale walk the same map and write markers for live entries. Both
 * paths build their labels in the shared refs_ buffer through LabelsFor, so those must be encoded
 * before the next call. Compress works apart from this state, on bytes its caller passes in.
 */
#include "outputs/remote_write/encoder.h"

#include <snappy.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/telemetry/catalog/catalog.h"

namespace qn::outputs::remote_write {

using outputs::Utf8Length;
namespace {

// Wire types and tags of the fields written here (field number << 3 | wire type).
constexpr char kTagTimeSeries = 0x0a;  // WriteRequest.timeseries = 1, length-delimited
constexpr char kTagLabels = 0x0a;      // TimeSeries.labels = 1, length-delimited
constexpr char kTagSamples = 0x12;     // TimeSeries.samples = 2, length-delimited
constexpr char kTagName = 0x0a;        // Label.name = 1, length-delimited
constexpr char kTagValue = 0x12;       // Label.value = 2, length-delimited
constexpr char kTagDouble = 0x09;      // Sample.value = 1, 64-bit
constexpr char kTagTimestamp = 0x10;   // Sample.timestamp = 2, varint

// Prometheus's ordinary NaN; its staleness marker is another NaN payload.
constexpr uint64_t kNormalNaN = 0x7ff8000000000001ULL;

// The most labels of one series before the fixed ones: the name, the catalogue's slots and
// host_id.
constexpr size_t kMaxLabels = telemetry::catalog::kMaxSlots + 2;

// Must agree with PutVarint byte for byte, because lengths are written ahead of the content they
// measure.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
// 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Counts the content of one Label message without its own tag and length, which AppendSeries adds.
// "job" with "node" gives 1 + 1 + 3 + 1 + 1 + 4 = 11.
size_t LabelSize(const LabelRef& l) {
  return 1 + VarintSize(l.name.size()) + l.name.size() + 1 + VarintSize(l.value.size()) +
         l.value.size();
}

void PutBytes(std::string& out, char tag, std::string_view bytes) {
  out.push_back(tag);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

// Snappy needs room for the worst case up front; the second resize cuts `out` to what was written.
// `raw` must not point into `out`, whose contents are replaced.
void Compress(std::string_view raw, std::string& out) {
  out.resize(snappy::MaxCompressedLength(raw.size()));
  size_t n = 0;
  snappy::RawCompress(raw.data(), raw.size(), out.data(), &n);
  out.resize(n);
}

// Insertion sort in place, without allocating, which suits lists this short. Remote write expects
// the labels of a series in name order.
void SortLabels(std::span<LabelRef> labels) {
  for (size_t i = 1; i < labels.size(); ++i) {
    LabelRef l = labels[i];
    size_t j = i;
    for (; j > 0 && l.name < labels[j - 1].name; --j) labels[j] = labels[j - 1];
    labels[j] = l;
  }
}

namespace {

// Works out all nested sizes first, so the message goes straight into `out` without temporary
// buffers. A change to the fields written below needs the same change in the sizes. Labels are
// written in the order given.
void AppendSeries(std::string& out, std::span<const LabelRef> labels, uint64_t value_bits,
                  int64_t timestamp_ms) {
  size_t labels_size = 0;
  for (const LabelRef& l : labels) {
    size_t n = LabelSize(l);
    labels_size += 1 + VarintSize(n) + n;
  }
  const uint64_t ts = static_cast<uint64_t>(timestamp_ms);  // negative: ten bytes, as protobuf
  // A timestamp of 1700000000000 ms takes a six-byte varint, so the sample is 1 + 8 + 1 + 6 = 16
  // bytes.
  const size_t sample_size = 1 + 8 + 1 + VarintSize(ts);
  const size_t series_size = labels_size + 1 + VarintSize(sample_size) + sample_size;

  out.push_back(kTagTimeSeries);
  PutVarint(out, series_size);
  for (const LabelRef& l : labels) {
    out.push_back(kTagLabels);
    PutVarint(out, LabelSize(l));
    PutBytes(out, kTagName, l.name);
    PutBytes(out, kTagValue, l.value);
  }
  out.push_back(kTagSamples);
  PutVarint(out, sample_size);
  out.push_back(kTagDouble);
  char le[8];
  // Protobuf stores doubles in little-endian order; shifting gives that on any host.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(value_bits >> (8 * i));
  out.append(le, sizeof le);
  out.push_back(kTagTimestamp);
  PutVarint(out, ts);
}

// Whether second `a` comes after second `b` (seconds wrap in 32 bits).
bool After(uint32_t a, uint32_t b) { return a != b && a - b < (1u << 31); }

}  // namespace

void AppendTimeSeries(std::string& out, std::span<const LabelRef> labels, double value,
                      int64_t timestamp_ms) {
  // Any NaN is replaced by the ordinary one, so a measured NaN cannot be taken for the staleness
  // marker.
  AppendSeries(out, labels, std::isnan(value) ? kNormalNaN : std::bit_cast<uint64_t>(value),
               timestamp_ms);
}

void AppendStaleMarker(std::string& out, std::span<const LabelRef> labels, int64_t timestamp_ms) {
  AppendSeries(out, labels, kStaleMarkerBits, timestamp_ms);
}

// Returns false and leaves `out` alone when the value is already valid, so the caller can go on
// using its own view.
bool RepairUtf8(std::string_view value, std::string& out) {
  size_t i = 0;
  while (i < value.size() && static_cast<unsigned char>(value[i]) < 0x80) ++i;
  if (i == value.size()) return false;  // ASCII, the usual case
  std::string_view rest = value.substr(i);
  bool repaired = false;
  std::string fixed(value.substr(0, i));
  while (!rest.empty()) {
    const size_t n = Utf8Length(rest);
    // A length of 0 counts as a bad byte: it alone becomes U+FFFD and decoding resumes at the next
    // one.
    if (n == 0) {
      fixed += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
      repaired = true;
      continue;
    }
    fixed.append(rest.data(), n);
    rest.remove_prefix(n);
  }
  if (!repaired) return false;
  out = std::move(fixed);
  return true;
}

SampleEncoder::SampleEncoder(uint64_t host_id, std::vector<FixedLabel> fixed)
    : host_(std::to_string(host_id)),
      fixed_(std::move(fixed)),
      labels_(telemetry::catalog::Families().size()) {
  std::sort(fixed_.begin(), fixed_.end(),
            [](const FixedLabel& a, const FixedLabel& b) { return a.name < b.name; });
  // Sized once for the largest possible set, so LabelsFor can index without growing it.
  refs_.resize(kMaxLabels + fixed_.size());
}

const SampleEncoder::Labels& SampleEncoder::LabelsOf(const telemetry::catalog::Family& family) {
  // The index comes from the address, so `family` must be an element of Families() and not a copy.
  Labels& l = labels_[static_cast<size_t>(&family - telemetry::catalog::Families().data())];
  if (!l.ready) {
    // The slot names, in pattern order, from the pattern itself.
    std::string_view p = family.pattern;
    size_t i = 0;
    for (size_t open = p.find('{'); open != std::string_view::npos && i < l.names.size();
         open = p.find('{', open + 1)) {
      const size_t close = p.find('}', open);
      if (close == std::string_view::npos) break;
      l.names[i++] = LabelName(p.substr(open + 1, close - open - 1));
    }
    l.ready = true;
  }
  return l;
}

uint32_t SampleEncoder::KeepSeconds(uint32_t interval) {
  // Multiplied in 64 bits so that a huge interval is capped instead of wrapping. An interval of 0
  // gives kMinKeepSeconds.
  const uint64_t keep = uint64_t{3} * interval;
  return static_cast<uint32_t>(std::clamp<uint64_t>(keep, kMinKeepSeconds, kMaxKeepSeconds));
}

size_t SampleEncoder::LiveSeries() const { return live_; }

// Fills the first n entries of refs_, sorted by name, and returns n. They are views, some into
// fixed_values_, and hold until the next call.
size_t SampleEncoder::LabelsFor(const telemetry::catalog::Match& m,
                                const telemetry::catalog::PromFamily& prom) {
  const Labels& names = LabelsOf(*m.family);
  size_t n = 0;
  refs_[n++] = {"__name__", prom.name};
  refs_[n++] = {"host_id", host_};
  for (size_t i = 0; i < m.labelCount && i < names.names.size(); ++i) {
    std::string_view value = m.labels[i].value;
    // An empty value is no label at all to Prometheus.
    if (value.empty()) continue;
    if (RepairUtf8(value, fixed_values_[i])) value = fixed_values_[i];
    refs_[n++] = {names.names[i], value};
  }
  // The series' own labels win over the fixed ones, as they do over Prometheus's external
  // labels.
  const size_t own = n;
  // Only the first `own` entries are compared, since n grows as fixed labels are added.
  for (const FixedLabel& f : fixed_) {
    bool taken = false;
    for (size_t i = 0; i < own && !taken; ++i) taken = refs_[i].name == f.name;
    if (!taken) refs_[n++] = {f.name, f.value};
  }
  SortLabels(std::span(refs_.data(), n));
  return n;
}

// Rebuilds the labels from the stored name by the same route as Append, so that the marker lands
// on the same series. A name the catalogue does not match writes nothing.
void SampleEncoder::AppendMarker(std::string_view name, int64_t timestamp_ms, std::string& out) {
  namespace catalog = telemetry::catalog;
  catalog::Match m;
  if (!catalog::Lookup(name, m) || m.family == nullptr) return;
  const size_t n = LabelsFor(m, catalog::Prometheus(*m.family));
  AppendStaleMarker(out, std::span<const LabelRef>(refs_.data(), n), timestamp_ms);
}

// Ends live series whose keep time has passed, at most `limit` per call. After a stop the caller
// can call again: series already marked are flagged and get no second marker.
SampleEncoder::Markers SampleEncoder::AppendExpired(uint32_t now, std::string& out, size_t limit) {
  Markers k;
  for (auto it = series_.begin(); it != series_.end();) {
    SeriesState& st = it->second;
    if (!st.ended) {
      const uint32_t expiry = st.last + KeepSeconds(st.interval);
      if (!After(now, expiry)) {
        ++it;
        continue;
      }
      if (k.series >= limit) {
        k.stopped = true;
        return k;
      }
      // Stamped with the moment of expiry, not `now`, however late this runs.
      AppendMarker(it->first, int64_t{expiry} * 1000, out);
      if (k.series == 0 || After(k.oldest, expiry)) k.oldest = expiry;
      ++k.series;
      st.ended = true;
      st.ended_at = expiry;
      --live_;
    }
    // An ended entry stays for a while to keep its running sum, so a counter that returns carries
    // on from its old total.
    if (After(now, st.last + kForgetTotalsAfter)) {
      it = series_.erase(it);
      continue;
    }
    ++it;
  }
  return k;
}

// Marks the live series at one common time. Entries are kept, so their totals survive and a later
// sample can revive them.
SampleEncoder::Markers SampleEncoder::AppendAllStale(int64_t timestamp_ms, std::string& out,
                                                     size_t limit) {
  Markers k;
  const uint32_t second = static_cast<uint32_t>(timestamp_ms / 1000);
  for (auto& [name, st] : series_) {
    if (st.ended) continue;
    if (k.series >= limit) {
      k.stopped = true;
      return k;
    }
    AppendMarker(name, timestamp_ms, out);
    if (k.series == 0) k.oldest = second;
    ++k.series;
    st.ended = true;
    st.ended_at = second;
    --live_;
  }
  return k;
}

// Writes up to `limit` series, starting after the first `skip` points. To resume, pass the
// returned `next` with the same unchanged sample, as the position is found by counting.
SampleEncoder::Progress SampleEncoder::Append(const telemetry::Sample& s, std::string& out,
                                              size_t skip, size_t limit) {
  namespace catalog = telemetry::catalog;
  const int64_t timestamp_ms = static_cast<int64_t>(s.Timestamp.value()) * 1000;

  Progress p;
  p.next = skip;
  auto it = s.Points.begin();
  for (size_t i = 0; i < skip && it != s.Points.end(); ++i) ++it;
  const uint32_t second = s.Timestamp.value();
  catalog::Match m;
  for (; it != s.Points.end(); ++it) {
    if (p.series >= limit) {
      p.stopped = true;
      return p;
    }
    // Counted before any `continue`, so a resumed call does not add the same point to a sum twice.
    ++p.next;
    const telemetry::Specimen& sp = it->second;
    if (!catalog::Lookup(sp.Name, m) || m.family == nullptr) {
      ++p.unmatched;
      continue;
    }
    auto st = series_.find(std::string_view(sp.Name));
    // A value for this second (or an earlier one) of the series went out already.
    bool pushed = false;
    if (st == series_.end()) {
      st = series_.emplace(sp.Name, SeriesState{}).first;
      st->second.last = second;
      ++live_;
    } else if (st->second.ended && !After(second, st->second.ended_at)) {
      // At or before the marker's second: with ended_at 100, a point at 100 is left out and one at
      // 101 revives the series.
      ++p.late;
      continue;
    } else {
      if (st->second.ended) {
        st->second.ended = false;
        ++live_;
      }
      if (After(second, st->second.last)) {
        // The gap seen last sets how long the series is kept: from 100 to 110 gives 10, so 30
        // seconds within the clamp.
        st->second.interval = second - st->second.last;
        st->second.last = second;
      } else {
        pushed = true;
      }
    }
    const catalog::PromFamily& prom = catalog::Prometheus(*m.family);
    double value = sp.Value;
    if (prom.accumulate) {
      // The sum grows even when nothing is written for this second, so the next value sent
      // includes it. Increments 2 and 3 go out as 2 and 5.
      value = st->second.sum += sp.Value;
      if (pushed) continue;
    }
    const size_t n = LabelsFor(m, prom);
    // Scaled after summing, so `sum` stays in the catalogue's own unit.
    if (prom.scale != 1) value *= prom.scale;
    AppendTimeSeries(out, std::span<const LabelRef>(refs_.data(), n), value, timestamp_ms);
    ++p.series;
  }
  return p;
}

}  // namespace qn::outputs::remote_write
