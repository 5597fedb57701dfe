#include "sys/stats/cpu.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include "base/text.h"

namespace qn::sys::stats {
namespace {

constexpr std::array<std::string_view, 10> kCpuNames = {
    "os.cpu.user_us",    "os.cpu.nice_us",      "os.cpu.sys_us",     "os.cpu.idle_us",
    "os.cpu.io_wait_us", "os.cpu.irq_us",       "os.cpu.softirq_us", "os.cpu.steal_us",
    "os.cpu.guest_us",   "os.cpu.guest_nice_us"};
constexpr size_t kIdleIndex = 3;
// /proc/stat counts in clock ticks of 10 ms.
constexpr double kTicksToMicros = 10000;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits a line on runs of white space into at most fields.size() fields; returns the number
// of fields in the line (which may exceed what was stored).
size_t Fields(std::string_view line, std::span<std::string_view> fields) {
  size_t n = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (n < fields.size()) fields[n] = line.substr(start, i - start);
    ++n;
  }
  return n;
}

double Number(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

}  // namespace

Result<CpuStatus> parseCpuStatusLinux(std::string_view text, CpuTotals prev) {
  CpuStatus out;
  telemetry::PointMap& m = out.points;
  bool found = false;
  double total = 0, busy = 0, idle = 0;
  size_t cores = 0;
  Error err;
  // One field per value of the "cpu" line, plus its name.
  std::array<std::string_view, 1 + kCpuNames.size()> f;
  ForEachLine(text, [&](std::string_view line) {
    if (!err.ok()) return;
    size_t n = Fields(line, f);
    if (n == 0) return;
    if (n == 1) {
      err = Error(fmt::format("Unexpected number of elements in line from /proc/stat: {}", n));
      return;
    }
    std::string_view key = f[0];
    auto put = [&](std::string_view name, double v, uint8_t type) {
      m.insert_or_assign(std::string(name), telemetry::Specimen{std::string(name), v, type});
      found = true;
    };
    if (key == "cpu") {
      size_t values = std::min(n, f.size()) - 1;
      for (size_t i = 0; i < values; ++i) {
        double v = Number(f[1 + i]) * kTicksToMicros;
        put(kCpuNames[i], v, telemetry::kTypeCounter);
        total += v;
        if (i == kIdleIndex) {
          idle = v;
        } else {
          busy += v;
        }
      }
    } else if (key == "ctxt" || key == "processes" || key == "intr") {
      put(fmt::format("os.cpu.{}", key), Number(f[1]), telemetry::kTypeCounter);
    } else if (key == "procs_running" || key == "procs_blocked") {
      put(fmt::format("os.cpu.{}", key), Number(f[1]), telemetry::kTypeGauge);
    } else if (key.starts_with("cpu") && IsDigits(key.substr(3))) {
      ++cores;
    }
  });
  if (!err.ok()) return err;
  if (!found) return Error("No samples to return after parsing /proc/stat");

  auto put = [&](std::string name, double v, uint8_t type) {
    m.insert_or_assign(name, telemetry::Specimen{name, v, type});
  };
  put("os.cpu.total_us", busy, telemetry::kTypeCounter);
  // No processor time passed since the previous reading: there is no utilisation to report.
  const double elapsed = total - (prev.idle + prev.busy);
  if (elapsed > 0) {
    put("os.cpu.util_pml", std::floor(1000 * (busy - prev.busy) / elapsed), telemetry::kTypeGauge);
  }
  put("os.cpu.cores.count", static_cast<double>(cores), telemetry::kTypeGauge);
  out.totals = CpuTotals{busy, idle};
  return out;
}

Result<telemetry::PointMap> parseCpuFreqLinux(std::string_view text) {
  double sum = 0;
  Error err;
  ForEachLine(text, [&](std::string_view line) {
    if (!err.ok() || !line.starts_with("cpu MHz")) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
      return;
    }
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (IsBlank(v.front()) || v.front() == '\n')) v.remove_prefix(1);
    while (!v.empty() && (IsBlank(v.back()) || v.back() == '\n')) v.remove_suffix(1);
    Result<double> d = ParseFloat(v);
    if (!d.ok()) {
      err = Error("Error parsing /proc/cpuinfo - cpu MHz line: " + d.error().message());
      return;
    }
    sum += *d;
  });
  if (!err.ok()) return err;
  telemetry::PointMap m;
  m.emplace("os.cpu.freq_mhz", telemetry::Specimen{"os.cpu.freq_mhz", sum, telemetry::kTypeGauge});
  return m;
}

}  // namespace qn::sys::stats
