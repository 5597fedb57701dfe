// Reading the aggregator wire formats back: binary frames (possibly several back to back on a
// stream) and text lines. Used by the aggregator listener and by tests of the senders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qn::aggregator {

struct DecodedObservation {
  uint64_t host = 0;
  uint32_t ts = 0;  // Unix seconds; 0 for text lines, which carry no time
  std::string name;
  double value = 0;  // type 't': nanoseconds (text lines carry microseconds)
  char type = 0;

  friend bool operator==(const DecodedObservation&, const DecodedObservation&) = default;
};

// Decodes the frame at the start of `bytes`, appending its observations to `out`. Returns the
// frame's length, or 0 when `bytes` holds only part of a frame (a stream must wait for more).
// A frame that cannot be valid is an error; `out` is then unchanged.
Result<size_t> DecodeFrame(std::string_view bytes, std::vector<DecodedObservation>& out);

// Decodes one text line (without its line feed): "[host ]name value type", with "<n>us" values
// for type 't'.
Result<DecodedObservation> DecodeTextLine(std::string_view line);

// Whether a datagram holds a binary frame rather than text lines: a frame starts with the high
// byte of its length (at most 0x1e for the largest frame), text with a printable character.
bool LooksBinary(std::string_view datagram);

// True for the four type letters of the wire formats: 'c', 'd', 'g', 't'.
bool ValidType(char type);

}  // namespace qn::aggregator
