/*
 * Turns the text of one pressure file into a Pressure in a single pass. Each known line's figures
 * are gathered in locals and reach the result only once both required ones have parsed. The first
 * bad line ends the parse with an error, so the caller gets no partial result.
 */
#include "sys/stats/pressure.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "sys/fields.h"

namespace qn::sys::stats {
namespace {

// avg10 is a decimal with two places ("12.34").
bool parseDecimal(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::fixed);
  // The whole text must be consumed: "12.34%" fails although 12.34 was read. NaN fails the
  // comparison.
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

Error lineError(size_t line_no, std::string_view what) {
  return Error(fmt::format("line {}: {}", line_no, what));
}

}  // namespace

Result<Pressure> parsePressure(std::string_view text) {
  Pressure p;
  bool has_some = false;
  Lines lines(text);
  std::string_view line;
  std::array<std::string_view, 6> f;
  size_t line_no = 0;
  while (lines.Next(line)) {
    // Blank and skipped lines count too, so errors give the line's place in the text.
    ++line_no;
    // The cap keeps the loop below within f.
    const size_t n = std::min(SplitFields(line, f), f.size());
    if (n == 0) continue;
    const bool some = f[0] == "some";
    if (!some && f[0] != "full") continue;
    if ((some && has_some) || (!some && p.has_full)) return lineError(line_no, "repeated");
    bool have_avg = false, have_total = false;
    double avg10 = 0;
    uint64_t total = 0;
    for (size_t i = 1; i < n; ++i) {
      const size_t eq = f[i].find('=');
      // Unknown keys such as avg60 are ignored, but they too need the '='.
      if (eq == std::string_view::npos) return lineError(line_no, "field without '='");
      const std::string_view key = f[i].substr(0, eq);
      const std::string_view value = f[i].substr(eq + 1);
      if (key == "avg10") {
        if (!parseDecimal(value, avg10)) return lineError(line_no, "avg10 is not a number");
        have_avg = true;
      } else if (key == "total") {
        if (!ParseU64(value, total)) return lineError(line_no, "total is not a number");
        have_total = true;
      }
    }
    if (!have_avg || !have_total) return lineError(line_no, "no avg10 or total");
    if (some) {
      has_some = true;
      p.some_avg10 = avg10;
      // Exact up to 2^53 microseconds.
      p.some_total_us = static_cast<double>(total);
    } else {
      p.has_full = true;
      p.full_avg10 = avg10;
      p.full_total_us = static_cast<double>(total);
    }
  }
  // A missing full line only leaves has_full false.
  if (!has_some) return Error("no some line");
  return p;
}

}  // namespace qn::sys::stats
