#include "sys/stats/sockstat.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <utility>

#include "sys/fields.h"

namespace qn::sys::stats {
namespace {

// One wanted field of a line: its name and where its value goes.
struct Want {
  std::string_view name;
  uint64_t* into;
};

// Reads the "name value" pairs after the line's key into the wanted fields; every wanted field
// must be there, others are skipped.
Error readPairs(std::string_view line, size_t line_no, std::initializer_list<Want> wants) {
  std::array<std::string_view, 16> f;
  const size_t n = SplitFields(line, f);
  if (n > f.size() || n % 2 != 1) {
    return Error(fmt::format("line {}: not name and value pairs", line_no));
  }
  for (const Want& w : wants) {
    bool found = false;
    for (size_t i = 1; i + 1 < n; i += 2) {
      if (f[i] != w.name) continue;
      if (!ParseU64(f[i + 1], *w.into)) {
        return Error(fmt::format("line {}: {} is not a number", line_no, w.name));
      }
      found = true;
      break;
    }
    if (!found) return Error(fmt::format("line {}: no {}", line_no, w.name));
  }
  return Error();
}

// One line the parse needs: its key ("TCP:") and its wanted fields.
struct Section {
  std::string_view key;
  std::initializer_list<Want> wants;
};

// Reads the lines of `sections` out of a sockstat file; lines of other keys are skipped. Each
// section's line must be there ("no <key> line", checked in the order given).
Error readSections(std::string_view text, std::initializer_list<Section> sections) {
  std::array<bool, 4> seen{};
  if (sections.size() > seen.size()) return Error("too many sockstat sections");
  Lines lines(text);
  std::string_view line;
  size_t line_no = 0;
  while (lines.Next(line)) {
    ++line_no;
    line = TrimSpace(line);
    size_t i = 0;
    for (const Section& s : sections) {
      if (line.size() > s.key.size() && line.starts_with(s.key) && line[s.key.size()] == ' ') {
        RETURN_IF_ERROR(readPairs(line, line_no, s.wants));
        seen[i] = true;
        break;
      }
      ++i;
    }
  }
  size_t i = 0;
  for (const Section& s : sections) {
    if (!seen[i++]) return Error(fmt::format("no {} line", s.key));
  }
  return Error();
}

}  // namespace

Result<Sockstat> parseSockstat(std::string_view text) {
  Sockstat s;
  RETURN_IF_ERROR(
      readSections(text, {{"sockets:", {{"used", &s.sockets_used}}},
                          {"TCP:",
                           {{"inuse", &s.tcp_inuse},
                            {"orphan", &s.tcp_orphan},
                            {"tw", &s.tcp_tw},
                            {"alloc", &s.tcp_alloc},
                            {"mem", &s.tcp_mem_pages}}},
                          {"UDP:", {{"inuse", &s.udp_inuse}, {"mem", &s.udp_mem_pages}}}}));
  return s;
}

Result<Sockstat6> parseSockstat6(std::string_view text) {
  Sockstat6 s;
  RETURN_IF_ERROR(readSections(
      text, {{"TCP6:", {{"inuse", &s.tcp_inuse}}}, {"UDP6:", {{"inuse", &s.udp_inuse}}}}));
  return s;
}

}  // namespace qn::sys::stats
