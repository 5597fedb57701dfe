// A reader of remote-write payloads for tests, written from the protobuf wire format rather
// than from the encoder: it walks tags and lengths, skips unknown fields, and fails on anything
// malformed, so that what the encoder writes is checked by an independent reading.
#pragma once

#include <snappy.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::outputs::remote_write::testing {

struct DecodedSeries {
  std::vector<std::pair<std::string, std::string>> labels;  // in wire order
  std::vector<std::pair<double, int64_t>> samples;          // value, timestamp in ms
};

// Consumes a borrowed view from the front, so the bytes behind it must outlive the reader and the
// views Bytes returns. A failed read may already have consumed input, so callers give up at the
// first failure.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : d_(data) {}
  bool done() const { return d_.empty(); }
  // Seven bits per byte, lowest group first, with the high bit meaning more follow: 0xAC 0x02
  // gives 44 + (2 << 7) = 300. A tenth byte that still has its high bit set fails.
  std::optional<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (d_.empty()) return std::nullopt;
      const uint8_t b = static_cast<uint8_t>(d_.front());
      d_.remove_prefix(1);
      v |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> Bytes() {
    auto n = Varint();
    // Checked before the cut, because substr would silently shorten an overlong length instead of
    // failing.
    if (!n || *n > d_.size()) return std::nullopt;
    std::string_view out = d_.substr(0, *n);
    d_.remove_prefix(*n);
    return out;
  }
  std::optional<uint64_t> Fixed64() {
    if (d_.size() < 8) return std::nullopt;
    uint64_t v = 0;
    // The wire order is little-endian, so going from the last byte to the first puts d_[0] in the
    // lowest bits.
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d_[i]);
    d_.remove_prefix(8);
    return v;
  }
  // Skips a field of `wire_type`; false when malformed.
  bool Skip(uint64_t wire_type) {
    switch (wire_type) {
      case 0:
        return Varint().has_value();
      case 1:
        return Fixed64().has_value();
      case 2:
        return Bytes().has_value();
      case 5:
        if (d_.size() < 4) return false;
        d_.remove_prefix(4);
        return true;
      default:
        return false;
    }
  }

 private:
  std::string_view d_;
};

// Decodes an uncompressed WriteRequest; nothing when it is malformed.
inline std::optional<std::vector<DecodedSeries>> DecodeWriteRequest(std::string_view data) {
  std::vector<DecodedSeries> out;
  WireReader req(data);
  while (!req.done()) {
    auto tag = req.Varint();
    if (!tag) return std::nullopt;
    // A tag is the field number << 3 | wire type, so this is 10: field 1, length-delimited. Field
    // 1 with another wire type is skipped like an unknown field.
    if (*tag != (1 << 3 | 2)) {
      if (!req.Skip(*tag & 7)) return std::nullopt;
      continue;
    }
    auto ts_bytes = req.Bytes();
    if (!ts_bytes) return std::nullopt;
    DecodedSeries series;
    // A reader over this series' bytes alone, so a bad inner length cannot run into the next
    // series.
    WireReader ts(*ts_bytes);
    while (!ts.done()) {
      auto t = ts.Varint();
      if (!t) return std::nullopt;
      if (*t == (1 << 3 | 2)) {  // Label
        auto lb = ts.Bytes();
        if (!lb) return std::nullopt;
        WireReader l(*lb);
        // A part missing from the message stays empty; if one is repeated, the last wins.
        std::string name, value;
        while (!l.done()) {
          auto lt = l.Varint();
          if (!lt) return std::nullopt;
          // Tag 10 >> 3 is 1, the name; tag 18 >> 3 is 2, the value.
          if (*lt == (1 << 3 | 2) || *lt == (2 << 3 | 2)) {
            auto s = l.Bytes();
            if (!s) return std::nullopt;
            (*lt >> 3 == 1 ? name : value) = std::string(*s);
          } else if (!l.Skip(*lt & 7)) {
            return std::nullopt;
          }
        }
        series.labels.emplace_back(std::move(name), std::move(value));
      } else if (*t == (2 << 3 | 2)) {  // Sample
        auto sb = ts.Bytes();
        if (!sb) return std::nullopt;
        WireReader s(*sb);
        // Protobuf encoders may omit zero fields, so an absent value or timestamp reads as 0.
        double value = 0;
        int64_t stamp = 0;
        while (!s.done()) {
          auto st = s.Varint();
          if (!st) return std::nullopt;
          if (*st == (1 << 3 | 1)) {
            auto v = s.Fixed64();
            if (!v) return std::nullopt;
            value = std::bit_cast<double>(*v);
          } else if (*st == (2 << 3 | 0)) {
            auto v = s.Varint();
            if (!v) return std::nullopt;
            // A negative int64 travels as its two's complement in ten bytes, and the cast restores
            // the sign.
            stamp = static_cast<int64_t>(*v);
          } else if (!s.Skip(*st & 7)) {
            return std::nullopt;
          }
        }
        series.samples.emplace_back(value, stamp);
      } else if (!ts.Skip(*t & 7)) {
        return std::nullopt;
      }
    }
    out.push_back(std::move(series));
  }
  // Empty input gets here too and gives an empty list, not a failure.
  return out;
}

// Uncompresses a snappy block and decodes it.
inline std::optional<std::vector<DecodedSeries>> DecodeBody(std::string_view body) {
  std::string raw;
  if (!snappy::Uncompress(body.data(), body.size(), &raw)) return std::nullopt;
  // The decoded strings are copies, so they outlive raw.
  return DecodeWriteRequest(raw);
}

}  // namespace qn::outputs::remote_write::testing
