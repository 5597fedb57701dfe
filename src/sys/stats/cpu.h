// CPU collectors: processor time, interrupts, context switches and run-queue counts from
// /proc/stat (GetCpusStatus), and the summed clock frequency from /proc/cpuinfo (GetCpusFreq).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "checkin/checkin.h"
#include "sys/stats/collector.h"

namespace qn::sys::stats {

// Busy and idle processor time (microseconds) of one reading of /proc/stat.
struct CpuTotals {
  double busy = 0;
  double idle = 0;
};

struct CpuStatus {
  telemetry::PointMap points;
  CpuTotals totals;  // the previous totals of the next reading
};

// Parses /proc/stat. `prev` are the totals of the previous reading (zero at first, which gives
// the utilisation since boot). Errors: "Unexpected number of elements in line from /proc/stat:
// <n>" and "No samples to return after parsing /proc/stat".
Result<CpuStatus> parseCpuStatusLinux(std::string_view text, CpuTotals prev);
// The same into `out`, reusing its spare entries; returns the totals.
Result<CpuTotals> parseCpuStatusLinux(std::string_view text, CpuTotals prev,
                                      telemetry::Sample& out);

// Parses /proc/cpuinfo into "os.cpu.freq_mhz", the sum of every processor's "cpu MHz" (0 when
// there is none). Error: "Error parsing /proc/cpuinfo - cpu MHz line: <parse error>".
Result<telemetry::PointMap> parseCpuFreqLinux(std::string_view text);
Error parseCpuFreqLinux(std::string_view text, telemetry::Sample& out);

// The collectors: one sample per tick; Ok on the state after a sample was sent, Error (empty
// message) otherwise. Files are read below `roots`. The Get* forms run one on the calling thread
// until `ticks` is closed.
std::unique_ptr<collect::Collector> NewCpusStatus(uint64_t host, const Roots& roots);
std::unique_ptr<collect::Collector> NewCpusFreq(uint64_t host, const Roots& roots);
void GetCpusStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                   const Roots& roots);
void GetCpusFreq(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                 const Roots& roots);

}  // namespace qn::sys::stats
