/*
 * Turns one walk of /proc into one telemetry sample per tick. A pass lists the pids, reads or
 * reuses each process's figures into data_, drops programs that are gone, picks the programs to
 * track and then writes the per-program, total, state and family gauges. That order matters, since
 * ranking and output work on what the reads just stored. Descriptors kept open between passes save
 * work but draw on a shared budget, so shortages are watched throughout. ProcessTask wraps the
 * collector for the tick loop and withholds samples of incomplete passes.
 */
#include "sys/ps/collector.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>

#include "base/file.h"
#include "base/text.h"
#include "log/log.h"
#include "sys/paths.h"
#include "sys/ps/fds.h"

namespace qn::sys::ps {
namespace {

constexpr size_t kCommLen = 15;  // the kernel's command names are cut to this length
constexpr size_t kTopN = 10;

constinit telemetry::ComponentScrubber programNames("GetProcessStatus");

ts::Ts tickSecond(polytick::Time t) {
  return ts::Ts(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
}

// A /proc entry name that is a decimal number fitting in 32 bits.
bool parsePid(const char* name, uint32_t& pid) {
  std::string_view s(name);
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  // The whole name must be consumed: "12a" stops after two characters and is refused, and
  // "4294967296" is out of range for 32 bits.
  return ec == std::errc() && p == s.data() + s.size();
}

size_t keptFilesCap(size_t asked) {
  if (asked != 0) return asked;
  RaiseOpenFileLimit();  // the budget follows the limit
  return kMaxKeptProcessFiles;
}

bool shortOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

}  // namespace

// The position in the list matters: the constructor leaves the first entry out of the per-instance
// metrics and does not cut its name.
const std::vector<std::string>& AgentFamily() {
  static const std::vector<std::string> family = {
      "qn-agent-007",     "qn-aggregator",    "qn-os-metrics",    "qn-docdb-control",
      "qn-docdb-metrics", "qn-docdb-query",   "qn-dump",          "qn-es-metrics",
      "qn-es-query",      "qn-mongo-metrics", "qn-mongo-query",   "qn-mssql-metrics",
      "qn-mysql-metrics", "qn-mysql-query",   "qn-pgsql-metrics", "qn-pgsql-query",
      "qn-proc",          "qn-redis-metrics", "qn-redis-query",   "qn-vitess-metrics"};
  return family;
}

void addProcessMetrics(telemetry::Sample& s, std::string_view prefix, int64_t count, double user,
                       double sys, double virt, double res, double charsRead, double charsWritten,
                       double readSyscalls, double writeSyscalls, double bytesRead,
                       double bytesWritten, double cancelledWriteBytes, double fds, double vol,
                       double nonvol) {
  // Times come in as clock ticks and a tick is taken as 10 ms, so 3 ticks are sent as 30000
  // microseconds.
  const std::pair<std::string_view, double> values[] = {
      {".count", static_cast<double>(count)},
      {".user_us", user * 10000},
      {".sys_us", sys * 10000},
      {".bytes_virtual_mem", virt},
      {".bytes_resident_mem", res},
      {".chars_read", charsRead},
      {".chars_written", charsWritten},
      {".syscalls_read", readSyscalls},
      {".syscalls_write", writeSyscalls},
      {".bytes_read", bytesRead},
      {".bytes_written", bytesWritten},
      {".bytes_cancelled_write", cancelledWriteBytes},
      {".fd_count", fds},
      {".vol_ctxt", vol},
      {".nonvol_ctxt", nonvol},
  };
  fmt::memory_buffer name;  // on the stack for any sane program name
  for (const auto& [suffix, v] : values) {
    name.clear();
    name.append(prefix);
    name.append(suffix);
    // Programs whose names clean to the same part add up.
    s.Accumulate(std::string_view(name.data(), name.size()), v, telemetry::kTypeGauge);
  }
}

Result<std::string> FindCommandByPid(const sys::Roots& roots, uint32_t pid) {
  ReadBuffer buf(4096);
  ReadResult r = ReadPath(roots.Proc(fmt::format("{}/cmdline", pid)), buf);
  if (!r.ok()) return r.error;
  return std::string(r.text);
}

// Reads the digits right after the argument and stops at the first other byte, normally the NUL
// that ends it: "--host-id=42" gives 42, "--host-id=12x" gives 12, and "--host-id=-5" is an error
// because no digit follows. An explicit 0 looks the same as an absent argument.
Result<uint64_t> parseHostIdArg(std::string_view cmdline) {
  static constexpr std::string_view kArg = "--host-id=";
  if (cmdline.size() < 2) return uint64_t{0};
  size_t at = cmdline.find(kArg, 1);
  if (at == std::string_view::npos) return uint64_t{0};
  std::string_view rest = cmdline.substr(at + kArg.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return Error("expected integer");
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + digits, v);
  // The range holds at least one digit and nothing else, so overflow is the one way the conversion
  // can fail.
  if (ec != std::errc()) return Error("value out of range");
  return v;
}

void addPerInstanceAgentMetrics(telemetry::Sample& s, uint64_t defaultHost, std::string_view name,
                                PsData& data, const programData& program, const sys::Roots& roots) {
  const std::string scrubbed = telemetry::ScrubMetricNameComponent(name);
  data.ForEachProcess(program, [&](const processData& proc) {
    const uint32_t pid = proc.pid;
    Result<std::string> cmd = FindCommandByPid(roots, pid);
    // The process may have exited since its stat file was read; it is skipped and the others still
    // get their metrics.
    if (!cmd.ok()) {
      log::Debugf("error getting cmdLine for {}(pid={}): {}", name, pid, cmd.error().message());
      return;
    }
    Result<uint64_t> host = parseHostIdArg(*cmd);
    if (!host.ok()) {
      log::Debugf("error parsing --host-id argument for input {}: {}", Quote(*cmd),
                  host.error().message());
      return;
    }
    uint64_t id = *host != 0 ? *host : defaultHost;
    const processSums p = data.Usage(proc);
    // The zeros stand for figures not gathered per instance: the process count, the open
    // descriptors and both kinds of context switches. Processes with the same host id share these
    // names, so their values add up.
    addProcessMetrics(s, fmt::format("agents.{}.host_ids.{}", scrubbed, id), 0, p.userTime,
                      p.systemTime, p.virtualMem, p.residentMem, p.charsRead, p.charsWritten,
                      p.readSyscalls, p.writeSyscalls, p.bytesRead, p.bytesWritten,
                      p.cancelledBytesWritten, 0, 0, 0);
  });
}

// Members are initialized in the order they are declared, and o_ comes first. The later ones must
// read o_, since `opts` has been moved from by then.
processCollector::processCollector(ProcessStatusOptions opts)
    : o_(std::move(opts)),
      budget_(o_.budget != nullptr ? *o_.budget : sys::DescriptorBudget::Agent()),
      tracker_(o_.maxProcesses),
      files_(keptFilesCap(o_.maxKeptFiles), o_.roots.proc, ProbeFdCounting(), &budget_),
      statBuf_(4096),
      ioBuf_(512),
      schedBuf_(128),
      statmBuf_(128),
      ioAvailable_(ioStatsAvailable()),
      fileNr_(o_.roots.Proc("sys/fs/file-nr"), FileShape::kOneRecord),
      fileNrBuf_(128),
      fdAverage_(ewma::NewMovingAverage(20)) {
  // Programs are looked up by the name the kernel reports, so a long family name has to be cut the
  // same way: "qn-vitess-metrics" is found as "qn-vitess-metri". familyMap_ keeps the full name
  // beside it for the metric names.
  for (size_t i = 0; i < o_.family.size(); ++i) {
    std::string cut = o_.family[i].substr(0, kCommLen);
    if (i >= 1) familyMap_.emplace_back(cut, o_.family[i]);
    familyCut_.push_back(i >= 1 ? cut : o_.family[i]);
  }
}

Error processCollector::listProcs() {
  pids_.clear();
  const std::string& root = o_.roots.proc;
  if (procDir_ != nullptr) {
    ::rewinddir(procDir_.get());  // the next read lists the directory anew
  } else {
    DIR* d = ::opendir(root.c_str());
    // The listing matters more than any kept file: on a shortage files_ is told to let go of
    // descriptors, and the open is tried once more.
    if (d == nullptr && NoteDescriptorShortage(errno)) {
      files_.LetGo(errno);
      d = ::opendir(root.c_str());
    }
    if (d == nullptr) return Error(ErrnoText("open", root, errno));
    procDir_.reset(d);
  }
  DIR* d = procDir_.get();
  for (;;) {
    // readdir returns null both at the end and on failure; errno tells them apart only if it was
    // cleared before the call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0 && errno != ENOENT) {
        // Saved first, because closing the directory may overwrite errno.
        const int err = errno;
        procDir_.reset();  // opened again on the next pass
        return Error(ErrnoText("readdirent", root, err));
      }
      break;
    }
    uint32_t pid;
    // Some filesystems do not report entry types, so an unknown type is let through and the name
    // decides.
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    if (parsePid(e->d_name, pid)) pids_.push_back(pid);
  }
  return Error();
}

// Brings one process into data_ for this pass, by the cheapest way that is still right: reuse
// everything, reuse only the io counters, or read both files. A process that vanishes on the way,
// or whose stat file cannot be read or parsed, is left out of this pass without failing it.
void processCollector::readProcess(uint32_t pid, ts::Ts now) {
  // The scheduling figures come first: a process whose figures are the same as before its files
  // were last read has not run since, and only what another process can change is read again.
  SchedMark mark;
  bool markKept = false;
  // Without a kept descriptor the figures cannot be told to be the same process's: not read.
  if (marks_ && files_.WouldKeep(pid, PidFiles::kSchedstat)) {
    ReadResult mr = files_.Read(pid, PidFiles::kSchedstat, schedBuf_);
    if (mr.vanished()) return;
    if (mr.ok()) {
      mark = parseSchedstat(mr.text);
      // Only a descriptor kept since the last pass is sure to show the same process.
      markKept = mr.kept && mark.known();
    }
  }
  auto [prog, prev] = data_.FindProcess(pid);
  std::optional<StatmSizes> sizes;
  // Every condition guards against reusing stale figures. The process's schedstat describes its
  // main thread only, so with more threads an unchanged mark would not show that another one ran.
  if (!o_.readAll && markKept && prev != nullptr && prev->oneThread && prev->state != 0 &&
      prev->markIsStat && mark == prev->mark) {
    // Not run since: only the sizes can have moved (reclaim, a truncated shared file, the OOM
    // reaper). statm sums the same counters exactly; stat reads them as kept, so a change of
    // the sums means stat is read again. A kernel thread has no sizes to move.
    if (prev->kernelThread) {
      reuseStat(*prog, *prev, pid, now);
      return;
    }
    ReadResult sr = files_.Read(pid, PidFiles::kStatm, statmBuf_);
    if (sr.vanished()) return;
    if (sr.ok()) sizes = parseStatm(sr.text);
    // The resident size is compared with the last statm sum, not with stat's figure, because the
    // two files can differ for the same process. An idle process therefore needs three passes to
    // be reused: the first reads stat and the mark, the second finds the mark unchanged but has no
    // earlier statm and reads stat again, and the third finds mark and sums equal.
    if (sizes && prev->haveStatm &&
        static_cast<double>(sizes->vsize) == static_cast<double>(prev->vsize) &&
        sizes->rss == prev->statmRss) {
      reuseStat(*prog, *prev, pid, now);
      return;
    }
  }

  ReadResult r = files_.Read(pid, PidFiles::kStat, statBuf_);
  if (!r.ok()) {
    if (!r.vanished()) log::Debugln("warning:", r.error.message());
    return;
  }
  if (Error e = newProcStats(static_cast<int>(pid), r.text, stats_); !e.ok()) {
    log::Debugln("warning:", e.message());
    return;
  }
  const int64_t threads = stats_.NumThreads();
  ioStats io;
  bool haveIO = false;
  if (ioAvailable_) {
    // The record found above, if it is of the program the stat file names.
    const processData* last = prog != nullptr && prog->Name == stats_.CommView() ? prev : nullptr;
    // Reached with an unchanged mark when the sizes moved or had nothing to be compared with. The
    // process itself has not run, so its io counters still hold and one read is saved.
    if (!o_.readAll && last != nullptr && last->haveIO && markKept && last->markIsStat &&
        mark == last->mark && threads == 1 && last->oneThread) {
      io = last->io;
      haveIO = true;
    } else if (ReadResult ir = files_.Read(pid, PidFiles::kIO, ioBuf_); !ir.ok()) {
      if (!ir.vanished()) {
        log::Debugf("couldn't read IO stats for pid {}: {}", pid, ir.error.message());
      }
    } else if (Result<ioStats> parsed = parseIOstats(ir.text); !parsed.ok()) {
      log::Debugf("couldn't read IO stats for pid {}: {}", pid, parsed.error().message());
    } else {
      // When the io file cannot be read or parsed, haveIO stays false and the process is still
      // recorded, with a null io pointer.
      io = *parsed;
      haveIO = true;
    }
  }
  processData& p =
      data_.AddVal(stats_.CommView(), pid, static_cast<uint32_t>(stats_.Ppid()), stats_.Utime(),
                   stats_.Stime(), stats_.Vsize(), stats_.Rss(), haveIO ? &io : nullptr, now);
  // These fields are what the next pass sees through `prev`; one left unset here would let that
  // pass decide on older facts.
  p.haveIO = haveIO;
  const std::string_view state = stats_.StateView();
  p.StatMarkRead(mark);  // unknown: the context switches read the mark themselves
  p.oneThread = threads == 1;
  p.kernelThread = (stats_.Flags() & kKernelThreadFlag) != 0;
  // Anything but a single character is stored as 0, which keeps the next pass from reusing the
  // record.
  p.state = state.size() == 1 ? state.front() : 0;
  p.haveStatm = sizes.has_value();  // read before this stat
  if (sizes) p.statmRss = sizes->rss;
  countState(state);
}

// Records an idle process from its previous figures. It still goes through AddVal and countState,
// so that the program data and the state counts take it in like a process that was read.
void processCollector::reuseStat(programData& prog, processData& prev, uint32_t pid, ts::Ts now) {
  // Not run since the files were read: the times, the state and the io counters are those
  // read then, and the sizes did not move either.
  const ioStats io = prev.io;
  const bool haveIO = prev.haveIO;
  processData& p = data_.AddVal(prog.Name, pid, 0, prev.utime, prev.stime, prev.vsize, prev.rss,
                                haveIO ? &io : nullptr, now);
  // Its stat and io files are read again only once it runs: their descriptors are not kept, so
  // that the descriptors of the many processes that sleep go to their schedstat and statm.
  files_.Close(pid, PidFiles::kStat);
  files_.Close(pid, PidFiles::kIO);
  // The caller has checked that the state is not 0, so this is a real one-character state name.
  const char state[1] = {p.state};
  countState(std::string_view(state, 1));
}

void processCollector::countState(std::string_view state) {
  // The map compares string_views directly, so a string is built only when a state is seen for the
  // first time.
  auto st = states_.find(state);
  if (st == states_.end()) st = states_.emplace(std::string(state), 0).first;
  ++st->second;
}

Error processCollector::Pass(ts::Ts now, telemetry::Sample& s) {
  budget_.Refresh();
  if (const size_t excess = budget_.Excess(); excess > 0 && files_.OpenCount() > 0) {
    // Taken before shedding, so that the warning gives the number actually closed, which may
    // differ from the excess.
    const size_t held = files_.OpenCount();
    files_.Shed(excess);
    log::Warnf("process files: {} kept files closed to stay within the descriptor budget of {}",
               held - files_.OpenCount(), budget_.Capacity());
  }
  // Must come before anything is added to the sample, so that a failed listing leaves it empty.
  RETURN_IF_ERROR(listProcs());
  marks_ = files_.Live() && schedMarksWork();
  // Entries are zeroed rather than erased, which saves building the same names again on each pass;
  // states left at 0 are not sent.
  for (auto& [state, n] : states_) n = 0;
  const uint64_t shortages = files_.ShortageFailures();
  for (uint32_t pid : pids_) readProcess(pid, now);
  // Compared right after the process reads, so that only shortages that cost a process its stat,
  // io or scheduling figures count as missed. Later shortages, as in descriptor counting, spoil
  // this pass but not the next.
  const bool missed = files_.ShortageFailures() != shortages;

  // The tracker hands out pointers to program records, so purged programs must leave it before the
  // tracked programs are walked below.
  for (const std::string& name : data_.Purge()) tracker_.RemoveTrackedProgram(name);

  if (!o_.disableSystemMetrics) {
    static constexpr double (programData::*kMeasures[])() const = {
        &programData::UserTicks,
        &programData::SystemTicks,
        &programData::VirtualMem,
        &programData::ResidentMem,
    };
    for (auto measure : kMeasures) {
      for (const PsData::Ranked& r :
           data_.GetTopBy(kTopN, [measure](const programData& p) { return (p.*measure)(); })) {
        // The list runs from the highest value down, so the first zero ends it and idle programs
        // do not take up tracking places.
        if (r.value == 0) break;
        tracker_.AddTrackedProgram(r.program);
      }
    }
    if (o_.enableCtxtRanking) {
      // Unlike the measures above, this one may have to read process files, which is why it is
      // handed files_ and has its own option.
      auto switches = [this, now](programData& p) {
        auto [vol, nonvol] = data_.ContextSwitches(p, files_, now);
        return vol + nonvol;
      };
      for (const PsData::Ranked& r : data_.GetTopBy(kTopN, switches)) {
        if (r.value == 0) break;
        tracker_.AddTrackedProgram(r.program);
      }
    }
  }
  // The family is tracked even when the system metrics are disabled, and whatever its ranking.
  for (const std::string& name : familyCut_) {
    if (programData* p = data_.GetProgram(name)) tracker_.AddTrackedProgram(p);
  }

  // The host's open files, without the ones this collector keeps open for its own reads.
  int fileNrErrno = 0;
  uint64_t open = getTotalFileDescriptorCount(fileNr_, fileNrBuf_, &fileNrErrno);
  // The subtraction is capped because the values are unsigned: with 3 files open and 5 kept, the
  // result is 0 and not a huge number.
  if (files_.Live()) open -= std::min<uint64_t>(open, files_.OpenCount());
  const double t = static_cast<double>(open);
  double governing = t;
  if (o_.countFds == CountFdPolicy::kAuto) {
    // A count of 0 would pull the average down without saying anything about the load, so it is
    // left out. The average smooths out spikes: one count of 21000 does not stop descriptor
    // counting while the average is still below 20000. Until the average reaches 1, the current
    // count decides.
    if (t >= 1) fdAverage_->Add(t);
    double avg = fdAverage_->Value();
    governing = avg < 1 ? t : avg;
  }
  const bool countFds = o_.countFds == CountFdPolicy::kTrue ||
                        (o_.countFds == CountFdPolicy::kAuto && governing < kFdCountCutoff);

  // These add up over the tracked programs only, so the context switches under "os.totals.ps" do
  // not cover the whole host, unlike the other totals.
  double volTotal = 0, nonvolTotal = 0;
  fmt::memory_buffer prefix;
  for (const auto& [name, p] : tracker_.GetTrackedPrograms()) {
    double fds = countFds ? data_.FileDescriptorCount(*p, files_) : 0;
    auto [vol, nonvol] = data_.ContextSwitches(*p, files_, now);
    volTotal += vol;
    nonvolTotal += nonvol;
    prefix.clear();
    prefix.append(std::string_view("os.ps."));
    prefix.append(programNames(p->Name));
    addProcessMetrics(s, std::string_view(prefix.data(), prefix.size()),
                      static_cast<int64_t>(p->Count()), p->UserTicks(), p->SystemTicks(),
                      p->VirtualMem(), p->ResidentMem(), p->CharsRead(), p->CharsWritten(),
                      p->ReadSyscalls(), p->WriteSyscalls(), p->BytesRead(), p->BytesWritten(),
                      p->CancelledWriteBytes(), fds, vol, nonvol);
  }

  // The descriptor total is the host-wide count, not the sum of the per-program counts, and is
  // therefore sent even when those are turned off.
  auto [total, totalPIDs] = data_.GetCatchall();
  addProcessMetrics(s, "os.totals.ps", totalPIDs, total.userTime, total.systemTime,
                    total.virtualMem, total.residentMem, total.charsRead, total.charsWritten,
                    total.readSyscalls, total.writeSyscalls, total.bytesRead, total.bytesWritten,
                    total.cancelledBytesWritten, t, volTotal, nonvolTotal);

  for (const auto& [state, n] : states_) {
    if (n > 0) {
      prefix.clear();
      fmt::format_to(std::back_inserter(prefix), "os.ps.states.{}.cnt", state);
      s.Put(std::string_view(prefix.data(), prefix.size()), static_cast<double>(n),
            telemetry::kTypeGauge);
    }
  }
  s.Put("agents.qn_os_metrics.processes.tracked.count",
        static_cast<double>(tracker_.GetNumTracked()), telemetry::kTypeGauge);

  for (const auto& [cut, full] : familyMap_) {
    // Looked up by the cut name but reported under the full one; a family program that is not
    // running adds nothing.
    if (const programData* p = data_.GetProgram(cut)) {
      addPerInstanceAgentMetrics(s, o_.host, full, data_, *p, o_.roots);
    }
  }
  files_.EndPass();  // every file of this pass was read: close those of processes now gone
  // Must use missedProcesses_ as the previous pass left it, before the next line replaces it. If
  // pass 5 misses a process, pass 5 is incomplete through its own shortage and pass 6 through this
  // flag; pass 7 can be sent again if neither it nor pass 6 runs short.
  complete_ = files_.ShortageFailures() == shortages && !shortOfDescriptors(fileNrErrno) &&
              !missedProcesses_;
  missedProcesses_ = missed;
  return Error();
}

namespace {

class ProcessTask final : public collect::Collector {
 public:
  // host_ is declared before c_ and so is read from `opts` before the options are moved away.
  explicit ProcessTask(ProcessStatusOptions opts)
      : host_(opts.host),
        c_(std::move(opts)),
        listLog_(explogger::New("proc/readdir:")),
        shortLog_(explogger::New("proc/read:")),
        pool_(telemetry::SamplePool::New()) {}

  // Returns false only when the output queue is closed. A failed or incomplete pass gives its
  // sample back to the pool, reports an error state and returns true, so the next tick tries
  // again.
  bool Pass(polytick::Time tick, SampleQueue& out, checkin::State& state) override {
    telemetry::Sample s = pool_->Take(host_, tickSecond(tick));
    Error err = c_.Pass(s.Timestamp, s);
    // Called on success as well, with an empty error, so that the logger also sees when a failure
    // has ended.
    if (!listLog_->VerifyNoError(tick, err)) {
      pool_->Give(std::move(s));
      state.Error("");
      return true;
    }
    if (!shortLog_->VerifyNoError(
            tick, c_.Complete() ? Error()
                                : Error("out of file descriptors: files of this pass could not be "
                                        "opened, and its figures are not sent"))) {
      pool_->Give(std::move(s));
      state.Error("");
      return true;
    }
    if (!out.Put(std::move(s))) return false;  // the queue was closed: the agent is stopping
    state.Ok();
    return true;
  }

 private:
  const uint64_t host_;
  processCollector c_;
  std::unique_ptr<explogger::ExpLogger> listLog_;
  std::unique_ptr<explogger::ExpLogger> shortLog_;
  // Each tick reuses the entries of the one before: the same programs give the same names.
  const std::shared_ptr<telemetry::SamplePool> pool_;
};

}  // namespace

std::unique_ptr<collect::Collector> NewProcessStatus(ProcessStatusOptions opts) {
  return std::make_unique<ProcessTask>(std::move(opts));
}

void GetProcessStatus(SampleQueue& out, ProcessStatusOptions opts, TickQueue& ticks,
                      checkin::State& state) {
  // Lives on this stack frame, so the kept descriptors and rates last exactly as long as the loop
  // runs.
  ProcessTask c(std::move(opts));
  collect::RunCollector(c, out, ticks, state);
}

}  // namespace qn::sys::ps
