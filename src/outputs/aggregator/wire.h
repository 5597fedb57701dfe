// The two encodings of observations for the aggregator.
//
// Binary frame (big-endian): u16 total length (header included), u16 record count, u64 host,
// u32 Unix second, then per record: f64 value bits, u8 type letter, u8 name length, name bytes.
// Frames are self-delimiting, so several may follow each other on a stream.
//
// Text line: "[host ]name value type", the host only when not 0, the value in plain decimal with
// the fewest digits that read back exactly; durations ('t', nanoseconds) are written in
// microseconds with the suffix "us".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace qn::aggregator {

inline constexpr size_t kFrameHeaderLen = 16;
inline constexpr size_t kRecordFixedLen = 10;
// The longest name a record can carry (its length is one byte).
inline constexpr size_t kMaxNameLen = 255;
// Frame size limits: one datagram, and one write on a stream.
inline constexpr size_t kMaxPacketFrame = 508;
inline constexpr size_t kMaxStreamFrame = 7735;

// A frame written into a caller's buffer: `count` observations in `bytes`.
struct EncodedFrame {
  size_t count = 0;
  std::string_view bytes;
};

// Encodes as many of `obs` as fit into one frame of at most `buf.size()` bytes, writing it at
// the start of `buf`. Returns count 0 (and no bytes) when even the first does not fit; a name
// longer than kMaxNameLen never fits. Host and timestamp are those of the first observation.
EncodedFrame encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                      std::span<char> buf);

// The same over specimens of one sample, without building Observations (the senders' path).
EncodedFrame encodeSpecimensBinbuf(uint64_t host, ts::Ts timestamp,
                                   std::span<const telemetry::Specimen* const> specimens,
                                   std::span<char> buf);

// Appends one text line without its line feed. A type letter other than the four is a
// programming error (qn::FatalError).
void encodeObservation(const telemetry::Observation& o, std::string& buf);
void encodeTextLine(uint64_t host, std::string_view name, double value, uint8_t type,
                    std::string& buf);

// Appends `v` in plain decimal notation with the fewest digits that read back to `v`, never with
// an exponent ("1520000", "0.25"); "NaN", "+Inf", "-Inf" for the special values.
void AppendPlainFloat(double v, std::string& buf);

}  // namespace qn::aggregator
