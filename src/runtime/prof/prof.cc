#include "runtime/prof/prof.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "api/endpoints.h"
#include "base/file.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/task/contention.h"
#include "core/task/registry.h"
#include "core/task/select.h"
#include "log/log.h"

namespace qn::prof {
namespace {

// The agent's own threads are read below /proc/self, which always names the reading process,
// whichever tree the host's /proc is read from.
constexpr char kSelfTasks[] = "/proc/self/task";

// While a block profile runs, every wait of 10 ns or more is recorded; while a mutex profile
// runs, one contended lock acquisition in 10.
constexpr int64_t kBlockProfileRate = 10;
constexpr int kMutexProfileFraction = 10;

// The shortest interval between two uploads.
constexpr std::chrono::seconds kMinInterval{1};

// gperftools' CPU profiler, loaded on first use.
struct CpuProfiler {
  int (*start)(const char* path) = nullptr;
  void (*stop)() = nullptr;
};

Result<const CpuProfiler*> loadCpuProfiler() {
  static std::mutex mu;
  static CpuProfiler profiler;  // guarded by mu until loaded, read-only afterwards
  static std::string load_error;
  std::lock_guard lock(mu);
  if (profiler.start != nullptr) return &profiler;
  void* lib = ::dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return Error(::dlerror());
  // Kept loaded for the life of the process: its signal handler may still be installed.
  auto start = reinterpret_cast<int (*)(const char*)>(::dlsym(lib, "ProfilerStart"));
  auto stop = reinterpret_cast<void (*)()>(::dlsym(lib, "ProfilerStop"));
  if (start == nullptr || stop == nullptr) return Error("libprofiler.so.0 lacks ProfilerStart");
  profiler.start = start;
  profiler.stop = stop;
  return &profiler;
}

// The CPU profile of one cycle, written by the profiler into an anonymous in-memory file.
class CpuCycle {
 public:
  ~CpuCycle() { Stop(); }

  Error Start() {
    Result<const CpuProfiler*> p = loadCpuProfiler();
    if (!p.ok()) return p.error();
    profiler_ = *p;
    if (!buffer_) {
      buffer_ = UniqueFd(::memfd_create("qn-cpu-profile", MFD_CLOEXEC));
      if (!buffer_) return Error(ErrnoText("memfd_create", "qn-cpu-profile", errno));
    }
    if (::ftruncate(buffer_.get(), 0) != 0) {
      return Error(ErrnoText("ftruncate", "qn-cpu-profile", errno));
    }
    const std::string path = fmt::format("/proc/self/fd/{}", buffer_.get());
    if (profiler_->start(path.c_str()) == 0) return Error("the profiler did not start");
    running_ = true;
    return Error();
  }

  void Stop() {
    if (running_) profiler_->stop();
    running_ = false;
  }

  // Stops the profiler; the complete profile is then in the buffer.
  Result<std::string> Finish() {
    Stop();
    std::string out;
    RETURN_IF_ERROR(PreadAll(buffer_.get(), out));
    return out;
  }

 private:
  const CpuProfiler* profiler_ = nullptr;
  UniqueFd buffer_;
  bool running_ = false;
};

enum class Type { kCpu, kHeap, kBlock, kMutex, kThreadCreate, kTasks };

std::optional<Type> parseType(std::string_view s) {
  if (s == "cpu") return Type::kCpu;
  if (s == "heap") return Type::kHeap;
  if (s == "block") return Type::kBlock;
  if (s == "mutex") return Type::kMutex;
  if (s == "threadcreate") return Type::kThreadCreate;
  if (s == "tasks") return Type::kTasks;
  return std::nullopt;
}

// The thread ids of this process.
std::vector<int> selfThreads() {
  std::vector<int> tids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(kSelfTasks), ::closedir);
  if (!dir) return tids;
  while (const dirent* e = ::readdir(dir.get())) {
    int tid = std::atoi(e->d_name);
    if (tid > 0) tids.push_back(tid);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::string readTaskFile(int tid, std::string_view name) {
  std::string text;
  if (!ReadFileInto(fmt::format("{}/{}/{}", kSelfTasks, tid, name), text).ok()) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// The fields of a /proc/.../stat line after the command name: state first.
std::vector<std::string_view> statFields(const std::string& stat) {
  std::vector<std::string_view> fields;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  for (std::string_view f : Split(rest, ' ')) {
    if (!f.empty()) fields.push_back(f);
  }
  return fields;
}

double ticksToSeconds(std::string_view ticks) {
  static const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return std::strtod(std::string(ticks).c_str(), nullptr) / hz;
}

// Turns the recording of waits in queues and locks on for the life of a block or mutex profile
// loop, starting from an empty record, and off again when the loop ends.
class WaitRecording {
 public:
  explicit WaitRecording(Type type) : type_(type) {
    if (type_ == Type::kBlock) {
      task::ResetBlockProfile();
      task::SetBlockProfileRate(kBlockProfileRate);
    } else if (type_ == Type::kMutex) {
      task::ResetMutexProfile();
      task::SetMutexProfileFraction(kMutexProfileFraction);
    }
  }
  ~WaitRecording() {
    if (type_ == Type::kBlock) task::SetBlockProfileRate(0);
    if (type_ == Type::kMutex) task::SetMutexProfileFraction(0);
  }
  WaitRecording(const WaitRecording&) = delete;
  WaitRecording& operator=(const WaitRecording&) = delete;

 private:
  const Type type_;
};

// Sleeps for `d` unless `stop` is raised first; returns false when stopped.
bool sleepFor(task::Clock& clock, task::Done* stop, std::chrono::nanoseconds d) {
  if (stop == nullptr) {
    clock.Sleep(d);
    return true;
  }
  task::Recv stopped(*stop);
  task::Timer timer(clock, d);
  return task::Select(stopped, timer) == 1;
}

}  // namespace

Result<std::string> heapProfile() {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&data, &size);
  if (out == nullptr) return Error(ErrnoText("open_memstream", "heap profile", errno));
  const int rc = ::malloc_info(0, out);
  std::fclose(out);
  std::string text(data != nullptr ? data : "", size);
  std::free(data);
  if (rc != 0) return Error("malloc_info failed");
  return text;
}

namespace {

// The registry's record of each running task, by thread id.
std::map<int, task::TaskRecord> tasksByTid() {
  std::map<int, task::TaskRecord> out;
  for (task::TaskRecord& t : task::RunningTasks()) out.emplace(t.tid, std::move(t));
  return out;
}

double secondsSince(task::MonoTime t, task::MonoTime now) {
  return std::chrono::duration<double>(now - t).count();
}

// "file:line (function)", or "-" where the line is not known (a lock taken without a site).
std::string site(const char* file, unsigned line, const char* function) {
  if (line == 0) return "-";
  return fmt::format("{}:{} ({})", file, line, function);
}

}  // namespace

Result<std::string> threadsProfile() {
  const std::map<int, task::TaskRecord> tasks = tasksByTid();
  const task::MonoTime now = task::RealClock().Monotonic();
  const std::vector<int> tids = selfThreads();
  std::string out = fmt::format("# {} tasks started since the process started; {} threads now\n",
                                task::TasksStarted(), tids.size());
  out += "# tid state started_s cpu_user_s cpu_sys_s name [running_s started_by origin]\n";
  for (int tid : tids) {
    const std::string stat = readTaskFile(tid, "stat");
    std::vector<std::string_view> f = statFields(stat);
    // After the name: state(0) ... utime(11) stime(12) ... starttime(19).
    if (f.size() < 20) continue;  // the thread ended while listed
    auto t = tasks.find(tid);
    const std::string name = t != tasks.end() ? t->second.name : readTaskFile(tid, "comm");
    out += fmt::format("{} {} {:.2f} {:.2f} {:.2f} {}", tid, f[0], ticksToSeconds(f[19]),
                       ticksToSeconds(f[11]), ticksToSeconds(f[12]), Quote(name));
    if (t != tasks.end()) {
      const task::TaskRecord& r = t->second;
      out += fmt::format(" {:.2f} {} {}", secondsSince(r.started, now), Quote(r.parent),
                         site(r.origin.file_name(), r.origin.line(), r.origin.function_name()));
    }
    out += '\n';
  }
  return out;
}

Result<std::string> stacksProfile() {
  const std::map<int, task::TaskRecord> tasks = tasksByTid();
  const task::MonoTime now = task::RealClock().Monotonic();
  std::string out;
  for (int tid : selfThreads()) {
    const std::string stat = readTaskFile(tid, "stat");
    std::vector<std::string_view> f = statFields(stat);
    if (f.empty()) continue;  // the thread ended while listed
    auto t = tasks.find(tid);
    const std::string name = t != tasks.end() ? t->second.name : readTaskFile(tid, "comm");
    out += fmt::format("thread {} {} state {}\n", tid, Quote(name), f[0]);
    if (t != tasks.end()) {
      // Who started the task, and the queue, select or lock it is blocked in.
      const task::TaskRecord& r = t->second;
      if (r.origin.line() != 0) {
        out += fmt::format("  started {:.2f} s ago by {} at {}\n", secondsSince(r.started, now),
                           Quote(r.parent),
                           site(r.origin.file_name(), r.origin.line(), r.origin.function_name()));
      }
      if (r.waitOp != nullptr) {
        out += fmt::format("  waiting {:.3f} s in {} at {}\n", secondsSince(r.waitingSince, now),
                           r.waitOp, site(r.waitFile, r.waitLine, r.waitFunction));
      }
    }
    // Where the kernel holds it, and the system call it is in with its user-space position.
    const std::string wchan = readTaskFile(tid, "wchan");
    if (!wchan.empty() && wchan != "0") out += fmt::format("  waiting in kernel: {}\n", wchan);
    const std::string syscall = readTaskFile(tid, "syscall");
    std::vector<std::string_view> sc = Split(syscall, ' ');
    if (!sc.empty() && sc[0] != "running" && sc.size() >= 9) {
      out += fmt::format("  system call {}\n", sc[0]);
      const uintptr_t pc = std::strtoull(std::string(sc[8]).c_str(), nullptr, 16);
      Dl_info info{};
      if (pc != 0 && ::dladdr(reinterpret_cast<void*>(pc), &info) != 0) {
        out += fmt::format("  at {:#x} in {} ({})\n", pc,
                           info.dli_sname != nullptr ? info.dli_sname : "?",
                           info.dli_fname != nullptr ? info.dli_fname : "?");
      }
    }
  }
  return out;
}

Error Profile(const Uploader& upload, std::string_view option, const ProfileOptions& opts) {
  std::vector<std::string_view> pieces = Split(option, '/');
  if (pieces.size() != 2) {
    return Error(fmt::format("prof: option '{}' isn't type/duration", option));
  }
  Result<std::chrono::nanoseconds> interval = ParseDuration(pieces[1]);
  if (interval.ok() && *interval < kMinInterval) {
    // A shorter interval would flood the API with uploads (thousands a second near zero).
    interval = Error(fmt::format("the interval must be at least {}", FormatDuration(kMinInterval)));
  }
  if (!interval.ok()) {
    return Error(
        fmt::format("prof: bad duration in option '{}': {}", option, interval.error().message()));
  }
  const std::string type(pieces[0]);
  const std::optional<Type> kind = parseType(type);
  if (!kind) return Error(fmt::format("prof: bad profile type in option '{}'", option));

  task::Clock& clock = opts.clock != nullptr ? *opts.clock : task::RealClock();
  log::Printf("will send {} profile every {}", type, FormatDuration(*interval));
  WaitRecording waits(*kind);  // undone on every way out
  CpuCycle cpu;                // stops a running CPU profile on every way out
  for (;;) {
    if (*kind == Type::kCpu) {
      if (Error e = cpu.Start(); !e.ok()) {
        return Error(fmt::format("prof: error starting CPU profile: {}", e.message()));
      }
    }
    if (!sleepFor(clock, opts.stop, *interval)) return Error();
    Result<std::string> bytes = Error();
    switch (*kind) {
      case Type::kCpu:
        bytes = cpu.Finish();
        break;
      case Type::kHeap:
        bytes = heapProfile();
        break;
      case Type::kBlock:
        bytes = task::WriteBlockProfile();
        break;
      case Type::kMutex:
        bytes = task::WriteMutexProfile();
        break;
      case Type::kThreadCreate:
        bytes = threadsProfile();
        break;
      case Type::kTasks:
        bytes = stacksProfile();
        break;
    }
    Error err = bytes.ok() ? upload(type, *bytes) : bytes.error();
    if (!err.ok()) {
      log::Warnln("error sending", type, "profile:", err.message());
    } else {
      log::Println("sent", type, "profile");
    }
  }
}

Error Profile(api::Client& client, uint64_t host, std::string_view agent, std::string_view option,
              const ProfileOptions& opts) {
  api::AgentsService agents(&client);
  return Profile(
      [&](std::string_view type, std::string_view bytes) {
        return agents.SendProfile(host, agent, type, bytes).error;
      },
      option, opts);
}

}  // namespace qn::prof
