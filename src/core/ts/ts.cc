/*
 * Implements the clock access, rounding and slot selection of the timestamp. Each operation that
 * divides by q first passes through CheckDivisor, so zero raises FatalError instead of undefined
 * behaviour.
 */
#include "core/ts/ts.h"

#include <ctime>
#include <memory>

#include "base/fatal_error.h"
#include "crypto/crypto.h"

namespace qn::ts {
namespace {

void CheckDivisor(uint32_t q) {
  if (q == 0) throw FatalError("runtime error: integer divide by zero");
}

// Bytes are laid out and read back big-endian by shifts, so the result is the same on every host
// byte order.
uint32_t Md5Prefix(uint32_t x) {
  const unsigned char in[4] = {static_cast<unsigned char>(x >> 24),
                               static_cast<unsigned char>(x >> 16),
                               static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
  const crypto::Md5Digest digest =
      crypto::Md5(std::string_view(reinterpret_cast<const char*>(in), sizeof in));
  return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) |
         uint32_t{digest[3]};
}

}  // namespace

Ts Ts::Now() { return Ts(static_cast<uint32_t>(std::time(nullptr))); }

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(v_));
}

Ts Ts::Floor(uint32_t q) const {
  CheckDivisor(q);
  return Ts(v_ - v_ % q);
}

Ts Ts::Ceil(uint32_t q) const {
  CheckDivisor(q);
  uint32_t m = v_ % q;
  // For 125 and q = 60, m is 5 and the result is 125 + 60 - 5 = 180.
  return m == 0 ? *this : Ts(v_ + q - m);
}

Ts Ts::RandomlyWithinNext(uint32_t q, std::initializer_list<uint32_t> seeds) const {
  CheckDivisor(q);
  uint32_t x = v_;
  if (seeds.size() > 0) x += *seeds.begin();
  return Ts(v_ + Md5Prefix(x) % q);
}

Ts Ts::RandomlyWithin(uint32_t q, std::initializer_list<uint32_t> seeds) const {
  // Flooring first gives all seconds of one window the same pick.
  return Floor(q).RandomlyWithinNext(q, seeds);
}

}  // namespace qn::ts
