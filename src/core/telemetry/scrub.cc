/*
 * Cleans metric names by mapping each byte through a 256-entry table built at compile time. One
 * loop serves both the dotted-name and single-part variants, which differ only in whether '.' is
 * kept. The scrubber's one-argument form and its warning output build on these.
 */
#include <array>
#include <cstdint>

#include "base/text.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"

namespace qn::telemetry {
namespace {

// Per byte: the byte to copy, or 0 for "other".
constexpr std::array<char, 256> MakeTable(bool keep_dot) {
  std::array<char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c - 'A' + 'a');
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
  t['?'] = '?';
  if (keep_dot) t['.'] = '.';
  return t;
}

constexpr auto kNameTable = MakeTable(true);
constexpr auto kComponentTable = MakeTable(false);

std::string Scrub(std::string_view in, const std::array<char, 256>& table) {
  std::string out;
  // The result is never longer than the input, so one sizing up front is enough and the loop can
  // write by index.
  out.resize(in.size());
  size_t n = 0;
  for (char ch : in) {
    // Plain char may be signed, in which case byte 0xC3 would give a negative index without the
    // cast.
    char keep = table[static_cast<uint8_t>(ch)];
    if (keep != 0) {
      out[n++] = keep;
    } else if (n != 0 && out[n - 1] != '_') {
      out[n++] = '_';
    }
  }
  out.resize(n);
  return out;
}

}  // namespace

std::string ScrubMetricName(std::string_view name) { return Scrub(name, kNameTable); }

std::string ScrubMetricNameComponent(std::string_view name) { return Scrub(name, kComponentTable); }

std::string ComponentScrubber::operator()(std::string_view raw) {
  // Quoting is deferred to a callback, so it costs nothing unless the warning is logged.
  return (*this)(raw, [raw] { return Quote(raw); });
}

void ComponentScrubber::warn(std::string_view what) {
  log::Warnf("{} scrubbed name down to zero: {}", who_, what);
}

}  // namespace qn::telemetry
