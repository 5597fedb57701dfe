// Per process and pass: read and parse /proc/<pid>/stat and /proc/<pid>/io of every live process
// (the figures are per process: items_per_second inverted). Run as root to read every io file.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "core/telemetry/telemetry.h"
#include "sys/ps/collector.h"
#include "sys/ps/pidfiles.h"
#include "sys/ps/procstats.h"

namespace qn::sys::ps {
namespace {

std::vector<uint32_t> livePids() {
  std::vector<uint32_t> pids;
  DIR* d = ::opendir("/proc");
  while (struct dirent* e = ::readdir(d)) {
    uint32_t pid;
    auto [p, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
    if (ec == std::errc() && *p == '\0') pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

// What the collector needs of one process.
uint64_t use(ProcStats& s, const Result<ioStats>& io) {
  uint64_t v = s.Ppid() + s.Utime() + s.Stime() + s.Vsize() + s.Rss() + s.CommView().size();
  if (io.ok()) v += io->Rchar + io->CancelledWriteBytes;
  return v;
}

// Opening, reading and closing both files for every process, every pass.
void BM_StatIO_OpenReadClose(benchmark::State& state) {
  const std::vector<uint32_t> pids = livePids();
  ReadBuffer statBuf(4096), ioBuf(512);
  ProcStats s;
  for (auto _ : state) {
    for (uint32_t pid : pids) {
      if (!ReadProcStats(Roots{}, static_cast<int>(pid), statBuf, s).error.ok()) continue;
      Result<ioStats> io = ReadIOStats(Roots{}, static_cast<int>(pid), ioBuf);
      benchmark::DoNotOptimize(use(s, io));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pids.size()));
}
BENCHMARK(BM_StatIO_OpenReadClose)->Unit(benchmark::kMicrosecond);

// The collector's way: descriptors kept from one pass to the next and re-read with pread.
void BM_StatIO_KeptPread(benchmark::State& state) {
  const std::vector<uint32_t> pids = livePids();
  RaiseOpenFileLimit();
  PidFiles files(16384, "/proc");
  ReadBuffer statBuf(4096), ioBuf(512);
  ProcStats s;
  for (auto _ : state) {
    for (uint32_t pid : pids) {
      ReadResult r = files.Read(pid, PidFiles::kStat, statBuf);
      if (!r.ok() || !newProcStats(static_cast<int>(pid), r.text, s).ok()) continue;
      ReadResult ir = files.Read(pid, PidFiles::kIO, ioBuf);
      Result<ioStats> io = ir.ok() ? parseIOstats(ir.text) : Result<ioStats>(ir.error);
      benchmark::DoNotOptimize(use(s, io));
    }
    files.EndPass();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pids.size()));
}
BENCHMARK(BM_StatIO_KeptPread)->Unit(benchmark::kMicrosecond);

// Parsing alone, from a real stat line and io file.
void BM_ParseOnly(benchmark::State& state) {
  const std::string line =
      "18190 (cat) R 18184 18184 4516 0 -1 4194304 102 0 0 0 0 0 0 0 20 0 1 0 86438 3133440 407 "
      "18446744073709551615 94905878839296 94905878859177 140725447522624 0 0 0 0 0 0 0 0 0 17 "
      "1 0 0 0 0 0 94905878875184 94905878876800 94906836881408 140725447531136 "
      "140725447531156 140725447531156 140725447532523 0\n";
  const std::string io =
      "rchar: 6976\nwchar: 0\nsyscr: 10\nsyscw: 0\nread_bytes: 0\nwrite_bytes: 0\n"
      "cancelled_write_bytes: 0\n";
  ProcStats s;
  for (auto _ : state) {
    benchmark::DoNotOptimize(newProcStats(1, line, s).ok());
    benchmark::DoNotOptimize(use(s, parseIOstats(io)));
  }
}
BENCHMARK(BM_ParseOnly);

// One whole collector pass over this host (listing, reading, ranking, tracked programs'
// descriptors and context switches, the sample).
void BM_CollectorPass(benchmark::State& state) {
  ProcessStatusOptions o;
  o.family = AgentFamily();
  processCollector c(o);
  uint32_t t = 1000;
  for (auto _ : state) {
    telemetry::Sample s;
    benchmark::DoNotOptimize(c.Pass(ts::Ts(t++), s).ok());
  }
  state.counters["processes"] = static_cast<double>(c.Data().GetCatchall().second);
}
BENCHMARK(BM_CollectorPass)->Unit(benchmark::kMillisecond);

// Idle processes of one program, killed and reaped when the holder goes (and by the kernel if
// the benchmark dies first).
class Sleepers {
 public:
  explicit Sleepers(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::prctl(PR_SET_NAME, "bench-sleeper");
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

double threadCpuSeconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The same pass with N more sleeping processes of one program: the program is tracked (it leads
// the memory rankings), so its descriptors and context switches are read every pass.
void BM_CollectorPassSleepers(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  ProcessStatusOptions o;
  o.family = AgentFamily();
  o.readAll = state.range(1) != 0;
  processCollector c(o);
  uint32_t t = 1000;
  for (int warm = 0; warm < 3; ++warm) {  // files opened, programs ranked and tracked
    telemetry::Sample s;
    (void)c.Pass(ts::Ts(t++), s);
  }
  // Samples recycled as the agent's senders do, so that what is counted is the walk's own.
  const std::shared_ptr<telemetry::SamplePool> pool = telemetry::SamplePool::New();
  const uint64_t before = qn::bench::AllocationCount();
  const uint64_t readsBefore = c.FileReads();
  double cpu = 0;
  for (auto _ : state) {
    telemetry::Sample s = pool->Take(1, ts::Ts(t));
    const double start = threadCpuSeconds();
    benchmark::DoNotOptimize(c.Pass(ts::Ts(t++), s).ok());
    cpu += threadCpuSeconds() - start;
    pool->Give(std::move(s));
  }
  const double passes = static_cast<double>(state.iterations());
  const double processes = static_cast<double>(c.Data().GetCatchall().second);
  state.counters["processes"] = processes;
  state.counters["cpu_us_per_process"] = cpu * 1e6 / passes / processes;
  state.counters["reads_per_process"] =
      static_cast<double>(c.FileReads() - readsBefore) / passes / processes;
  state.counters["allocs_per_pass"] =
      static_cast<double>(qn::bench::AllocationCount() - before) / passes;
}
// A fixed number of passes, so that the sleepers are started once per run; the second argument 1
// reads every file of every process on every pass, as before processes that have not run were
// told apart.
BENCHMARK(BM_CollectorPassSleepers)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qn::sys::ps
