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

}  // namespace

Result<Sockstat> parseSockstat(std::string_view text) {
  Sockstat s;
  bool sockets = false, tcp = false, udp = false;
  Lines lines(text);
  std::string_view line;
  size_t line_no = 0;
  while (lines.Next(line)) {
    ++line_no;
    line = TrimSpace(line);
    if (line.starts_with("sockets: ")) {
      RETURN_IF_ERROR(readPairs(line, line_no, {{"used", &s.sockets_used}}));
      sockets = true;
    } else if (line.starts_with("TCP: ")) {
      RETURN_IF_ERROR(readPairs(line, line_no,
                                {{"inuse", &s.tcp_inuse},
                                 {"orphan", &s.tcp_orphan},
                                 {"tw", &s.tcp_tw},
                                 {"alloc", &s.tcp_alloc},
                                 {"mem", &s.tcp_mem_pages}}));
      tcp = true;
    } else if (line.starts_with("UDP: ")) {
      RETURN_IF_ERROR(
          readPairs(line, line_no, {{"inuse", &s.udp_inuse}, {"mem", &s.udp_mem_pages}}));
      udp = true;
    }
  }
  if (!sockets) return Error("no sockets: line");
  if (!tcp) return Error("no TCP: line");
  if (!udp) return Error("no UDP: line");
  return s;
}

Result<Sockstat6> parseSockstat6(std::string_view text) {
  Sockstat6 s;
  bool tcp = false, udp = false;
  Lines lines(text);
  std::string_view line;
  size_t line_no = 0;
  while (lines.Next(line)) {
    ++line_no;
    line = TrimSpace(line);
    if (line.starts_with("TCP6: ")) {
      RETURN_IF_ERROR(readPairs(line, line_no, {{"inuse", &s.tcp_inuse}}));
      tcp = true;
    } else if (line.starts_with("UDP6: ")) {
      RETURN_IF_ERROR(readPairs(line, line_no, {{"inuse", &s.udp_inuse}}));
      udp = true;
    }
  }
  if (!tcp) return Error("no TCP6: line");
  if (!udp) return Error("no UDP6: line");
  return s;
}

}  // namespace qn::sys::stats
