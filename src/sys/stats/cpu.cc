/*
 * Builds the processor time and frequency collectors from the generic file collector, each with
 * its own parser and buffer size, and runs them on the calling thread.
 */
#include "sys/stats/cpu.h"

namespace qn::sys::stats {
namespace {

constexpr size_t kStatBufSize = 32 * 1024;
constexpr size_t kCpuinfoBufSize = 4 * 1024;

}  // namespace

std::unique_ptr<collect::Collector> NewCpusStatus(uint64_t host, const Roots& roots) {
  return NewFileCollector(
      host, roots.Proc("stat"), "proc-stat", kStatBufSize,
      [prev = CpuTotals()](std::string_view text, telemetry::Sample& s) mutable -> Error {
        // The lambda owns `prev`, so each collector compares a text with the last one it parsed
        // itself.
        Result<CpuTotals> r = parseCpuStatusLinux(text, prev, s);
        if (!r.ok()) {
          // After a failed parse the next text starts from empty totals, as the first one did.
          prev = CpuTotals();
          return r.error();
        }
        prev = *r;
        return Error();
      },
      FileShape::kOneRecord);
}

std::unique_ptr<collect::Collector> NewCpusFreq(uint64_t host, const Roots& roots) {
  return NewFileCollector(
      host, roots.Proc("cpuinfo"), "proc-freq", kCpuinfoBufSize,
      [](std::string_view text, telemetry::Sample& s) { return parseCpuFreqLinux(text, s); });
}

void GetCpusStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                   const Roots& roots) {
  RunMade(NewCpusStatus(host, roots), out, ticks, state);
}

void GetCpusFreq(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                 const Roots& roots) {
  RunMade(NewCpusFreq(host, roots), out, ticks, state);
}

}  // namespace qn::sys::stats
