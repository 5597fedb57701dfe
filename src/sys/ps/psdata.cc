/*
 * Turns successive counter readings of processes into rates, summed per program and overall, and
 * keeps a bounded set of reported programs. A pass is a run of AddVal calls closed by one Purge,
 * which drops unseen records, rebuilds the pid index and relinks each program's process list.
 * Counts and lists therefore describe the last Purge, while sums grow with each AddVal. Records
 * refer to rates and to each other by position, since the vectors holding them move as they grow.
 */
#include "sys/ps/psdata.h"

#include "base/text.h"
#include "log/log.h"
#include "sys/ps/fds.h"

namespace qn::sys::ps {
namespace {

// Leaves out the two memory sizes: AddVal never sets them in a per-process row, and Usage takes
// them from the record.
bool allZero(const processSums& r) {
  return r.userTime == 0 && r.systemTime == 0 && r.charsRead == 0 && r.charsWritten == 0 &&
         r.readSyscalls == 0 && r.writeSyscalls == 0 && r.bytesRead == 0 && r.bytesWritten == 0 &&
         r.cancelledBytesWritten == 0;
}

void addIO(processSums& to, const processSums& r) {
  to.charsRead += r.charsRead;
  to.charsWritten += r.charsWritten;
  to.readSyscalls += r.readSyscalls;
  to.writeSyscalls += r.writeSyscalls;
  to.bytesRead += r.bytesRead;
  to.bytesWritten += r.bytesWritten;
  to.cancelledBytesWritten += r.cancelledBytesWritten;
}

}  // namespace

programData& PsData::program(std::string_view name) {
  auto it = programs.find(name);
  if (it == programs.end()) {
    log::Debugf("New program: {}", Quote(name));
    // Held by pointer so that its address survives a rehash of the map; the records in procs_ and
    // the tracker keep that address.
    auto prog = std::make_unique<programData>();
    prog->Name = std::string(name);
    it = programs.emplace(prog->Name, std::move(prog)).first;
  }
  return *it->second;
}

processData& PsData::AddVal(std::string_view name, uint32_t pid, uint32_t ppid, uint64_t utime,
                            uint64_t stime, uint64_t vsize, uint64_t rss, const ioStats* io,
                            ts::Ts now) {
  programData& prog = program(name);
  auto pidAt = [this](uint32_t pos) { return procs_[pos].pid; };
  uint32_t pos = index_.Find(pid, pidAt);
  if (pos == PidIndex::kNone) {
    // The record must exist before the index gets its position, because pidAt reads procs_. Growth
    // here can move the records, which ends earlier references to them.
    pos = static_cast<uint32_t>(procs_.size());
    procs_.emplace_back();
    index_.Add(pid, pos, procs_.size(), pidAt);
  }
  processData& p = procs_[pos];
  if (p.program != &prog) {
    // A new process, or the pid now runs another program: a new process of that program, whose
    // counters start over.
    log::Debugf("New process: {} {} [{}]", Quote(name), pid, ppid);
    p = processData{};
    p.pid = pid;
    p.program = &prog;
  }
  // The first process of a program in a pass clears its sums. Purge only advances pass_, so the
  // sums of the finished pass stay readable until then.
  if (prog.sumsPass != pass_) {
    prog.sums = processSums{};
    prog.sumsPass = pass_;
  }
  // The rates this process had when last added (the io rates it keeps when io is not read).
  processSums before;
  // Copied, because the push_back below may reallocate this same bank if a pid is added twice in
  // one pass. The position is still good after a Purge: a survivor was added in the pass just
  // ended, whose bank Purge keeps.
  if (p.rates != processData::kNone) before = rates_[p.ratesBank][p.rates];

  processSums r;
  // Rates come before the stored counters are overwritten. With utime going from 100 to 160
  // between times 1000 and 1002, the rate is 60 / 2 = 30.
  r.userTime = counterRate(p.utime, p.timesAt, utime, now);
  r.systemTime = counterRate(p.stime, p.timesAt, stime, now);
  p.utime = utime;
  p.stime = stime;
  p.timesAt = now;
  p.vsize = vsize;
  p.rss = rss;
  p.seen = true;
  const double virt = static_cast<double>(vsize), res = static_cast<double>(rss);
  total.userTime += r.userTime;
  total.systemTime += r.systemTime;
  total.virtualMem += virt;
  total.residentMem += res;
  prog.sums.userTime += r.userTime;
  prog.sums.systemTime += r.systemTime;
  prog.sums.virtualMem += virt;
  prog.sums.residentMem += res;
  if (io != nullptr) {
    // A reference into the record, so p.io may be replaced only after the last rate is taken.
    const ioStats& last = p.io;
    r.charsRead = counterRate(last.Rchar, p.ioAt, io->Rchar, now);
    r.charsWritten = counterRate(last.Wchar, p.ioAt, io->Wchar, now);
    r.readSyscalls = counterRate(last.Syscr, p.ioAt, io->Syscr, now);
    r.writeSyscalls = counterRate(last.Syscw, p.ioAt, io->Syscw, now);
    r.bytesRead = counterRate(last.ReadBytes, p.ioAt, io->ReadBytes, now);
    r.bytesWritten = counterRate(last.WriteBytes, p.ioAt, io->WriteBytes, now);
    r.cancelledBytesWritten =
        counterRate(last.CancelledWriteBytes, p.ioAt, io->CancelledWriteBytes, now);
    p.io = *io;
    p.ioAt = now;
    addIO(total, r);
  } else {
    // Writing the old rates into this pass's row carries them over however many passes go without
    // io. p.io and p.ioAt stay as they were, so the next reading is measured over the whole gap.
    // These kept rates enter the program's sums but not the catch-all.
    r.charsRead = before.charsRead;
    r.charsWritten = before.charsWritten;
    r.readSyscalls = before.readSyscalls;
    r.writeSyscalls = before.writeSyscalls;
    r.bytesRead = before.bytesRead;
    r.bytesWritten = before.bytesWritten;
    r.cancelledBytesWritten = before.cancelledBytesWritten;
  }
  addIO(prog.sums, r);
  if (allZero(r)) {
    p.rates = processData::kNone;
  } else {
    std::vector<processSums>& bank = rates_[bank_];
    p.rates = static_cast<uint32_t>(bank.size());
    p.ratesBank = bank_;
    bank.push_back(r);
  }
  return p;
}

// Gives null also when the pid is known but belongs to a program of another name.
processData* PsData::FindProcess(std::string_view name, uint32_t pid) {
  auto [prog, p] = FindProcess(pid);
  return prog != nullptr && prog->Name == name ? p : nullptr;
}

std::pair<programData*, processData*> PsData::FindProcess(uint32_t pid) {
  const uint32_t pos = index_.Find(pid, [this](uint32_t i) { return procs_[i].pid; });
  if (pos == PidIndex::kNone) return {nullptr, nullptr};
  return {procs_[pos].program, &procs_[pos]};
}

processSums PsData::Usage(const processData& p) const {
  processSums u;
  if (p.rates != processData::kNone) u = rates_[p.ratesBank][p.rates];
  u.virtualMem = static_cast<double>(p.vsize);
  u.residentMem = static_cast<double>(p.rss);
  return u;
}

std::vector<std::string> PsData::Purge() {
  size_t kept = 0;
  for (size_t i = 0; i < procs_.size(); ++i) {
    processData& p = procs_[i];
    // The log line needs the program's name, so this loop has to run before programs are erased
    // below.
    if (!p.seen) {
      log::Debugf("Process exited: {}, {}\n", p.program->Name, p.pid);
      continue;
    }
    p.seen = false;
    // Survivors slide down in order: if record 1 of 0, 1, 2 is gone, record 2 moves to 1 and kept
    // ends at 2. The seen flag is cleared first so the moved copy has it cleared too.
    if (kept != i) procs_[kept] = p;
    ++kept;
  }
  procs_.resize(kept);
  index_.Rebuild(kept, [this](uint32_t pos) { return procs_[pos].pid; });

  for (auto& [name, prog] : programs) {
    prog->count = 0;
    prog->first = processData::kNone;
  }
  // Each record is pushed at the head of its program's list, so walking backwards yields ascending
  // lists. For records 0 and 2 of one program, 2 goes in first, then 0 with next = 2.
  for (size_t i = kept; i-- > 0;) {
    processData& p = procs_[i];
    p.next = p.program->first;
    p.program->first = static_cast<uint32_t>(i);
    ++p.program->count;
  }
  std::vector<std::string> gone;
  for (auto it = programs.begin(); it != programs.end();) {
    programData& prog = *it->second;
    // A count of 0 means no surviving record points to this program, so freeing it leaves none
    // dangling in procs_. The name is copied out before the erase.
    if (prog.count == 0) {
      log::Debugf("Program is no longer running: {}\n", prog.Name);
      gone.push_back(prog.Name);
      it = programs.erase(it);
    } else {
      ++it;
    }
  }
  ++pass_;
  // The rates of this pass stay readable until the next purge; those of the pass before go.
  bank_ = !bank_;
  rates_[bank_].clear();
  return gone;
}

double PsData::FileDescriptorCount(const programData& prog, PidFiles& files) {
  double n = 0;
  ForEachProcess(prog, [&](processData& p) {
    if (!p.kernelThread) n += files.DescriptorCount(p.pid);  // a kernel thread has none
  });
  return n;
}

std::pair<double, double> PsData::ContextSwitches(programData& prog, PidFiles& files, ts::Ts now) {
  if (!(prog.ctxtAt < now)) return {prog.voluntaryCtxt, prog.nonvoluntaryCtxt};
  prog.ctxtAt = now;
  double vol = 0, nonvol = 0;
  ForEachProcess(prog, [&](processData& d) {
    // Read before the counters, so that a switch after the counters were read changes it.
    const SchedMark mark = d.markIsStat ? d.mark : readSchedMark(files, d.pid);
    std::optional<ContextSwitchCounts> c;
    // Counters are reused only if they were read under a known mark that still holds. When
    // markIsStat is set, the mark is the record's own and ctxtAtMark decides. Reused counts still
    // move ctxtAt forward, so a later change is measured from this call.
    if (mark.known() && d.ctxtAtMark && mark == d.mark) {
      c = ContextSwitchCounts{d.voluntaryCtxt, d.nonvoluntaryCtxt};  // not run since
    } else {
      c = readContextSwitches(files, d.pid);
    }
    if (!c) {
      // The counters stay those of the last good reading, so that the next good read measures
      // against them rather than against zero.
      d.ctxtAtMark = false;
      return;
    }
    if (!d.markIsStat) d.mark = mark;
    d.ctxtAtMark = mark.known();
    vol += counterRate(d.voluntaryCtxt, d.ctxtAt, c->voluntary, now);
    nonvol += counterRate(d.nonvoluntaryCtxt, d.ctxtAt, c->nonvoluntary, now);
    d.voluntaryCtxt = c->voluntary;
    d.nonvoluntaryCtxt = c->nonvoluntary;
    d.ctxtAt = now;
  });
  prog.voluntaryCtxt = vol;
  prog.nonvoluntaryCtxt = nonvol;
  return {vol, nonvol};
}

programData* PsData::GetProgram(std::string_view name) {
  auto it = programs.find(name);
  return it == programs.end() ? nullptr : it->second.get();
}

// Called before Purge, the count still includes processes that have exited but were not yet
// dropped.
std::pair<processSums, int64_t> PsData::GetCatchall() {
  return {std::exchange(total, processSums{}), static_cast<int64_t>(procs_.size())};
}

void processStatusTracker::AddTrackedProgram(programData* program) {
  auto it = tracked.find(program->Name);
  if (it != tracked.end()) {
    programData* p = it->second;
    // splice relinks the node without copying it, so UsageListNode and the map key viewing its
    // text remain valid.
    processByUsage.splice(processByUsage.end(), processByUsage, p->UsageListNode);
    return;
  }
  // With room for 3, adding A, B, C, then A again, then D pushes out B. The map entry goes before
  // its list node because the key views the node's text.
  while (!processByUsage.empty() && static_cast<int64_t>(tracked.size()) >= maxProcesses) {
    auto oldest = tracked.find(processByUsage.front());
    if (oldest != tracked.end()) {
      oldest->second->tracked = false;
      tracked.erase(oldest);
    }
    processByUsage.pop_front();
  }
  processByUsage.push_back(program->Name);
  program->UsageListNode = std::prev(processByUsage.end());
  program->tracked = true;
  // The key views the list's copy of the name, not program->Name, so lookups still work once the
  // program is freed.
  tracked.emplace(std::string_view(processByUsage.back()), program);
}

void processStatusTracker::RemoveTrackedProgram(std::string_view name) {
  auto it = tracked.find(name);
  if (it == tracked.end()) return;
  // The program itself is usually gone already (it is removed after a purge freed it), so only
  // the tracker's own list is used: its node is the one whose text the key views.
  const char* text = it->first.data();
  tracked.erase(it);
  for (auto node = processByUsage.begin(); node != processByUsage.end(); ++node) {
    // Compares addresses, not characters; the pointer was taken before the map entry was erased.
    if (node->data() == text) {
      processByUsage.erase(node);
      break;
    }
  }
}

Error ValidateMaxProcesses(int64_t maxProcesses) {
  // A limit of 0 would not mean none: AddTrackedProgram empties the list and then still adds its
  // program.
  if (maxProcesses < 1) {
    return Error(
        fmt::format("Illegal value for --max-processes: {} (must be at least 1)", maxProcesses));
  }
  return Error();
}

}  // namespace qn::sys::ps
