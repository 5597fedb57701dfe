// Integer conversions that never wrap: a value outside the target type's range becomes the
// nearest value the type can hold, so what is in effect is as close as possible to what was
// asked for (and to what the configuration report shows).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <utility>

namespace qn {

// `v` as a `To`, clamped to the range of `To`.
template <std::integral To, std::integral From>
constexpr To SaturateCast(From v) {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

// a * b, clamped to the range of int64_t.
constexpr int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

}  // namespace qn
