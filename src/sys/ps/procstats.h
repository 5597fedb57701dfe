// Process records: the parsed /proc/<pid>/stat line (ProcStats, whose fields are views into the
// read buffer converted on first use), the /proc/<pid>/io counters (ioStats), the state kept per
// process between passes (processData), the per-program grouping (programData) with its sums,
// the rate of a counter between two readings, and the comparators that rank programs.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/ts/ts.h"
#include "sys/paths.h"
#include "sys/ps/pidfiles.h"

namespace qn::sys::ps {

inline constexpr size_t kStatFields = 44;
// PF_KTHREAD in the flags field of /proc/<pid>/stat.
inline constexpr uint64_t kKernelThreadFlag = 0x00200000;

struct procStatField {
  std::string_view text;  // a view into the line that was read, not a copy
  bool parsed = false;    // the value was converted and cached
};

// One parsed line of /proc/<pid>/stat. Its texts point into the buffer that was read: the record
// is valid until that buffer is read into again. Accessors convert a field once and cache it; a
// missing or malformed field reads as 0.
class ProcStats {
 public:
  int Pid() const { return pid_; }
  std::string Comm() const { return std::string(comm_); }
  std::string State() const { return std::string(state_); }
  // The same texts without a copy, valid as long as the record.
  std::string_view CommView() const { return comm_; }
  std::string_view StateView() const { return state_; }

  int64_t Ppid() { return s(4); }
  int64_t Pgrp() { return s(5); }
  int64_t Session() { return s(6); }
  int64_t TtyNr() { return s(7); }
  int64_t Tpgid() { return s(8); }
  uint64_t Flags() { return u(9); }
  uint64_t Minflt() { return u(10); }
  uint64_t Cminflt() { return u(11); }
  uint64_t Majflt() { return u(12); }
  uint64_t Cmajflt() { return u(13); }
  uint64_t Utime() { return u(14); }
  uint64_t Stime() { return u(15); }
  int64_t Cutime() { return s(16); }
  int64_t Cstime() { return s(17); }
  int64_t Priority() { return s(18); }
  int64_t Nice() { return s(19); }
  int64_t NumThreads() { return s(20); }
  uint64_t Itrealvalue() { return u(21); }
  uint64_t Starttime() { return u(22); }
  uint64_t Vsize() { return u(23); }
  // Resident set size in bytes (pages times the page size).
  uint64_t Rss();
  uint64_t Rsslim() { return u(25); }
  uint64_t StartCode() { return u(26); }
  uint64_t EndCode() { return u(27); }
  uint64_t StartStack() { return u(28); }
  uint64_t Kstkesp() { return u(29); }
  uint64_t Kstkeip() { return u(30); }
  uint64_t Signal() { return u(31); }
  uint64_t Blocked() { return u(32); }
  uint64_t Sigignore() { return u(33); }
  uint64_t Sigcatch() { return u(34); }
  uint64_t Wchan() { return u(35); }
  uint64_t Nswap() { return u(36); }
  uint64_t Cnswap() { return u(37); }
  int64_t ExitSignal() { return s(38); }
  int64_t Processor() { return s(39); }
  uint64_t RtPriority() { return u(40); }
  uint64_t Policy() { return u(41); }
  uint64_t DelayacctBlkioTicks() { return u(42); }
  uint64_t GuestTime() { return u(43); }
  int64_t CGuestTime() { return s(44); }

  // The raw text of field `n` (1-based), empty when the line has none.
  std::string_view FieldText(int n) const { return fields_[n - 1].text; }

 private:
  friend Error newProcStats(int pid, std::string_view line, ProcStats& out);
  uint64_t u(int n);
  int64_t s(int n);

  std::array<procStatField, kStatFields> fields_;
  std::array<uint64_t, kStatFields> values_{};  // cached conversions; signed fields stored as such
  int pid_ = 0;
  std::string_view comm_;
  std::string_view state_;
};

// Builds `out` from a stat line; the command name is the text between the first "(" after the
// pid and the last ")". Errors: "Bad format: command not found", "Bad format: command not
// properly ended", "Bad format: unexpected end of line".
Error newProcStats(int pid, std::string_view line, ProcStats& out);

// Fills `fields` with the whitespace-separated tokens of `text`, in order; slots without a token
// get empty text. Returns the number of tokens stored.
size_t loadFields(procStatField* fields, size_t count, std::string_view text);

// Reads /proc/<pid>/stat by path into `buf` and parses it. A read failure keeps its errno.
struct StatReadResult {
  Error error;
  int errnum = 0;
  bool vanished() const { return ReadResult{{}, Error(), errnum}.vanished(); }
};
StatReadResult ReadProcStats(const sys::Roots& roots, int pid, ReadBuffer& buf, ProcStats& out);

struct ioStats {
  uint64_t Rchar = 0;
  uint64_t Wchar = 0;
  uint64_t Syscr = 0;
  uint64_t Syscw = 0;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  uint64_t CancelledWriteBytes = 0;

  friend bool operator==(const ioStats&, const ioStats&) = default;
};

// Parses the "key: value" lines of /proc/<pid>/io. A value that is not a number fails with the
// conversion error; no counter at all fails with "failed to parse any IO counters".
Result<ioStats> parseIOstats(std::string_view text);

// Reads /proc/<pid>/io by path into `buf` and parses it.
Result<ioStats> ReadIOStats(const sys::Roots& roots, int pid, ReadBuffer& buf);

// Whether /proc/<own pid>/io can be read here; probed once.
bool ioStatsAvailable();

// The scheduling figures of a process's main thread in /proc/<pid>/schedstat: time run, time
// waited and the number of times it was put on a processor. The context-switch counters of
// /proc/<pid>/status belong to that same thread, and every switch away either follows a new
// arrival on a processor or ends a run whose time is then added, so unchanged figures mean
// unchanged counters. Kernels without scheduler statistics write zeros, which say nothing.
struct SchedMark {
  uint64_t runNs = 0, waitNs = 0, slices = 0;
  bool known() const { return slices != 0; }
  friend bool operator==(const SchedMark&, const SchedMark&) = default;
};
// The three numbers of a schedstat text; an unknown mark when they cannot be read.
SchedMark parseSchedstat(std::string_view text);

// The program size and resident set of /proc/<pid>/statm in bytes (its first two numbers are
// pages), or nullopt when they cannot be read. They are the same kernel counters as the virtual
// size and resident set of the stat file, which another process can change (reclaim, swapping, a
// truncated shared file, the OOM reaper) while this one sleeps.
struct StatmSizes {
  uint64_t vsize = 0, rss = 0;
};
std::optional<StatmSizes> parseStatm(std::string_view text);

// The per-second rates and sizes of one process, or their sums over a program or over every
// process.
struct processSums {
  double userTime = 0, systemTime = 0, virtualMem = 0, residentMem = 0;
  double charsRead = 0, charsWritten = 0, readSyscalls = 0, writeSyscalls = 0, bytesRead = 0,
         bytesWritten = 0, cancelledBytesWritten = 0;
};

// The per-second rate of a counter that read `prev` at `prevAt` and reads `x` at `t`: 0 without
// an earlier reading (`prevAt` 0), when time did not advance and when the counter went back (a
// reset). The arithmetic is that of timeseries::Deriver on the counters as doubles, so the rates
// are the same to the bit.
inline double counterRate(uint64_t prev, ts::Ts prevAt, uint64_t x, ts::Ts t) {
  const double now = static_cast<double>(x), before = static_cast<double>(prev);
  if (prevAt.value() == 0 || !(prevAt < t) || !(now >= before)) return 0;
  return (now - before) / static_cast<double>(t.value() - prevAt.value());
}

struct programData;

// What is kept for one live process between passes: the counters as last read, with one
// timestamp per group of counters read together. Rates are not kept here (PsData keeps those
// of the processes whose rates are not all 0).
struct processData {
  static constexpr uint32_t kNone = UINT32_MAX;

  uint32_t pid = 0;
  // The next process of its program in PsData's records (kNone: the last); set by the purge.
  uint32_t next = kNone;
  programData* program = nullptr;
  // The times and sizes of the stat file read last (or reused), read at `timesAt`.
  uint64_t utime = 0, stime = 0, vsize = 0, rss = 0;
  // The resident set of statm, read just before the stat file when the process had not run.
  uint64_t statmRss = 0;
  // The io counters read last, at `ioAt`.
  ioStats io;
  // The context-switch counters of the status file read last, at `ctxtAt`.
  uint64_t voluntaryCtxt = 0, nonvoluntaryCtxt = 0;
  // The scheduling figures of /proc/<pid>/schedstat last kept: those read just before the stat
  // file (markIsStat), and/or just before the status file (ctxtAtMark). One mark serves both,
  // as a process that has not run shows the same figures to both reads.
  SchedMark mark;
  ts::Ts timesAt, ioAt, ctxtAt;  // 0: never read
  uint32_t rates = kNone;        // its entry in PsData's rates of the pass, kNone: all 0
  char state = 0;                // 0: not kept (a state of more than one letter)
  bool ratesBank = false;        // which of PsData's two rate tables `rates` indexes
  bool seen = false;             // added since the last purge
  bool haveIO = false;           // the io file was read with the stat file last read
  bool haveStatm = false;        // statmRss was read with the stat file last read
  bool oneThread = false;        // the stat file last read counted one thread
  // The stat file last read flagged a kernel thread: it has no memory of its own (its sizes
  // read 0) and no descriptor table (its descriptors count 0), whatever it does.
  bool kernelThread = false;
  // `mark` was read just before the stat file was last read, with the state and thread count
  // read then; the times and the io counters are those above. A process of one thread whose
  // figures are still `mark` has not run since, and neither its times, its io counters, its
  // state, its name nor its thread count have changed. In a pass, the stat file is read (or
  // found unchanged) before the context switches, which then need not read the mark again.
  bool markIsStat = false;
  // The context-switch counters were read just after `mark`: while the scheduling figures stay
  // `mark`, the counters have not moved.
  bool ctxtAtMark = false;

  // Keeps `m`, read just before the stat file; an unknown mark leaves what the context switches
  // compare with.
  void StatMarkRead(const SchedMark& m) {
    if (!m.known()) {
      markIsStat = false;
      return;
    }
    ctxtAtMark = ctxtAtMark && m == mark;
    mark = m;
    markIsStat = true;
  }
};

// All live processes that share one command name, with the sums of their rates and sizes in the
// last pass that added any of them.
struct programData {
  std::string Name;
  // Its node in the tracker's usage list; meaningful only while tracked.
  std::list<std::string>::iterator UsageListNode;
  bool tracked = false;

  size_t count = 0;                     // its live processes, as of the last purge
  uint32_t first = processData::kNone;  // its first process in PsData's records
  processSums sums;                     // summed in the order the processes were added
  uint64_t sumsPass = 0;                // the PsData pass the sums belong to
  ts::Ts ctxtAt;                        // when the switch rates below were read
  double voluntaryCtxt = 0, nonvoluntaryCtxt = 0;

  size_t Count() const { return count; }
  double UserTicks() const { return sums.userTime; }
  double SystemTicks() const { return sums.systemTime; }
  double VirtualMem() const { return sums.virtualMem; }
  double ResidentMem() const { return sums.residentMem; }
  double CharsRead() const { return sums.charsRead; }
  double CharsWritten() const { return sums.charsWritten; }
  double ReadSyscalls() const { return sums.readSyscalls; }
  double WriteSyscalls() const { return sums.writeSyscalls; }
  double BytesRead() const { return sums.bytesRead; }
  double BytesWritten() const { return sums.bytesWritten; }
  double CancelledWriteBytes() const { return sums.cancelledBytesWritten; }
};

// Ranking comparators: true when a's value is less than or equal to b's.
using Comparator = bool (*)(programData& a, programData& b);
bool CompUticks(programData& a, programData& b);
bool CompSticks(programData& a, programData& b);
bool CompVirtualMem(programData& a, programData& b);
bool CompResidentMem(programData& a, programData& b);

}  // namespace qn::sys::ps
