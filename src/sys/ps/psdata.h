// Program tracking: PsData holds every program of the current pass with its processes' rates,
// forgets what is gone, sums every process into a catch-all record and ranks programs;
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
#include "sys/ps/procstats.h"

namespace qn::sys::ps {

using ProgramMap = std::unordered_map<std::string, std::unique_ptr<programData>,
                                      telemetry::NameHash, std::equal_to<>>;

class PsData {
 public:
  // Records one process seen in this pass; `io` is absent when I/O counters are not read.
  // Returns the process's record.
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
  // The catch-all of every process added since the previous call, and the live process count;
  // the catch-all starts over.
  std::pair<processData, int64_t> GetCatchall();

  const ProgramMap& Programs() const { return programs; }

 private:
  uint64_t noPurgeWatermark = 0;
  ProgramMap programs;
  std::unordered_map<uint32_t, programData*> byPid;  // the program each live pid was last seen in
  processData total;
  int64_t totalPIDs = 0;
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
