// The compact timestamp: whole seconds since the Unix epoch (UTC) in an unsigned 32-bit value.
// All arithmetic wraps in 32 bits. RandomlyWithin/RandomlyWithinNext spread periodic work over a
// window deterministically, so that each agent of a fleet keeps a stable slot.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <ostream>

namespace qn::ts {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : v_(seconds) {}

  // The current wall-clock time in whole Unix seconds, truncated to 32 bits.
  static Ts Now();

  constexpr uint32_t value() const { return v_; }

  // The time point of this second.
  std::chrono::system_clock::time_point Time() const;

  // Wrapping sum and difference; `d` is taken as a number of seconds.
  constexpr Ts Add(Ts d) const { return Ts(v_ + d.v_); }
  constexpr Ts Sub(Ts d) const { return Ts(v_ - d.v_); }

  // t - (t mod q) and the next multiple of q at or after t. q = 0 is a programming error
  // (qn::FatalError).
  Ts Floor(uint32_t q) const;
  Ts Ceil(uint32_t q) const;

  // The start of the previous and of the next UTC day.
  constexpr Ts Yesterday() const { return Ts((v_ - 86400u) / 86400u * 86400u); }
  constexpr Ts Tomorrow() const { return Ts((v_ + 86400u) / 86400u * 86400u); }

  // A second in [t, t + q) that depends only on t, q and the first seed (further seeds are
  // ignored; no seed equals seed 0): t + (first 4 bytes of MD5(be32(t + seed)) mod q).
  Ts RandomlyWithinNext(uint32_t q, std::initializer_list<uint32_t> seeds = {}) const;
  // RandomlyWithinNext applied to Floor(q).
  Ts RandomlyWithin(uint32_t q, std::initializer_list<uint32_t> seeds = {}) const;

  friend constexpr bool operator==(Ts, Ts) = default;
  friend constexpr auto operator<=>(Ts, Ts) = default;

 private:
  uint32_t v_ = 0;
};

// Test output and logs show the number of seconds.
inline void PrintTo(Ts t, std::ostream* os) { *os << t.value(); }

// Free forms of the operations, for code that holds a Ts by value or by reference alike.
inline Ts Now() { return Ts::Now(); }

}  // namespace qn::ts

// Formats as the number of seconds.
template <>
struct fmt::formatter<qn::ts::Ts> : fmt::formatter<uint32_t> {
  template <typename Ctx>
  auto format(qn::ts::Ts t, Ctx& ctx) const {
    return fmt::formatter<uint32_t>::format(t.value(), ctx);
  }
};
