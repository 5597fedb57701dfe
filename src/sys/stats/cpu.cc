#include "sys/stats/cpu.h"

namespace qn::sys::stats {
namespace {

constexpr size_t kStatBufSize = 32 * 1024;
constexpr size_t kCpuinfoBufSize = 4 * 1024;

}  // namespace

void GetCpusStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                   const Roots& roots) {
  CpuTotals prev;
  RunProcCollector(
      out, host, ticks, state, roots.Proc("stat"), "proc-stat", kStatBufSize,
      [&](std::string_view text, telemetry::Sample& s) -> Error {
        Result<CpuTotals> r = parseCpuStatusLinux(text, prev, s);
        if (!r.ok()) {
          prev = CpuTotals();
          return r.error();
        }
        prev = *r;
        return Error();
      },
      FileShape::kOneRecord);
}

void GetCpusFreq(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                 const Roots& roots) {
  RunProcCollector(
      out, host, ticks, state, roots.Proc("cpuinfo"), "proc-freq", kCpuinfoBufSize,
      [](std::string_view text, telemetry::Sample& s) { return parseCpuFreqLinux(text, s); });
}

}  // namespace qn::sys::stats
