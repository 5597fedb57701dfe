#include "sys/stats/mdstat.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "sys/fields.h"

namespace qn::sys::stats {
namespace {

Error lineError(size_t line_no, std::string_view what) {
  return Error(fmt::format("line {}: {}", line_no, what));
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool parseU32(std::string_view s, uint32_t& out) {
  if (!allDigits(s)) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A member disk: "sda1[0]" followed by any of the flags "(F)" faulty, "(S)" spare, "(W)" write
// mostly, "(J)" journal, "(R)" replacement.
struct Member {
  bool faulty = false;
  bool spare = false;
};

bool parseMember(std::string_view tok, Member& m) {
  const size_t open = tok.find('[');
  if (open == 0 || open == std::string_view::npos) return false;
  const size_t close = tok.find(']', open);
  if (close == std::string_view::npos || !allDigits(tok.substr(open + 1, close - open - 1))) {
    return false;
  }
  std::string_view flags = tok.substr(close + 1);
  m = Member();
  while (!flags.empty()) {
    if (flags.size() < 3 || flags[0] != '(' || flags[2] != ')') return false;
    switch (flags[1]) {
      case 'F':
        m.faulty = true;
        break;
      case 'S':
        m.spare = true;
        break;
      case 'W':
      case 'J':
      case 'R':
        break;
      default:
        return false;
    }
    flags.remove_prefix(3);
  }
  return true;
}

// The "[total/in service]" token of a redundant array's status line, if the line has one.
bool findDiskCounts(std::string_view line, uint32_t& total, uint32_t& in_service, bool& bad) {
  std::array<std::string_view, 24> f;
  const size_t n = std::min(SplitFields(line, f), f.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view t = f[i];
    if (t.size() < 5 || t.front() != '[' || t.back() != ']') continue;
    t = t.substr(1, t.size() - 2);
    const size_t slash = t.find('/');
    if (slash == std::string_view::npos) continue;
    if (!parseU32(t.substr(0, slash), total) || !parseU32(t.substr(slash + 1), in_service) ||
        in_service > total) {
      bad = true;
      return false;
    }
    return true;
  }
  return false;
}

// The progress of a resync or recovery on a progress line ("[==>....]  recovery = 12.6% (...)",
// "resync=PENDING"). Sets `found` when the line reports one; false when it does not parse.
bool findSync(std::string_view line, bool& found, double& percent) {
  found = false;
  for (std::string_view kind : {"resync", "recovery", "recover", "reshape", "check", "repair"}) {
    const size_t at = line.find(kind);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kind.size());
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '=')) continue;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    const bool counted = kind == "resync" || kind == "recovery" || kind == "recover";
    if (!rest.empty() && rest.front() >= 'A' && rest.front() <= 'Z') {
      // Waiting to start ("resync=PENDING", "resync=DELAYED") or run by another node of a
      // cluster ("resync=REMOTE").
      found = counted;
      percent = 0;
      return true;
    }
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t pct = rest.find('%');
    if (pct == std::string_view::npos) return false;
    double v = 0;
    std::string_view num = rest.substr(0, pct);
    auto [p, ec] =
        std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::fixed);
    if (num.empty() || ec != std::errc() || p != num.data() + num.size() || v < 0 || v > 100) {
      return false;
    }
    found = counted;
    percent = v;
    return true;
  }
  return true;
}

}  // namespace

Error parseMdstat(std::string_view text, std::vector<MdArray>& out) {
  out.clear();
  bool personalities = false, unused = false;
  bool counts_seen = false;  // the current array's "[n/m]" status was read
  MdArray* cur = nullptr;
  std::array<std::string_view, 64> f;
  Lines lines(text);
  std::string_view line;
  size_t line_no = 0;
  while (lines.Next(line)) {
    ++line_no;
    if (TrimSpace(line).empty()) continue;
    if (!personalities) {
      if (!line.starts_with("Personalities :")) return Error("no Personalities line");
      personalities = true;
      continue;
    }
    if (unused) return lineError(line_no, "after the unused devices line");
    if (line.starts_with("unused devices:")) {
      unused = true;
      cur = nullptr;
      continue;
    }
    if (IsBlank(line.front())) {
      // A continuation of the array above: its status, progress or bitmap.
      if (cur == nullptr) continue;
      bool bad = false;
      if (!counts_seen && findDiskCounts(line, cur->disks_total, cur->disks_active, bad)) {
        counts_seen = true;
      }
      if (bad) return lineError(line_no, "disk counts do not parse");
      bool found = false;
      double percent = 0;
      if (!findSync(line, found, percent)) return lineError(line_no, "progress does not parse");
      if (found) {
        cur->syncing = true;
        cur->sync_percent = percent;
      }
      continue;
    }
    const size_t colon = line.find(" : ");
    if (colon == std::string_view::npos) {
      cur = nullptr;  // a line of another kind ("read_ahead" of old kernels)
      continue;
    }
    const std::string_view name = TrimSpace(line.substr(0, colon));
    std::array<std::string_view, 1> one;
    if (name.empty() || SplitFields(name, one) != 1) return lineError(line_no, "array name");
    const size_t n = SplitFields(line.substr(colon + 3), f);
    if (n > f.size()) return lineError(line_no, "too many member disks");
    // Kernels before 2.6.20 wrote "active(auto-read-only)" as one word.
    const bool active = f[0] == "active" || f[0] == "active(auto-read-only)";
    if (n == 0 || (!active && f[0] != "inactive")) {
      return lineError(line_no, "array state is neither active nor inactive");
    }
    MdArray a;
    a.name = name;
    a.active = active;
    uint32_t listed = 0, in_service = 0;
    for (size_t i = 1; i < n; ++i) {
      if (f[i] == "(read-only)" || f[i] == "(auto-read-only)") continue;
      if (f[i].front() == '[') break;  // the status of an array without member disks
      Member m;
      if (!parseMember(f[i], m)) {
        if (a.active && listed == 0 && f[i].find('[') == std::string_view::npos) continue;
        return lineError(line_no, "member disk does not parse");
      }
      if (m.spare && !a.active) {
        ++listed;  // every disk of an assembled but stopped array shows as a spare
        continue;
      }
      if (m.spare) continue;
      ++listed;
      if (!m.faulty) ++in_service;
    }
    a.disks_total = listed;
    a.disks_active = a.active ? in_service : 0;
    out.push_back(a);
    cur = &out.back();
    counts_seen = false;
    // An active redundant array without member disks writes its status on this line.
    bool bad = false;
    if (findDiskCounts(line.substr(colon + 3), cur->disks_total, cur->disks_active, bad)) {
      counts_seen = true;
    }
    if (bad) return lineError(line_no, "disk counts do not parse");
  }
  if (!personalities) return Error("no Personalities line");
  if (!unused) return Error("no unused devices line");
  return Error();
}

}  // namespace qn::sys::stats
