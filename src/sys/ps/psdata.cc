#include "sys/ps/psdata.h"

#include "base/text.h"
#include "log/log.h"

namespace qn::sys::ps {
namespace {

double rate(timeseries::Deriver& d, uint64_t v, ts::Ts now) {
  return d.Add(static_cast<double>(v), now);
}

}  // namespace

processData& PsData::AddVal(std::string_view name, uint32_t pid, uint32_t ppid, uint64_t utime,
                            uint64_t stime, uint64_t vsize, uint64_t rss, const ioStats* io,
                            ts::Ts now) {
  auto it = programs.find(name);
  if (it == programs.end()) {
    log::Debugf("New program: {}", Quote(name));
    auto prog = std::make_unique<programData>();
    prog->Name = std::string(name);
    it = programs.emplace(prog->Name, std::move(prog)).first;
  }
  programData& prog = *it->second;
  auto [pit, inserted] = prog.Pids.try_emplace(pid);
  if (inserted) {
    log::Debugf("New process: {} {} [{}]", Quote(name), pid, ppid);
    ++totalPIDs;
    byPid[pid] = &prog;
  }
  processData& p = pit->second;
  p.userTime = rate(p.userTimeDer, utime, now);
  p.systemTime = rate(p.systemTimeDer, stime, now);
  p.virtualMem = static_cast<double>(vsize);
  p.residentMem = static_cast<double>(rss);
  p.watermark = noPurgeWatermark;
  total.userTime += p.userTime;
  total.systemTime += p.systemTime;
  total.virtualMem += p.virtualMem;
  total.residentMem += p.residentMem;
  if (io != nullptr) {
    p.charsRead = rate(p.charsReadDer, io->Rchar, now);
    p.charsWritten = rate(p.charsWrittenDer, io->Wchar, now);
    p.readSyscalls = rate(p.readSyscallsDer, io->Syscr, now);
    p.writeSyscalls = rate(p.writeSyscallsDer, io->Syscw, now);
    p.bytesRead = rate(p.bytesReadDer, io->ReadBytes, now);
    p.bytesWritten = rate(p.bytesWrittenDer, io->WriteBytes, now);
    p.cancelledBytesWritten = rate(p.cancelledWriteBytesDer, io->CancelledWriteBytes, now);
    total.charsRead += p.charsRead;
    total.charsWritten += p.charsWritten;
    total.readSyscalls += p.readSyscalls;
    total.writeSyscalls += p.writeSyscalls;
    total.bytesRead += p.bytesRead;
    total.bytesWritten += p.bytesWritten;
    total.cancelledBytesWritten += p.cancelledBytesWritten;
  }
  return p;
}

processData* PsData::FindProcess(std::string_view name, uint32_t pid) {
  auto it = programs.find(name);
  if (it == programs.end()) return nullptr;
  auto pit = it->second->Pids.find(pid);
  return pit == it->second->Pids.end() ? nullptr : &pit->second;
}

std::pair<programData*, processData*> PsData::FindProcess(uint32_t pid) {
  auto b = byPid.find(pid);
  if (b == byPid.end()) return {nullptr, nullptr};
  auto pit = b->second->Pids.find(pid);
  if (pit == b->second->Pids.end()) return {nullptr, nullptr};
  return {b->second, &pit->second};
}

std::vector<std::string> PsData::Purge() {
  std::vector<std::string> gone;
  for (auto it = programs.begin(); it != programs.end();) {
    programData& prog = *it->second;
    for (auto pit = prog.Pids.begin(); pit != prog.Pids.end();) {
      if (pit->second.watermark != noPurgeWatermark) {
        log::Debugf("Process exited: {}, {}\n", prog.Name, pit->first);
        if (auto b = byPid.find(pit->first); b != byPid.end() && b->second == &prog) {
          byPid.erase(b);
        }
        pit = prog.Pids.erase(pit);
        --totalPIDs;
      } else {
        ++pit;
      }
    }
    if (prog.Pids.empty()) {
      log::Debugf("Program is no longer running: {}\n", prog.Name);
      gone.push_back(prog.Name);
      it = programs.erase(it);
    } else {
      ++it;
    }
  }
  ++noPurgeWatermark;
  return gone;
}

programData* PsData::GetProgram(std::string_view name) {
  auto it = programs.find(name);
  return it == programs.end() ? nullptr : it->second.get();
}

std::pair<processData, int64_t> PsData::GetCatchall() {
  return {std::exchange(total, processData{}), totalPIDs};
}

void processStatusTracker::AddTrackedProgram(programData* program) {
  auto it = tracked.find(program->Name);
  if (it != tracked.end()) {
    programData* p = it->second;
    processByUsage.splice(processByUsage.end(), processByUsage, p->UsageListNode);
    return;
  }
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
    if (node->data() == text) {
      processByUsage.erase(node);
      break;
    }
  }
}

Error ValidateMaxProcesses(int64_t maxProcesses) {
  if (maxProcesses < 1) {
    return Error(
        fmt::format("Illegal value for --max-processes: {} (must be at least 1)", maxProcesses));
  }
  return Error();
}

}  // namespace qn::sys::ps
