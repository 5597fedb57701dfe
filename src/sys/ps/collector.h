// The process collector: once a tick it walks /proc, reads every process's stat and io files,
// keeps per-program rates, tracks the busiest programs and the agent family, and sends one
// sample of per-program ("os.ps.<program>."), total ("os.totals.ps."), per-state and
// per-instance family metrics.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "checkin/checkin.h"
#include "collect/collector.h"
#include "core/ewma/ewma.h"
#include "core/polytick/polytick.h"
#include "core/task/queue.h"
#include "core/telemetry/telemetry.h"
#include "sys/explogger/explogger.h"
#include "sys/fdbudget.h"
#include "sys/kfile.h"
#include "sys/paths.h"
#include "sys/ps/pidfiles.h"
#include "sys/ps/procstats.h"
#include "sys/ps/psdata.h"

namespace qn::sys::ps {

using SampleQueue = task::Queue<telemetry::Sample>;
using TickQueue = polytick::TickQueue;

// The count-file-descriptors policies.
enum class CountFdPolicy { kAuto = 0, kTrue = 1, kFalse = 2 };

// The agents of the family, in the order the collector tracks them; all but the first also get
// per-instance metrics.
const std::vector<std::string>& AgentFamily();

// Hosts with this many open files or more stop per-program descriptor counting under "auto".
inline constexpr double kFdCountCutoff = 20000;

struct ProcessStatusOptions {
  uint64_t host = 0;
  sys::Roots roots;                 // where /proc is read
  std::vector<std::string> family;  // AgentFamily() in the agent
  int64_t maxProcesses = 100;
  CountFdPolicy countFds = CountFdPolicy::kAuto;
  bool enableCtxtRanking = false;
  bool disableSystemMetrics = false;
  // Descriptors of per-process files kept open between passes; 0 lets the descriptor budget
  // alone decide (after raising the soft limit to the hard one), at most kMaxKeptProcessFiles.
  size_t maxKeptFiles = 0;
  // The budget the kept files draw from, with the other readers that keep files; none: the
  // agent's.
  sys::DescriptorBudget* budget = nullptr;
  // Reads the stat and io files of every process on every pass, even of processes that have not
  // run since they were last read (for checks of the passes that do not).
  bool readAll = false;
};

// Adds the fifteen gauges of one program (or of the totals) under `prefix`.
void addProcessMetrics(telemetry::Sample& s, std::string_view prefix, int64_t count, double user,
                       double sys, double virt, double res, double charsRead, double charsWritten,
                       double readSyscalls, double writeSyscalls, double bytesRead,
                       double bytesWritten, double cancelledWriteBytes, double fds, double vol,
                       double nonvol);

// The command line of a process with its NUL-separated arguments kept.
Result<std::string> FindCommandByPid(const sys::Roots& roots, uint32_t pid);

// The host id of "--host-id=<n>" found anywhere in `cmdline` after its first byte: 0 when absent;
// an error ("expected integer", "value out of range") when what follows is not a 64-bit number.
Result<uint64_t> parseHostIdArg(std::string_view cmdline);

// Per-process metrics ("agents.<name>.host_ids.<id>.") of every process of one family program.
void addPerInstanceAgentMetrics(telemetry::Sample& s, uint64_t defaultHost, std::string_view name,
                                PsData& data, const programData& program, const sys::Roots& roots);

// One collector's state; Pass reads /proc once and fills a sample. Used by GetProcessStatus and
// by tests that drive passes without a ticker.
class processCollector {
 public:
  explicit processCollector(ProcessStatusOptions opts);
  // Lists /proc and fills `s` (host and timestamp set by the caller). Returns the listing error;
  // nothing is added then.
  Error Pass(ts::Ts now, telemetry::Sample& s);
  // Whether the last pass read all it needed, so that its sample may be sent: not when a file
  // could not be opened for want of a descriptor (the processes it was for are missing from the
  // counts and totals, or their figures are zeros), nor in the pass after one that missed
  // processes (they start over then, with rates of 0).
  bool Complete() const { return complete_; }

  PsData& Data() { return data_; }
  const processStatusTracker& Tracker() const { return tracker_; }
  size_t KeptFiles() const { return files_.OpenCount(); }
  // Reads of per-process files since the start (each one read system call).
  uint64_t FileReads() const { return files_.Reads(); }

 private:
  Error listProcs();
  void readProcess(uint32_t pid, ts::Ts now);
  void reuseStat(programData& prog, processData& prev, uint32_t pid, ts::Ts now);
  void countState(std::string_view state);

  ProcessStatusOptions o_;
  sys::DescriptorBudget& budget_;
  std::vector<std::pair<std::string, std::string>> familyMap_;  // cut name, full name
  std::vector<std::string> familyCut_;
  PsData data_;
  processStatusTracker tracker_;
  PidFiles files_;
  ReadBuffer statBuf_;
  ReadBuffer ioBuf_;
  ReadBuffer schedBuf_;
  ReadBuffer statmBuf_;
  bool marks_ = false;  // scheduling figures tell which processes ran (a live procfs)
  ProcStats stats_;
  bool ioAvailable_;
  std::vector<uint32_t> pids_;
  // The /proc listing, kept open and rewound for each pass.
  std::unique_ptr<DIR, int (*)(DIR*)> procDir_{nullptr, ::closedir};
  KernelFile fileNr_;  // the host's open files
  ReadBuffer fileNrBuf_;
  std::map<std::string, int64_t, std::less<>> states_;
  std::unique_ptr<ewma::MovingAverage> fdAverage_;
  bool complete_ = true;
  bool missedProcesses_ = false;  // the last pass left processes out for want of a descriptor
};

// The task: one pass per tick until `ticks` is closed; Ok on `state` after each sample, Error
// (empty message) when /proc cannot be listed or a pass is not complete (nothing is sent then).
std::unique_ptr<collect::Collector> NewProcessStatus(ProcessStatusOptions opts);
void GetProcessStatus(SampleQueue& out, ProcessStatusOptions opts, TickQueue& ticks,
                      checkin::State& state);

}  // namespace qn::sys::ps
