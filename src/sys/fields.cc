/*
 * Cuts kernel text into fields and converts them to numbers. The fields are views, so they stay
 * usable only while the caller's text does.
 */
#include "sys/fields.h"

#include <charconv>
#include <system_error>

namespace qn::sys {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t SplitFields(std::string_view line, std::span<std::string_view> fields) {
  size_t n = 0;
  size_t i = 0;
  const size_t size = line.size();
  while (i < size) {
    while (i < size && IsBlank(line[i])) ++i;
    if (i == size) break;
    size_t start = i;
    while (i < size && !IsBlank(line[i])) ++i;
    // Counting goes on when the slots are full: "a b c" with two slots stores a and b and returns
    // 3.
    if (n < fields.size()) fields[n] = line.substr(start, i - start);
    ++n;
  }
  return n;
}

bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "12kB" returns false, although `out` already holds 12.
  return ec == std::errc() && p == s.data() + s.size();
}

double NumberOrZero(std::string_view s) {
  uint64_t u = 0;
  // Kernel counters are plain decimals: take the integer path first, it is several times
  // faster than a floating-point parse.
  if (ParseU64(s, u)) return static_cast<double>(u);
  if (s.empty()) return 0;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Signed values get this far as well: "-5" fails the unsigned parse and comes back as -5.0.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace qn::sys
