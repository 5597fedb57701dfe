#include "sys/stats/cpu.h"

namespace qn::sys::stats {
namespace {

constexpr size_t kStatBufSize = 32 * 1024;
constexpr size_t kCpuinfoBufSize = 4 * 1024;

}  // namespace

void GetCpusStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                   const Roots& roots) {
  CpuTotals prev;
  RunProcCollector(out, host, ticks, state, roots.Proc("stat"), "proc-stat", kStatBufSize,
                   [&](std::string_view text) -> Result<telemetry::PointMap> {
                     Result<CpuStatus> r = parseCpuStatusLinux(text, prev);
                     if (!r.ok()) {
                       prev = CpuTotals();
                       return r.error();
                     }
                     prev = r->totals;
                     return std::move(r->points);
                   });
}

void GetCpusFreq(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                 const Roots& roots) {
  RunProcCollector(out, host, ticks, state, roots.Proc("cpuinfo"), "proc-freq", kCpuinfoBufSize,
                   [](std::string_view text) { return parseCpuFreqLinux(text); });
}

}  // namespace qn::sys::stats
