/*
 * Checks the encoders against hand-worked bytes and strings, then against the decoders. The
 * byte-for-byte and text-line cases pin the format itself, which a round trip alone would not,
 * since an encoder and decoder could agree on a wrong layout. The remaining cases cover capacity
 * limits, malformed input and unknown type letters. The observations are built by one helper,
 * whose default host and timestamp reappear in the expected values.
 */
#include "outputs/aggregator/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/fatal_error.h"
#include "outputs/aggregator/decode.h"

namespace qn::aggregator {
namespace {

using telemetry::Observation;

Observation Obs(std::string name, double v, uint8_t type, uint64_t host = 7,
                uint32_t ts = 1600000000) {
  return Observation{host, std::move(name), v, type, ts::Ts(ts), 0};
}

// Bytes as two-digit upper-case hex separated by spaces, so that a mismatch reads like a dump.
std::string Hex(std::string_view b) {
  std::string out;
  // Through unsigned char, a byte of 0x80 or more formats as two digits even where plain char is
  // signed.
  for (unsigned char c : b) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// The length 00 29 is 41: 16 header bytes, 10 fixed record bytes and a 15-byte name. 5F 5E 10 00
// is 1600000000, 40 5F 40 and five zero bytes are the double 125, 67 is 'g' and 0F is the name
// length.
TEST(WireTest, OneObservationFrameByteForByte) {
  std::vector<Observation> obs = {Obs("os.cpu.util_pml", 125, 'g')};
  std::vector<char> buf(kMaxPacketFrame);
  EncodedFrame f = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(f.count, 1u);
  EXPECT_EQ(Hex(f.bytes),
            "00 29 00 01 00 00 00 00 00 00 00 07 5F 5E 10 00 40 5F 40 00 00 00 00 00 67 0F "
            "6F 73 2E 63 70 75 2E 75 74 69 6C 5F 70 6D 6C");
}

TEST(WireTest, FrameHoldsAsManyAsFitTheCapacity) {
  struct Case {
    size_t capacity;
    size_t name_len;
    size_t n;
    size_t want;
  };
  // A 30-byte name makes a 40-byte record. Capacity 496 holds exactly 16 + 12 * 40, and one byte
  // less drops the twelfth record. Capacity 40 lacks the 56 bytes a single record needs, while 56
  // just holds it. With 255-byte names, 16 + 29 * 265 = 7701 fits in 7735.
  for (Case c :
       {Case{508, 30, 20, 12}, Case{496, 30, 20, 12}, Case{495, 30, 20, 11}, Case{508, 30, 3, 3},
        Case{40, 30, 2, 0}, Case{56, 30, 2, 1}, Case{7735, 255, 40, 29}}) {
    std::vector<Observation> obs;
    for (size_t i = 0; i < c.n; ++i) obs.push_back(Obs(std::string(c.name_len, 'a'), 1, 'c'));
    std::vector<char> buf(c.capacity);
    EncodedFrame f = encodeObservationsBinbuf(obs, buf);
    EXPECT_EQ(f.count, c.want) << c.capacity << "/" << c.name_len;
    EXPECT_EQ(f.bytes.size(), c.want == 0 ? 0 : 16 + c.want * (10 + c.name_len));
  }
}

TEST(WireTest, NameLongerThanItsLengthByteNeverFits) {
  std::vector<Observation> obs = {Obs(std::string(256, 'x'), 1, 'g')};
  std::vector<char> buf(kMaxStreamFrame);
  EXPECT_EQ(encodeObservationsBinbuf(obs, buf).count, 0u);
  // With a short name in front, the frame ends before the overlong one instead of failing, so a
  // caller meets the count of 0 only on its next call.
  obs.insert(obs.begin(), Obs("ok", 1, 'g'));
  EXPECT_EQ(encodeObservationsBinbuf(obs, buf).count, 1u);
}

// The records take 13, 11, 13 and 11 bytes, so each pair fills the 40-byte buffer exactly (16 +
// 24) and the stream is two frames.
TEST(WireTest, FramesDecodeBackBackToBack) {
  std::vector<Observation> obs = {Obs("a.b", -0.5, 'g'), Obs("c", 1e300, 'd'),
                                  Obs("t.x", 1500000, 't'), Obs("n", 3, 'c')};
  std::vector<char> buf(40);  // room for two records per frame
  std::string stream;
  std::span<const Observation> rest(obs);
  while (!rest.empty()) {
    EncodedFrame f = encodeObservationsBinbuf(rest, buf);
    // A count of 0 would leave `rest` unchanged and the loop would never end.
    ASSERT_GT(f.count, 0u);
    stream.append(f.bytes);
    rest = rest.subspan(f.count);
  }
  std::vector<DecodedObservation> got;
  std::string_view in = stream;
  while (!in.empty()) {
    Result<size_t> r = DecodeFrame(in, got);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_GT(*r, 0u);
    in.remove_prefix(*r);
  }
  ASSERT_EQ(got.size(), obs.size());
  for (size_t i = 0; i < obs.size(); ++i) {
    EXPECT_EQ(got[i], (DecodedObservation{7, 1600000000, obs[i].Name, obs[i].Value,
                                          static_cast<char>(obs[i].Type)}));
  }
}

// An incomplete frame is no error: the decoder returns 0 so that the reader can wait for more
// bytes. A complete frame that contradicts itself is an error.
TEST(WireTest, DecodeFrameRejectsMalformedAndWaitsForPartial) {
  std::vector<Observation> obs = {Obs("os.cpu.util_pml", 125, 'g')};
  std::vector<char> buf(kMaxPacketFrame);
  const std::string good(encodeObservationsBinbuf(obs, buf).bytes);
  // Copies the good 41-byte frame with one byte replaced. Offset 3 is the low byte of the record
  // count, 24 the type letter and 25 the name length.
  auto with = [&](size_t at, char byte) {
    std::string s = good;
    s[at] = byte;
    return s;
  };
  struct Case {
    std::string bytes;
    std::string error;  // empty: incomplete (0)
  };
  // The name is 15 bytes long. A length of 16 runs past the frame's end, and 14 leaves the records
  // ending at 16 + 10 + 14 = 40, one byte short of 41. A count of 2 finds no second record, and a
  // count of 0 leaves everything after the header unclaimed.
  std::vector<Case> cases = {
      {good.substr(0, 1), ""},
      {good.substr(0, 40), ""},
      {std::string("\x00\x0f", 2) + std::string(20, '\0'), "shorter than the 16-byte header"},
      {with(24, 'x'), "unknown type byte 0x78"},
      {with(25, 16), "ends inside record 1 of 1"},
      {with(25, 14), "records end at byte 40"},
      {with(3, 2), "ends inside record 2 of 2"},
      {with(3, 0), "records end at byte 16"},
  };
  for (const Case& c : cases) {
    std::vector<DecodedObservation> out;
    Result<size_t> r = DecodeFrame(c.bytes, out);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, 0u);
    } else {
      ASSERT_FALSE(r.ok()) << Hex(c.bytes);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    // Holds for the count of 2 as well, where the first record is well formed: a rejected frame
    // delivers none of its records.
    EXPECT_TRUE(out.empty());
  }
}

// Covers the host prefix being left out for 0, the conversion of durations, and values such as
// 1e21 and 1e-7 that must not come out with an exponent.
TEST(WireTest, TextLines) {
  struct Case {
    Observation o;
    std::string want;
  };
  std::vector<Case> cases = {
      {Obs("os.cpu.idle_us", 2.5e9, 'd', 0), "os.cpu.idle_us 2500000000 d"},
      {Obs("x", 1500000, 't', 0), "x 1500us t"},
      {Obs("x", 1520000, 'g', 42), "42 x 1520000 g"},
      {Obs("x", 0.25, 'c', 0), "x 0.25 c"},
      {Obs("x", 1e21, 'g', 0), "x 1000000000000000000000 g"},
      {Obs("x", 1e-7, 'g', 0), "x 0.0000001 g"},
      {Obs("x", 1234.5, 't', 0), "x 1.2345us t"},
      {Obs("x", -3, 'g', 0), "x -3 g"},
      {Obs("x", std::nan(""), 'g', 0), "x NaN g"},
      {Obs("x", -std::numeric_limits<double>::infinity(), 'g', 0), "x -Inf g"},
  };
  for (const Case& c : cases) {
    // The prefix shows that the encoder appends and leaves earlier text alone.
    std::string buf = "prefix|";
    encodeObservation(c.o, buf);
    EXPECT_EQ(buf, "prefix|" + c.want);
  }
  std::string buf;
  AppendPlainFloat(std::numeric_limits<double>::denorm_min(), buf);
  EXPECT_EQ(buf.size(), 2 + 323u + 1);  // "0." then 323 zeros and "5"
}

// Text lines carry no time, so the decoded timestamp is 0. The largest host checks that all 64
// bits survive, and the duration must come back in nanoseconds.
TEST(WireTest, TextLinesDecodeBack) {
  for (const Observation& o : {Obs("os.cpu.idle_us", 2.5e9, 'd', 0), Obs("x", 1500000, 't', 3),
                               Obs("y.z", 0.1, 'g', 18446744073709551615u)}) {
    std::string line;
    encodeObservation(o, line);
    Result<DecodedObservation> d = DecodeTextLine(line);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(*d, (DecodedObservation{o.Host, 0, o.Name, o.Value, static_cast<char>(o.Type)}));
  }
  // Among these are a missing field, an unknown type letter, a host that is not a number, a
  // duration without its "us" suffix and an empty name.
  for (std::string_view bad : {"", "x", "x 1", "x 1 q", "x one g", "h x 1 g", "1 x 1 g extra",
                               "x 1500 t", "x 1 gg", " 1 g"}) {
    EXPECT_FALSE(DecodeTextLine(bad).ok()) << bad;
  }
}

TEST(WireTest, UnknownTypeIsAProgrammingError) {
  std::string buf;
  EXPECT_THROW(encodeObservation(Obs("x", 1, 'q'), buf), qn::FatalError);
  std::vector<Observation> obs = {Obs("x", 1, 'q')};
  // Large enough for the 27-byte frame, so only the type letter can be the cause of the exception.
  std::vector<char> frame(64);
  EXPECT_THROW((void)encodeObservationsBinbuf(obs, frame), qn::FatalError);
}

}  // namespace
}  // namespace qn::aggregator
