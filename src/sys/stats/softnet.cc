/*
 * Sums the first three hexadecimal columns over all rows and stops with an error at the first
 * malformed row, so partial sums are never returned.
 */
#include "sys/stats/softnet.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "sys/fields.h"

namespace qn::sys::stats {
namespace {

bool parseHex(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  // from_chars stops at the first non-hex character and still succeeds: "1g" would give 1 without
  // the end check.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<Softnet> parseSoftnetStat(std::string_view text) {
  Softnet s;
  size_t columns = 0;
  std::array<std::string_view, 3> f;
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    // n counts the columns beyond the three kept in f too, which the width comparison below needs.
    const size_t n = SplitFields(line, f);
    if (n == 0) continue;
    // Blank lines are not counted, so row numbers in errors can be lower than line numbers.
    ++s.cpus;
    if (n < f.size()) return Error(fmt::format("row {}: {} columns", s.cpus, n));
    if (columns == 0) columns = n;
    if (n != columns) {
      return Error(fmt::format("row {}: {} columns after rows of {}", s.cpus, n, columns));
    }
    std::array<uint64_t, 3> v{};
    for (size_t i = 0; i < f.size(); ++i) {
      if (!parseHex(f[i], v[i])) {
        return Error(fmt::format("row {} column {}: not a hexadecimal counter", s.cpus, i + 1));
      }
    }
    s.processed += v[0];
    s.dropped += v[1];
    s.time_squeezed += v[2];
  }
  if (s.cpus == 0) return Error("no rows");
  return s;
}

}  // namespace qn::sys::stats
