// Memory collector: levels of /proc/meminfo and paging counters of /proc/vmstat under "os.mem."
// (GetMemStatus), and the one-minute load average of /proc/loadavg (GetLoadavg).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "checkin/checkin.h"
#include "sys/stats/collector.h"

namespace qn::sys::stats {

// Parses /proc/meminfo followed by /proc/vmstat (read as one stream) into "os.mem." values and
// the computed "bytes_used", "percent_available", "percent_used" and "bytes_swap_used".
// "alloc_stall_calls" sums the "allocstall_<zone>" lines of current kernels (or takes
// "allocstall"), "kswapd_steal" takes "pgsteal_kswapd" (or the older "kswapd_steal").
// Errors: "Unexpected number of elements in line from /proc/meminfo or /proc/vmstat: <n>",
// "No samples to return after parsing /proc/meminfo & /proc/vmstat".
Result<telemetry::PointMap> parseMemStatusLinux(std::string_view meminfo, std::string_view vmstat);
// The same into `out`, reusing its spare entries.
Error parseMemStatusLinux(std::string_view meminfo, std::string_view vmstat,
                          telemetry::Sample& out);

// Parses /proc/loadavg into "os.cpu.loadavg". Errors: "unusable number of elements in line from
// /proc/loadavg: <n>", "could not parse first element of /proc/loadavg: <parse error>".
Result<telemetry::PointMap> parseLoadavgLinux(std::string_view text);
Error parseLoadavgLinux(std::string_view text, telemetry::Sample& out);

// The memory collector: one sample per tick (on the queue the event detectors read); CondOk on
// the state, ok exactly when a sample was sent. The Get* forms run one on the calling thread.
std::unique_ptr<collect::Collector> NewMemStatus(uint64_t host, const Roots& roots);
void GetMemStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                  const Roots& roots);

// The load collector: Ok after a sample was sent, Error (empty message) otherwise.
std::unique_ptr<collect::Collector> NewLoadavg(uint64_t host, const Roots& roots);
void GetLoadavg(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                const Roots& roots);

}  // namespace qn::sys::stats
