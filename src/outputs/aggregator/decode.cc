/*
 * Turns the bytes of the aggregator wire formats back into observations. DecodeFrame reads one
 * length-prefixed binary frame through Be and returns its length, so a caller with several frames
 * back to back drops that many bytes and calls again. DecodeTextLine splits one line at blanks and
 * parses its fields. Both check the type with ValidType, and LooksBinary tells which of the two a
 * datagram needs.
 */
#include "outputs/aggregator/decode.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstring>

#include "outputs/aggregator/wire.h"

namespace qn::aggregator {
namespace {

constexpr size_t kHeaderLen = kFrameHeaderLen;

// Reads n bytes as a big-endian number: 0x01 0x02 gives 258. The caller must have checked that off
// + n lies within b, and n may be at most 8.
uint64_t Be(std::string_view b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

bool ParseDouble(std::string_view s, double& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "1.5x" fails although its start is a number.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool ValidType(char type) { return type == 'c' || type == 'd' || type == 'g' || type == 't'; }

bool LooksBinary(std::string_view datagram) {
  return !datagram.empty() && static_cast<uint8_t>(datagram[0]) < 0x20;
}

Result<size_t> DecodeFrame(std::string_view bytes, std::vector<DecodedObservation>& out) {
  if (bytes.size() < 2) return size_t{0};
  size_t total = Be(bytes, 0, 2);
  if (total < kHeaderLen) {
    return Error(fmt::format("frame length {} is shorter than the 16-byte header", total));
  }
  if (bytes.size() < total) return size_t{0};
  std::string_view frame = bytes.substr(0, total);
  size_t count = Be(frame, 2, 2);
  uint64_t host = Be(frame, 4, 8);
  uint32_t ts = static_cast<uint32_t>(Be(frame, 12, 4));
  // What earlier calls appended ends here; the errors below cut out back to this size.
  size_t first_new = out.size();
  size_t off = kHeaderLen;
  for (size_t i = 0; i < count; ++i) {
    // The fixed part is checked before it is read, and the name again once its length byte is
    // known.
    if (off + kRecordFixedLen > total) {
      out.resize(first_new);
      return Error(
          fmt::format("frame of {} bytes ends inside record {} of {}", total, i + 1, count));
    }
    double value = std::bit_cast<double>(Be(frame, off, 8));
    char type = frame[off + 8];
    size_t name_len = static_cast<uint8_t>(frame[off + 9]);
    if (!ValidType(type)) {
      out.resize(first_new);
      return Error(fmt::format("record {} of {} has unknown type byte 0x{:02x}", i + 1, count,
                               static_cast<uint8_t>(type)));
    }
    if (off + kRecordFixedLen + name_len > total) {
      out.resize(first_new);
      return Error(
          fmt::format("frame of {} bytes ends inside record {} of {}", total, i + 1, count));
    }
    out.push_back(DecodedObservation{
        host, ts, std::string(frame.substr(off + kRecordFixedLen, name_len)), value, type});
    off += kRecordFixedLen + name_len;
  }
  // Spare bytes after the last record are an error too: a frame length of 20 with 0 records ends
  // at byte 16.
  if (off != total) {
    out.resize(first_new);
    return Error(
        fmt::format("frame length {} but its {} records end at byte {}", total, count, off));
  }
  return total;
}

Result<DecodedObservation> DecodeTextLine(std::string_view line) {
  std::string_view fields[5];
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    // Stops a sixth field before it would be written past the array; five fields fit and are
    // refused below.
    if (n == 5) return Error(fmt::format("text line {:?} has more than 4 fields", line));
    fields[n++] = line.substr(start, blank == std::string_view::npos ? blank : blank - start);
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (n < 3 || n > 4) return Error(fmt::format("text line {:?} has {} fields", line, n));
  DecodedObservation o;
  size_t i = 0;
  if (n == 4) {
    std::string_view h = fields[i++];
    auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), o.host);
    if (h.empty() || ec != std::errc() || p != h.data() + h.size()) {
      return Error(fmt::format("text line {:?}: bad host id", line));
    }
  }
  o.name = std::string(fields[i++]);
  std::string_view value = fields[i++];
  std::string_view type = fields[i];
  if (o.name.empty()) return Error(fmt::format("text line {:?}: empty name", line));
  if (type.size() != 1 || !ValidType(type[0])) {
    return Error(fmt::format("text line {:?}: unknown type", line));
  }
  o.type = type[0];
  if (o.type == 't') {
    if (!value.ends_with("us"))
      return Error(fmt::format("text line {:?}: duration without us", line));
    value.remove_suffix(2);
  }
  if (!ParseDouble(value, o.value)) return Error(fmt::format("text line {:?}: bad value", line));
  // Microseconds become nanoseconds: "250us" gives 250000.
  if (o.type == 't') o.value *= 1000;
  return o;
}

}  // namespace qn::aggregator
