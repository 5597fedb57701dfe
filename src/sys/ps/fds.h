// Per-process readers beyond stat and io: open descriptors (counted straight from the kernel's
// directory records with getdents64, or by a portable listing where that does not work), the
// host-wide number of open files, and the context-switch counters of /proc/<pid>/status.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"
#include "core/ts/ts.h"
#include "sys/kfile.h"
#include "sys/ps/procstats.h"

namespace qn::sys::ps {

class PsData;

// The entries of the open directory `fd` other than "." and "..", or 0 on any failure. Uses one
// static buffer: one caller at a time.
int32_t getDentCount(int fd);

// Whether getDentCount works here (probed once on the agent's own process).
bool getDentCountWorks();

// The entries of an open fdinfo directory: getDentCount where it works, else the portable
// listing; 0 on failure. The directory is closed.
uint32_t countDirectoryEntries(UniqueFd dir);

// The open descriptors of a process (entries of /proc/<pid>/fdinfo), 0 when unreadable.
uint32_t getFileDescriptorCount(const sys::Roots& roots, uint32_t pid);
// The same with the portable listing, whatever the probe decided.
uint32_t listFileDescriptorCount(const sys::Roots& roots, uint32_t pid);

// Allocated minus free file handles from the text of /proc/sys/fs/file-nr (64-bit fields; the
// maximum is not needed), or nullopt when the first two numbers cannot be read.
std::optional<uint64_t> parseFileNr(std::string_view text);
// The host's open files from /proc/sys/fs/file-nr, 0 when unreadable.
uint64_t getTotalFileDescriptorCount(const sys::Roots& roots);
// The same through a file-nr the caller keeps open, read into `buf`; `openErrno`, when given,
// receives the errno of a failed open (0 otherwise).
uint64_t getTotalFileDescriptorCount(KernelFile& fileNr, ReadBuffer& buf, int* openErrno = nullptr);

struct ContextSwitchCounts {
  uint64_t voluntary = 0;
  uint64_t nonvoluntary = 0;
};
// The "voluntary_ctxt_switches:" and "nonvoluntary_ctxt_switches:" counters of a status text,
// or nullopt when either is missing or not a number. Lines may be of any length.
std::optional<ContextSwitchCounts> parseContextSwitches(std::string_view text);
// Reads /proc/<pid>/status; nullopt when it cannot be read or parsed.
std::optional<ContextSwitchCounts> readContextSwitches(const sys::Roots& roots, uint32_t pid);
// The same through the collector's kept files.
std::optional<ContextSwitchCounts> readContextSwitches(PidFiles& files, uint32_t pid);
// Whether this kernel keeps scheduler statistics (probed once on the agent itself).
bool schedMarksWork();
// The schedstat figures of a process through the collector's kept files; unknown when they
// cannot be read or the kernel keeps none.
SchedMark readSchedMark(PidFiles& files, uint32_t pid);

// The counters of a process, or (0, 0).
std::pair<uint64_t, uint64_t> getContextSwitches(const sys::Roots& roots, uint32_t pid);

// Ranks programs by the sum of their two context-switch rates at `now`.
struct CompContextSwitches {
  ts::Ts now;
  PidFiles* files;
  PsData* data;
  bool operator()(programData& a, programData& b) const;
};

}  // namespace qn::sys::ps
