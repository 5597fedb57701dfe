/*
 * Turns observations into big-endian binary frames or text lines, written to storage the caller
 * owns. Both binary entry points hand an accessor to one shared template, which writes the records
 * first and the header last, once length and count are known. Nothing is kept between calls, so a
 * caller with more items than fit must loop, advancing by the returned count and handling a count
 * of 0 itself.
 */
#include "outputs/aggregator/wire.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qn::aggregator {
namespace {

// Stores the low `n` bytes of `v`, highest first: v = 41 with n = 2 gives 00 29.
void PutBe(char* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
}

// Writes the records of `count` items read through `get(i)` (returning name, value, type),
// stopping at the first that does not fit.
template <typename Get>
EncodedFrame EncodeFrame(uint64_t host, uint32_t ts, size_t count, Get get, std::span<char> buf) {
  if (buf.size() < kFrameHeaderLen) return {};
  // The total length is a u16, so a larger buffer is used only up to 65535 bytes.
  const size_t cap = buf.size() < 0xffff ? buf.size() : 0xffff;
  size_t len = kFrameHeaderLen;
  size_t k = 0;
  for (; k < count && k < 0xffff; ++k) {
    auto [name, value, type] = get(k);
    telemetry::CheckType(type);
    // Tested before any byte is written, so a record is never split. With 508 bytes and 30-byte
    // names, 16 + 12 * 40 = 496 fits and a thirteenth record would need 536.
    if (name.size() > kMaxNameLen || len + kRecordFixedLen + name.size() > cap) break;
    char* p = buf.data() + len;
    PutBe(p, std::bit_cast<uint64_t>(value), 8);
    p[8] = static_cast<char>(type);
    p[9] = static_cast<char>(name.size());
    std::memcpy(p + kRecordFixedLen, name.data(), name.size());
    len += kRecordFixedLen + name.size();
  }
  if (k == 0) return {};
  PutBe(buf.data(), len, 2);
  PutBe(buf.data() + 2, k, 2);
  PutBe(buf.data() + 4, host, 8);
  PutBe(buf.data() + 12, ts, 4);
  return {k, std::string_view(buf.data(), len)};
}

struct Rec {
  std::string_view name;
  double value;
  uint8_t type;
};

}  // namespace

EncodedFrame encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                      std::span<char> buf) {
  // The header fields come from obs[0], which an empty span lacks.
  if (obs.empty()) return {};
  return EncodeFrame(
      obs[0].Host, obs[0].Timestamp.value(), obs.size(),
      [&](size_t i) {
        return Rec{obs[i].Name, obs[i].Value, obs[i].Type};
      },
      buf);
}

EncodedFrame encodeSpecimensBinbuf(uint64_t host, ts::Ts timestamp,
                                   std::span<const telemetry::Specimen* const> specimens,
                                   std::span<char> buf) {
  return EncodeFrame(
      host, timestamp.value(), specimens.size(),
      [&](size_t i) {
        return Rec{specimens[i]->Name, specimens[i]->Value, specimens[i]->Type};
      },
      buf);
}

void AppendPlainFloat(double v, std::string& buf) {
  if (std::isnan(v)) {
    buf.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    buf.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The shortest fixed form of a double has at most 309 integer digits (1.8e308) or 327
  // fraction digits (the smallest subnormal, 5e-324).
  char tmp[400];
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof(tmp), v, std::chars_format::fixed);
  (void)ec;
  buf.append(tmp, end);
}

void encodeTextLine(uint64_t host, std::string_view name, double value, uint8_t type,
                    std::string& buf) {
  telemetry::CheckType(type);
  if (host != 0) {
    // The largest uint64_t has 20 digits, so the conversion cannot run out of room.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof(tmp), host);
    buf.append(tmp, r.ptr);
    buf.push_back(' ');
  }
  buf.append(name);
  buf.push_back(' ');
  if (type == telemetry::kTypeDuration) {
    // Nanoseconds become microseconds: 1500000 is written as "1500us".
    AppendPlainFloat(value / 1000, buf);
    buf.append("us");
  } else {
    AppendPlainFloat(value, buf);
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(type));
}

void encodeObservation(const telemetry::Observation& o, std::string& buf) {
  encodeTextLine(o.Host, o.Name, o.Value, o.Type, buf);
}

}  // namespace qn::aggregator
