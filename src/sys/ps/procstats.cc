/*
 * Turns the text of a process's stat, io and statm files into numbers. The stat and io readers
 * fetch a file into the caller's buffer and pass the text to a parser that can also be called on
 * its own; statm has only the parser. A stat line is merely split into views at first, and u, s
 * and Rss convert a field when it is asked for, sharing one flag and one cache slot per field. The
 * io and statm parsers convert at once, so their results outlive the buffer.
 */
#include "sys/ps/procstats.h"

#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "sys/paths.h"

namespace qn::sys::ps {
namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

uint64_t pageSize() {
  static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Decimal conversions of a field; any failure (empty, a sign where none belongs, out of range,
// trailing bytes) gives 0.
uint64_t toUnsigned(std::string_view t) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer is what rejects
  // "12x"; without that check it would read as 12.
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return 0;
  return v;
}

int64_t toSigned(std::string_view t) {
  // from_chars accepts a leading minus but no plus, so "+14" has to lose its sign to read as 14.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

}  // namespace

size_t loadFields(procStatField* fields, size_t count, std::string_view text) {
  size_t n = 0;
  size_t i = 0;
  const size_t len = text.size();
  while (n < count) {
    while (i < len && isSpace(text[i])) ++i;
    if (i == len) break;
    size_t start = i;
    while (i < len && !isSpace(text[i])) ++i;
    // Clearing the flag makes a reused record convert the new text instead of returning the value
    // cached from an earlier line.
    fields[n++] = procStatField{text.substr(start, i - start), false};
  }
  // Slots past the last token are reset too, otherwise a short line would keep views and flags of
  // the line before it.
  for (size_t k = n; k < count; ++k) fields[k] = procStatField{};
  return n;
}

Error newProcStats(int pid, std::string_view line, ProcStats& out) {
  size_t i = line.find(' ');
  if (i == std::string_view::npos) i = line.size();
  size_t open = line.find('(', i);
  if (open == std::string_view::npos || open + 1 >= line.size()) {
    return Error("Bad format: command not found");
  }
  size_t start = open + 1;
  // The name may itself hold parentheses, so the last ")" ends it: in "42 (a) b) R 1" the name
  // runs from 4 up to 8 and is "a) b". An empty name, where close equals start, is accepted.
  size_t close = line.rfind(')');
  if (close == std::string_view::npos || close < start) {
    return Error("Bad format: command not properly ended");
  }
  if (close + 1 >= line.size()) return Error("Bad format: unexpected end of line");

  // Every check comes before this first write, so a rejected line leaves the record as it was.
  out.fields_[0] = procStatField{line.substr(0, i), true};
  out.fields_[1] = procStatField{line.substr(start, close - start), true};
  loadFields(out.fields_.data() + 2, kStatFields - 2, line.substr(close + 1));
  // The state is a letter, not a number; loadFields has just cleared this flag, so it is set
  // afterwards.
  out.fields_[2].parsed = true;
  out.pid_ = pid;
  out.comm_ = out.fields_[1].text;
  out.state_ = out.fields_[2].text;
  return Error();
}

uint64_t ProcStats::u(int n) {
  procStatField& f = fields_[n - 1];
  if (!f.parsed) {
    values_[n - 1] = toUnsigned(f.text);
    f.parsed = true;
  }
  return values_[n - 1];
}

// Negative values survive the unsigned cache by casting there and back. As u and s share the slot,
// whichever converts first decides: "-1" would be cached as 0 by u but as -1 by s. Read a field
// through one of them only.
int64_t ProcStats::s(int n) {
  procStatField& f = fields_[n - 1];
  if (!f.parsed) {
    values_[n - 1] = static_cast<uint64_t>(toSigned(f.text));
    f.parsed = true;
  }
  return static_cast<int64_t>(values_[n - 1]);
}

uint64_t ProcStats::Rss() {
  procStatField& f = fields_[23];
  if (!f.parsed) {
    // The cache holds bytes, not pages, so field 24 must not go through u: 407 pages of 4096 bytes
    // are stored as 1667072.
    values_[23] = toUnsigned(f.text) * pageSize();
    f.parsed = true;
  }
  return values_[23];
}

StatReadResult ReadProcStats(const sys::Roots& roots, int pid, ReadBuffer& buf, ProcStats& out) {
  ReadResult r = ReadPath(roots.Proc(fmt::format("{}/stat", pid)), buf, FileShape::kOneRecord);
  if (!r.ok()) return {r.error, r.errnum};
  // A malformed line has errnum 0, since the read itself succeeded.
  return {newProcStats(pid, r.text, out), 0};
}

Result<ioStats> parseIOstats(std::string_view text) {
  ioStats io;
  bool any = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // a last line without a newline is not parsed
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    size_t colon = line.find(": ");
    // Lines without a key or a value, such as ": 5" or "rchar:", are skipped rather than failing
    // the parse.
    if (colon == std::string_view::npos || colon < 1 || colon + 2 >= line.size()) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size()) {
      Result<uint64_t> slow = ParseUint(value, 10, 64);  // for the error text
      if (!slow.ok()) return slow.error();
      v = *slow;
    }
    // Set for unknown keys as well, so new kernel counters do no harm, but their values must still
    // be numbers.
    any = true;
    if (key == "rchar") {
      io.Rchar = v;
    } else if (key == "wchar") {
      io.Wchar = v;
    } else if (key == "syscr") {
      io.Syscr = v;
    } else if (key == "syscw") {
      io.Syscw = v;
    } else if (key == "read_bytes") {
      io.ReadBytes = v;
    } else if (key == "write_bytes") {
      io.WriteBytes = v;
    } else if (key == "cancelled_write_bytes") {
      io.CancelledWriteBytes = v;
    }
  }
  if (!any) return Error("failed to parse any IO counters");
  return io;
}

std::optional<StatmSizes> parseStatm(std::string_view text) {
  // A missing newline means the text was cut: "2276 11" could be the start of "2276 1163" and
  // would pass as a much smaller resident set.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  procStatField f[2];
  if (loadFields(f, 2, text) != 2) return std::nullopt;
  uint64_t size = 0, resident = 0;
  // Reports failure instead of giving 0 as toUnsigned does, because 0 is a genuine size for a
  // kernel thread.
  auto num = [](std::string_view t, uint64_t& v) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size();
  };
  if (!num(f[0].text, size) || !num(f[1].text, resident)) return std::nullopt;
  return StatmSizes{size * pageSize(), resident * pageSize()};
}

Result<ioStats> ReadIOStats(const sys::Roots& roots, int pid, ReadBuffer& buf) {
  ReadResult r = ReadPath(roots.Proc(fmt::format("{}/io", pid)), buf, FileShape::kOneRecord);
  if (!r.ok()) return r.error;
  return parseIOstats(r.text);
}

bool ioStatsAvailable() {
  // A property of the running kernel, probed on the agent's own process, which /proc/self
  // names whatever tree the host's processes are read from.
  static const bool available = [] {
    ReadBuffer buf(512);
    return ReadPath("/proc/self/io", buf, FileShape::kOneRecord).ok();
  }();
  return available;
}

bool CompUticks(programData& a, programData& b) { return a.UserTicks() <= b.UserTicks(); }
bool CompSticks(programData& a, programData& b) { return a.SystemTicks() <= b.SystemTicks(); }
bool CompVirtualMem(programData& a, programData& b) { return a.VirtualMem() <= b.VirtualMem(); }
bool CompResidentMem(programData& a, programData& b) { return a.ResidentMem() <= b.ResidentMem(); }

}  // namespace qn::sys::ps
