/*
 * Turns the text of /proc/stat and /proc/cpuinfo into metric points. Both parsers come in two
 * forms: the one that fills a caller's sample does the work, and the other wraps it and moves the
 * points out. Nothing is remembered here between readings: the /proc/stat parser hands back busy
 * and idle totals, which the caller passes in at the next reading so that utilisation covers the
 * time between the two. When that parser fails, the caller's sample may already hold some points.
 */
#include "sys/stats/cpu.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "base/text.h"
#include "sys/fields.h"

namespace qn::sys::stats {
namespace {

// In the column order of the "cpu" line: column i is stored under name i, so the order must not
// change.
constexpr std::array<std::string_view, 10> kCpuNames = {
    "os.cpu.user_us",    "os.cpu.nice_us",      "os.cpu.sys_us",     "os.cpu.idle_us",
    "os.cpu.io_wait_us", "os.cpu.irq_us",       "os.cpu.softirq_us", "os.cpu.steal_us",
    "os.cpu.guest_us",   "os.cpu.guest_nice_us"};
// Position of idle in kCpuNames; the other columns add to busy, I/O wait included.
constexpr size_t kIdleIndex = 3;
// /proc/stat counts in clock ticks of 10 ms.
constexpr double kTicksToMicros = 10000;

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<CpuStatus> parseCpuStatusLinux(std::string_view text, CpuTotals prev) {
  telemetry::Sample s;
  Result<CpuTotals> totals = parseCpuStatusLinux(text, prev, s);
  if (!totals.ok()) return totals.error();
  return CpuStatus{std::move(s.Points), *totals};
}

Result<CpuTotals> parseCpuStatusLinux(std::string_view text, CpuTotals prev, telemetry::Sample& m) {
  bool found = false;
  double total = 0, busy = 0, idle = 0;
  size_t cores = 0;
  // One field per value of the "cpu" line, plus its name.
  std::array<std::string_view, 1 + kCpuNames.size()> f;
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    size_t n = SplitFields(line, f);
    if (n == 0) continue;
    if (n == 1) {
      return Error(fmt::format("Unexpected number of elements in line from /proc/stat: {}", n));
    }
    std::string_view key = f[0];
    auto put = [&](std::string_view name, double v, uint8_t type) {
      m.Put(name, v, type);
      found = true;
    };
    fmt::memory_buffer name;
    // The returned view points into `name` and holds only until the next call.
    auto named = [&](std::string_view key) {
      name.clear();
      fmt::format_to(std::back_inserter(name), "os.cpu.{}", key);
      return std::string_view(name.data(), name.size());
    };
    if (key == "cpu") {
      // Columns the kernel leaves out give no point and those beyond ten are ignored: "cpu 10 20
      // 30 40" has n = 5, so four values are read.
      size_t values = std::min(n, f.size()) - 1;
      for (size_t i = 0; i < values; ++i) {
        double v = NumberOrZero(f[1 + i]) * kTicksToMicros;
        put(kCpuNames[i], v, telemetry::kTypeCounter);
        total += v;
        if (i == kIdleIndex) {
          idle = v;
        } else {
          busy += v;
        }
      }
    } else if (key == "ctxt" || key == "processes" || key == "intr") {
      put(named(key), NumberOrZero(f[1]), telemetry::kTypeCounter);
    } else if (key == "procs_running" || key == "procs_blocked") {
      put(named(key), NumberOrZero(f[1]), telemetry::kTypeGauge);
    } else if (key.starts_with("cpu") && IsDigits(key.substr(3))) {
      ++cores;
    }
  }
  if (!found) return Error("No samples to return after parsing /proc/stat");

  auto put = [&](std::string_view name, double v, uint8_t type) { m.Put(name, v, type); };
  put("os.cpu.total_us", busy, telemetry::kTypeCounter);
  // No processor time passed since the previous reading: there is no utilisation to report.
  const double elapsed = total - (prev.idle + prev.busy);
  if (elapsed > 0) {
    // Per mille, rounded down: 100 more busy ticks out of 400 elapsed give 250.
    put("os.cpu.util_pml", std::floor(1000 * (busy - prev.busy) / elapsed), telemetry::kTypeGauge);
  }
  put("os.cpu.cores.count", static_cast<double>(cores), telemetry::kTypeGauge);
  return CpuTotals{busy, idle};
}

Result<telemetry::PointMap> parseCpuFreqLinux(std::string_view text) {
  telemetry::Sample s;
  if (Error e = parseCpuFreqLinux(text, s); !e.ok()) return e;
  return std::move(s.Points);
}

Error parseCpuFreqLinux(std::string_view text, telemetry::Sample& out) {
  double sum = 0;
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    if (!line.starts_with("cpu MHz")) continue;
    size_t colon = line.find(':');
    // A line without a colon, or with a second one, is skipped and is no error.
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
      continue;
    }
    Result<double> d = ParseFloat(TrimSpace(line.substr(colon + 1)));
    // The sum is put after the loop, so one bad value leaves `out` untouched.
    if (!d.ok()) {
      return Error("Error parsing /proc/cpuinfo - cpu MHz line: " + d.error().message());
    }
    sum += *d;
  }
  out.Put("os.cpu.freq_mhz", sum, telemetry::kTypeGauge);
  return Error();
}

}  // namespace qn::sys::stats
