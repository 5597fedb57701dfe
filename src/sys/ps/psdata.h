// Program tracking: PsData holds every program of the current pass and one flat record per live
// process (kept counters, no rates: those of the few processes whose rates are not 0 are kept
// per pass apart), sums each process into its program and into a catch-all record as it is
// added, forgets what is gone and ranks programs;
// processStatusTracker is the bounded, least-recently-refreshed set of programs that are
// reported. Both belong to the process collector alone and are not locked.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "sys/ps/pidindex.h"
#include "sys/ps/procstats.h"

namespace qn::sys::ps {

using ProgramMap = std::unordered_map<std::string, std::unique_ptr<programData>,
                                      telemetry::NameHash, std::equal_to<>>;

class PsData {
 public:
  // Records one process seen in this pass; `io` is absent when I/O counters are not read (its
  // io rates are then those of its last read). Returns the process's record, valid until the
  // next AddVal or Purge.
  processData& AddVal(std::string_view name, uint32_t pid, uint32_t ppid, uint64_t utime,
                      uint64_t stime, uint64_t vsize, uint64_t rss, const ioStats* io, ts::Ts now);
  // Deletes the processes not seen since the previous Purge and the programs left without
  // processes; returns the names of those programs.
  std::vector<std::string> Purge();
  // At most n programs, best first, by `less` (true when a's value <= b's).
  template <typename Less>
  std::vector<programData*> GetTop(size_t n, Less less);
  // The same ranking as GetTop with the comparator "value(a) <= value(b)", with each program's
  // value computed once rather than on every comparison; the values come with the programs.
  struct Ranked {
    programData* program;
    double value;
  };
  template <typename Value>
  std::vector<Ranked> GetTopBy(size_t n, Value value);
  programData* GetProgram(std::string_view name);
  // The record of a process as left by earlier passes, or none.
  processData* FindProcess(std::string_view name, uint32_t pid);
  // The same by pid alone, with its program.
  std::pair<programData*, processData*> FindProcess(uint32_t pid);
  // The rates of a process in the pass that last added it, with its sizes.
  processSums Usage(const processData& p) const;
  // The catch-all of every process added since the previous call, and the live process count;
  // the catch-all starts over.
  std::pair<processSums, int64_t> GetCatchall();

  // Calls f(processData&) for each process of a program, in the order of the records, as of the
  // last purge.
  template <typename F>
  void ForEachProcess(const programData& prog, F f) {
    for (uint32_t i = prog.first; i != processData::kNone; i = procs_[i].next) f(procs_[i]);
  }
  // The sum of the open descriptors of a program's processes, read now.
  double FileDescriptorCount(const programData& prog, PidFiles& files);
  // A program's summed voluntary and involuntary switch rates, read once per timestamp (a
  // later call at the same time, or at an earlier one, gives the same). A process's failed read
  // leaves its counters untouched and gives rates 0.
  std::pair<double, double> ContextSwitches(programData& prog, PidFiles& files, ts::Ts now);

  const ProgramMap& Programs() const { return programs; }

 private:
  programData& program(std::string_view name);

  ProgramMap programs;
  // Every live process, in the order first seen; `index_` finds them by pid.
  std::vector<processData> procs_;
  PidIndex index_;
  // The rates of the processes whose rates are not all 0, in two tables: the one being filled
  // (bank_) and the one of the pass before, which a process whose io cannot be read this pass
  // takes its io rates from.
  std::vector<processSums> rates_[2];
  bool bank_ = false;
  uint64_t pass_ = 1;  // advanced by each purge
  processSums total;
};

template <typename Less>
std::vector<programData*> PsData::GetTop(size_t n, Less less) {
  std::vector<programData*> top;
  if (n == 0) return top;
  top.reserve(n + 1);
  for (auto& [name, prog] : programs) {
    // The first position whose entry is not greater than this program.
    size_t lo = 0, hi = top.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (less(*top[mid], *prog)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (lo < n) {
      top.insert(top.begin() + static_cast<std::ptrdiff_t>(lo), prog.get());
      if (top.size() > n) top.pop_back();
    }
  }
  return top;
}

template <typename Value>
std::vector<PsData::Ranked> PsData::GetTopBy(size_t n, Value value) {
  std::vector<Ranked> top;
  if (n == 0) return top;
  top.reserve(n + 1);
  for (auto& [name, prog] : programs) {
    const double v = value(*prog);
    size_t lo = 0, hi = top.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (top[mid].value <= v) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (lo < n) {
      top.insert(top.begin() + static_cast<std::ptrdiff_t>(lo), Ranked{prog.get(), v});
      if (top.size() > n) top.pop_back();
    }
  }
  return top;
}

class processStatusTracker {
 public:
  explicit processStatusTracker(int64_t maxProcesses) : maxProcesses(maxProcesses) {}

  void AddTrackedProgram(programData* program);
  // Forgets a program by name; the program's record may already be freed.
  void RemoveTrackedProgram(std::string_view name);
  const std::unordered_map<std::string_view, programData*>& GetTrackedPrograms() const {
    return tracked;
  }
  size_t GetNumTracked() const { return tracked.size(); }

 private:
  std::list<std::string> processByUsage;  // front: least recently added or refreshed
  // Keys view the names held by processByUsage.
  std::unordered_map<std::string_view, programData*> tracked;
  int64_t maxProcesses;
};

// The accepted range of `max-processes`: at least 1. Error text names the option.
Error ValidateMaxProcesses(int64_t maxProcesses);

}  // namespace qn::sys::ps
