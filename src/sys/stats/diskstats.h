// Disk I/O collector: the per-device counters of /proc/diskstats under "os.disk.<device>." and
// host-wide totals over the physical devices (the entries of /sys/block without slaves).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "checkin/checkin.h"
#include "sys/stats/collector.h"

namespace qn::sys::stats {

// Parses /proc/diskstats: lines of 14 or more fields (only the first 11 counters are used, so
// the 18- and 20-field lines of newer kernels parse alike) and the 7-field lines of older
// kernels' partitions. Devices named in `physical` add to the totals. Errors: "Unexpected number
// of elements in line from /proc/diskstats: <n>", "No samples to return after parsing
// /proc/diskstats".
Result<telemetry::PointMap> parseDisksStatusLinux(std::string_view text,
                                                  const std::vector<std::string>& physical);
// The same into `out`, reusing its spare entries.
Error parseDisksStatusLinux(std::string_view text, const std::vector<std::string>& physical,
                            telemetry::Sample& out);

// The entries of <sys>/block whose "slaves" directory is empty: disks not built from other
// devices. An entry that vanishes while the list is made (a loop or device-mapper device being
// removed) is left out. `*missing` is set when <sys>/block itself does not exist.
Result<std::vector<std::string>> getBlockDevicesWithoutSlaves(const Roots& roots,
                                                              bool* missing = nullptr);

// Whether the directory has no entry; an error (with the errno in `*err_no` when given) when it
// cannot be opened or read.
Result<bool> isEmpty(const std::string& dir, int* err_no = nullptr);

// The collector: one sample per tick (on the queue the event detectors read). None (it has said
// why) when /proc/diskstats is missing, unreadable or empty at start. The physical-device list
// is refreshed every 600 s; on hosts without /sys/block it stays empty.
std::unique_ptr<collect::Collector> NewDisksStatus(uint64_t host, const Roots& roots);
void GetDisksStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                    const Roots& roots);

}  // namespace qn::sys::stats
