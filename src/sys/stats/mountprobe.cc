#include "sys/stats/mountprobe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/unique_fd.h"

namespace qn::sys::stats {
namespace {

// The wire between the prober and its helper, on a local stream socket of this machine: a
// request is the number of mount points, then each as its length and bytes; the helper answers
// every mount point in order with one Reply as soon as its calls returned.
struct Reply {
  uint8_t statOk;
  uint8_t statfsOk;
  struct ::stat st;
  struct ::statfs fs;
};
constexpr uint32_t kMaxRequestProbes = 1 << 16;
// The first byte a helper sends, once it is ready to serve.
constexpr char kReady = 'R';
// The name helpers show in process listings, and by which stale ones are looked for.
constexpr std::string_view kHelperName = "qn-mount-probe";

int millisUntil(ProbeClock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - ProbeClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// Waits until `fd` has `events` or `deadline` passed; false on the deadline.
bool waitFor(int fd, short events, ProbeClock::time_point deadline) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    const int r = ::poll(&p, 1, millisUntil(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Sends all of `data` on the non-blocking `fd` before `deadline`.
bool sendAll(int fd, std::string_view data, ProbeClock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (!waitFor(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

// Blocking reads and writes of the helper's side.
bool readFull(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void appendU32(std::string& out, uint32_t v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads at most `limit` bytes of a file.
bool readSome(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.resize(limit);
  size_t have = 0;
  while (have < limit) {
    const ssize_t r = ::read(fd.get(), out.data() + have, limit - have);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  out.resize(have);
  return true;
}

// The fields of /proc/<pid>/stat that tell a process apart and whether it still runs.
struct ProcStat {
  std::string name;
  char state = 0;
  pid_t ppid = 0;
  uint64_t startTime = 0;
};

bool readProcStat(const std::string& proc, std::string_view pid, ProcStat& out) {
  std::string text;
  if (!readSome(fmt::format("{}/{}/stat", proc, pid), text, 1024)) return false;
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out.name = text.substr(open + 1, close - open - 1);
  // After the name: state (field 3), ppid (4), ... starttime (22).
  std::string_view rest = std::string_view(text).substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const std::string_view v = rest.substr(0, rest.find(' '));
    rest.remove_prefix(v.size());
    if (field == 3) {
      out.state = v.empty() ? 0 : v[0];
    } else if (field == 4) {
      if (std::from_chars(v.data(), v.data() + v.size(), out.ppid).ec != std::errc()) return false;
    } else if (field == 22) {
      if (std::from_chars(v.data(), v.data() + v.size(), out.startTime).ec != std::errc()) {
        return false;
      }
    }
  }
  return true;
}

// A helper process of ours, on the other end of `fd`.
class ChildHelper : public ProbeHelper {
 public:
  ChildHelper(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

  Got WaitReady(ProbeClock::time_point until) override {
    while (!ready_) {
      if (!fd_) return Got::kGone;
      char c = 0;
      const ssize_t n = ::recv(fd_.get(), &c, 1, 0);
      if (n == 1) {
        if (c != kReady) return Got::kGone;
        ready_ = true;
        break;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) return Got::kGone;
      if (errno == EAGAIN && !waitFor(fd_.get(), POLLIN, until)) return Got::kLate;
    }
    return Got::kAnswer;
  }

  bool Ask(std::span<const std::string_view> points, ProbeClock::time_point until) override {
    if (!fd_) return false;
    std::string request;
    appendU32(request, static_cast<uint32_t>(points.size()));
    for (std::string_view point : points) {
      appendU32(request, static_cast<uint32_t>(point.size()));
      request += point;
    }
    return sendAll(fd_.get(), request, until);
  }

  Got Next(ProbeAnswer& out, ProbeClock::time_point until) override {
    while (have_ < sizeof(Reply)) {
      if (!fd_) return Got::kGone;
      const ssize_t n = ::recv(fd_.get(), buf_ + have_, sizeof buf_ - have_, 0);
      if (n > 0) {
        have_ += static_cast<size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) return Got::kGone;
      if (errno == EAGAIN && !waitFor(fd_.get(), POLLIN, until)) return Got::kLate;
    }
    Reply r;
    std::memcpy(&r, buf_, sizeof r);
    std::memmove(buf_, buf_ + sizeof r, have_ - sizeof r);
    have_ -= sizeof r;
    out.statOk = r.statOk != 0;
    out.statfsOk = r.statfsOk != 0;
    if (out.statOk) out.st = r.st;
    if (out.statfsOk) out.fs = r.fs;
    return Got::kAnswer;
  }

  // A call that returns later finds nobody to answer and ends the helper.
  void Release() override { fd_.reset(); }

  bool Ended() override {
    if (ended_) return true;
    int status;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Once reaped, the pid may be given to another process: never waited for again.
    ended_ = r == pid_ || (r < 0 && errno == ECHILD);
    return ended_;
  }

 private:
  pid_t pid_;
  UniqueFd fd_;
  bool ready_ = false;
  bool ended_ = false;
  alignas(Reply) char buf_[sizeof(Reply) * 16];
  size_t have_ = 0;
};

// A helper that an earlier instance of the agent left in a call: only waited out.
class StaleChild : public ProbeHelper {
 public:
  explicit StaleChild(std::string proc, StaleHelper h) : proc_(std::move(proc)), h_(std::move(h)) {}
  Got WaitReady(ProbeClock::time_point) override { return Got::kGone; }
  bool Ask(std::span<const std::string_view>, ProbeClock::time_point) override { return false; }
  Got Next(ProbeAnswer&, ProbeClock::time_point) override { return Got::kGone; }
  void Release() override {}
  bool Ended() override {
    ProcStat st;
    return !readProcStat(proc_, std::to_string(h_.pid), st) || st.startTime != h_.startTime ||
           st.state == 'Z' || st.state == 'X';
  }

 private:
  std::string proc_;
  StaleHelper h_;
};

}  // namespace

void ProbeHost::LetGo(std::unique_ptr<ProbeHelper> helper, std::string point) {
  helper->Release();
  std::lock_guard<std::mutex> lock(mu_);
  letGo_.push_back({std::move(helper), std::move(point)});
  prune();
}

size_t ProbeHost::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  prune();
  return letGo_.size();
}

std::vector<std::string> ProbeHost::StuckPoints() {
  std::lock_guard<std::mutex> lock(mu_);
  prune();
  std::vector<std::string> out;
  for (const LetGone& g : letGo_) {
    if (!g.point.empty()) out.push_back(g.point);
  }
  return out;
}

void ProbeHost::prune() {
  std::erase_if(letGo_, [](LetGone& g) { return g.helper->Ended(); });
}

std::vector<StaleHelper> FindStaleHelpers(const std::string& proc, uid_t uid) {
  std::vector<StaleHelper> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc.c_str()), ::closedir);
  if (dir == nullptr) return out;
  ProcStat st;
  std::string cmdline;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view pid(e->d_name);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // The name first, from a file the kernel fills without touching the process's memory: a
    // command line is read from it, and a process stuck in a fault can hold that up.
    if (!readProcStat(proc, pid, st) || st.name != kHelperName || st.state == 'Z') continue;
    struct ::stat owner {};
    const std::string base = fmt::format("{}/{}", proc, pid);
    if (::stat(base.c_str(), &owner) != 0 || owner.st_uid != uid) continue;
    if (!readSome(base + "/cmdline", cmdline, 64 * 1024)) continue;
    // The arguments, each ending in a NUL: the mark with the prober's pid, then the shown area.
    std::string_view args(cmdline);
    std::string_view point;
    pid_t prober = -1;
    while (!args.empty()) {
      const size_t end = args.find('\0');
      const std::string_view arg = args.substr(0, end);
      args.remove_prefix(end == std::string_view::npos ? args.size() : end + 1);
      if (!arg.starts_with(kProberMark)) continue;
      const std::string_view digits = arg.substr(kProberMark.size());
      if (std::from_chars(digits.data(), digits.data() + digits.size(), prober).ec != std::errc()) {
        prober = -1;
      }
      point = args.substr(0, args.find('\0'));
      break;
    }
    // The helper's parent is its prober's process as long as that lives.
    if (prober <= 0 || st.ppid == prober || !point.starts_with('/')) continue;
    StaleHelper h;
    std::from_chars(pid.data(), pid.data() + pid.size(), h.pid);
    h.startTime = st.startTime;
    h.point = std::string(point);
    out.push_back(std::move(h));
  }
  return out;
}

SpawnHost::SpawnHost(std::vector<std::string> args) : args_(std::move(args)) {}

std::shared_ptr<ProbeHost> SpawnHost::Self() {
  // Never freed: probers of tasks still running at exit may use it.
  static auto* self = [] {
    auto host =
        std::make_shared<SpawnHost>(std::vector<std::string>{"/proc/self/exe", kMountProbeArg});
    // The agent's own processes, not the host's /proc tree of sys::Roots.
    host->TakeOverStale("/proc");
    return new std::shared_ptr<ProbeHost>(std::move(host));
  }();
  return *self;
}

void SpawnHost::TakeOverStale(const std::string& proc) {
  for (StaleHelper& h : FindStaleHelpers(proc, ::geteuid())) {
    std::string point = h.point;
    LetGo(std::make_unique<StaleChild>(proc, std::move(h)), std::move(point));
  }
}

Result<std::unique_ptr<ProbeHelper>> SpawnHost::Start() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Error(std::string("mount-probe helper: socketpair: ") + std::strerror(errno));
  }
  UniqueFd ours(sv[0]), theirs(sv[1]);
  // The helper gets its socket as standard input, /dev/null as output and error, and no other
  // descriptor: not the lock, not the log, not the aggregator's socket. Signals take their
  // default actions and none is blocked, whatever this thread has.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = args_;
  args.push_back(fmt::format("{}{}", kProberMark, ::getpid()));
  args.push_back(std::string(kShownPointBytes, '.'));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // It needs none of the agent's environment (which holds secrets): only the mark that makes
  // the program serve as a helper.
  char mark[] = "__QN_MOUNT_PROBE=1";
  char* envp[] = {mark, nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return Error("mount-probe helper: " + ErrnoText("posix_spawn", argv[0], err));
  const int flags = ::fcntl(ours.get(), F_GETFL);
  (void)::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<ProbeHelper>(std::make_unique<ChildHelper>(pid, std::move(ours)));
}

MountProber::MountProber(std::chrono::milliseconds deadline, std::shared_ptr<ProbeHost> host)
    : deadline_(deadline), host_(std::move(host)) {}

MountProber::~MountProber() {
  if (!helper_) return;
  // An idle helper ends as soon as its socket closes: reaped here when it does so quickly,
  // by the host later otherwise.
  helper_->Release();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!helper_->Ended() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!helper_->Ended()) host_->LetGo(std::move(helper_), "");
}

ProbeClock::duration MountProber::Backoff(int misses) {
  const int doublings = std::clamp(misses - 1, 0, 16);
  return std::min<ProbeClock::duration>(kFirstBackoff * (int64_t{1} << doublings), kMaxBackoff);
}

Error MountProber::Prepare() { return start(); }

Error MountProber::start() {
  if (!helper_) {
    const ProbeClock::time_point now = host_->Now();
    if (startFailures_ > 0 && now < nextStart_) return lastStartError_;
    Result<std::unique_ptr<ProbeHelper>> h = host_->Start();
    if (!h.ok()) {
      ++startFailures_;
      nextStart_ = now + Backoff(startFailures_);
      lastStartError_ = h.error();
      return h.error();
    }
    helper_ = std::move(*h);
    if (!served_) startLimit_ = now + kStartLimit;
  }
  // The first helper of a prober has the start limit to serve; one still starting after that
  // (a loaded host), and a replacement, are waited for at most the deadline in each run, and
  // used in a later one rather than killed and replaced.
  const ProbeClock::time_point now = host_->Now();
  ProbeClock::time_point until = now + deadline_;
  if (!served_) until = std::max(until, startLimit_);
  switch (helper_->WaitReady(until)) {
    case ProbeHelper::Got::kAnswer:
      startFailures_ = 0;
      served_ = true;
      return Error();
    case ProbeHelper::Got::kLate:
      return Error(fmt::format("mount-probe helper: {} did not start serving", host_->Name()));
    case ProbeHelper::Got::kGone:
      break;
  }
  letGo("");
  ++startFailures_;
  nextStart_ = host_->Now() + Backoff(startFailures_);
  lastStartError_ =
      Error(fmt::format("mount-probe helper: {} ended before serving", host_->Name()));
  return lastStartError_;
}

void MountProber::missed(const std::string& point, ProbeClock::time_point now) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [&](const Waiting& w) { return w.point == point; });
  if (it == waiting_.end()) it = waiting_.insert(waiting_.end(), Waiting{point, 0, now});
  ++it->misses;
  it->due = now + Backoff(it->misses);
}

void MountProber::letGo(std::string point) { host_->LetGo(std::move(helper_), std::move(point)); }

Error MountProber::Run(std::vector<Probe>& probes) {
  // Back-offs of mount points that are gone are forgotten.
  std::erase_if(waiting_, [&](const Waiting& w) {
    return std::none_of(probes.begin(), probes.end(),
                        [&](const Probe& p) { return p.point == w.point; });
  });
  const std::vector<std::string> stuck = host_->StuckPoints();
  const ProbeClock::time_point now = host_->Now();
  std::vector<size_t> ask;
  for (size_t i = 0; i < probes.size(); ++i) {
    Probe& p = probes[i];
    p.statOk = p.statfsOk = false;
    const auto w = std::find_if(waiting_.begin(), waiting_.end(),
                                [&](const Waiting& x) { return x.point == p.point; });
    p.hung = std::find(stuck.begin(), stuck.end(), p.point) != stuck.end() ||
             (w != waiting_.end() && now < w->due);
    if (!p.hung) ask.push_back(i);
  }

  Error err;
  size_t answered = 0;
  bool restarted = false;
  std::vector<std::string_view> points;
  size_t next = 0;  // into `ask`
  while (next < ask.size()) {
    err = start();
    if (!err.ok()) break;
    const size_t n = std::min<size_t>(ask.size() - next, kMaxRequestProbes);
    points.clear();
    for (size_t k = next; k < next + n; ++k) points.push_back(probes[ask[k]].point);
    // Each mount point's deadline runs from the answer before it: the helper starts its calls
    // then.
    ProbeClock::time_point from = host_->Now();
    ProbeHelper::Got got = helper_->Ask(points, from + deadline_) ? ProbeHelper::Got::kAnswer
                                                                  : ProbeHelper::Got::kGone;
    size_t done = 0;
    while (got == ProbeHelper::Got::kAnswer && done < n) {
      ProbeAnswer a;
      got = helper_->Next(a, from + deadline_);
      if (got != ProbeHelper::Got::kAnswer) break;
      from = host_->Now();
      Probe& p = probes[ask[next + done]];
      p.statOk = a.statOk;
      p.statfsOk = a.statfsOk;
      if (a.statOk) p.st = a.st;
      if (a.statfsOk) p.fs = a.fs;
      std::erase_if(waiting_, [&](const Waiting& w) { return w.point == p.point; });
      ++done;
      ++answered;
    }
    if (done == n) {
      next += n;
      continue;
    }
    Probe& p = probes[ask[next + done]];
    if (got == ProbeHelper::Got::kGone && done == 0 && !restarted) {
      // The helper ended (killed, or it failed) before answering anything: one more try with a
      // new one.
      restarted = true;
      letGo("");
      continue;
    }
    // The helper is in the calls for `p` (or died in them): that mount point is left out and
    // backed off; the rest go on in a new helper.
    p.hung = true;
    missed(p.point, host_->Now());
    letGo(got == ProbeHelper::Got::kLate ? p.point : std::string());
    next += done + 1;
  }
  hung_.clear();
  for (const Probe& p : probes) {
    if (p.hung) hung_.push_back(p.point);
  }
  // The mount points answered stand even when the rest found no helper serving in time.
  return answered > 0 ? Error() : err;
}

int ServeMountProbes(int fd, const StatFn& stat_fn, const StatfsFn& statfs_fn,
                     std::span<char> shown) {
  // What this helper is in, for a later instance of the agent to see should it be stuck there.
  auto show = [&](std::string_view point) {
    if (shown.empty()) return;
    if (point.size() < shown.size()) {
      std::memcpy(shown.data(), point.data(), point.size());
      shown[point.size()] = '\0';
    } else {
      shown[0] = '\0';  // too long to show whole: shown as idle rather than as another point
    }
  };
  if (!writeFull(fd, &kReady, 1)) return 0;
  std::vector<std::string> points;
  for (;;) {
    uint32_t count = 0;
    if (!readFull(fd, &count, sizeof count)) return 0;  // the prober is done with us
    if (count > kMaxRequestProbes) return 2;
    points.resize(count);
    for (std::string& point : points) {
      uint32_t len = 0;
      if (!readFull(fd, &len, sizeof len) || len > PATH_MAX) return 2;
      point.resize(len);
      if (!readFull(fd, point.data(), len)) return 2;
    }
    for (const std::string& point : points) {
      Reply r;
      std::memset(&r, 0, sizeof r);
      show(point);
      r.statOk = stat_fn(point.c_str(), &r.st) == 0;
      r.statfsOk = r.statOk && statfs_fn(point.c_str(), &r.fs) == 0;
      show("");
      if (!writeFull(fd, &r, sizeof r)) return 0;  // the prober went on without us
    }
  }
}

std::span<char> ShownPointArea(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(kProberMark)) {
      return {argv[i + 1], std::strlen(argv[i + 1])};
    }
  }
  return {};
}

namespace {

// Any program that holds the prober (the agent, its tests and benchmarks) serves as its helper
// when started as one, before anything else of it runs, whatever its main.
__attribute__((constructor)) void serveIfStartedAsHelper(int argc, char** argv, char**) {
  if (argc >= 2 && std::strcmp(argv[1], kMountProbeArg) == 0 &&
      std::getenv("__QN_MOUNT_PROBE") != nullptr) {
    MountProbeHelperMain(ShownPointArea(argc, argv));
  }
}

}  // namespace

void MountProbeHelperMain(std::span<char> shown) {
  // Shown as its own program in process listings, not as a second agent.
  ::prctl(PR_SET_NAME, kHelperName.data(), 0, 0, 0);
  const int code = ServeMountProbes(
      STDIN_FILENO, [](const char* p, struct ::stat* st) { return ::stat(p, st); },
      [](const char* p, struct ::statfs* fs) { return ::statfs(p, fs); }, shown);
  std::_Exit(code);  // nothing of the agent's was set up: nothing to tear down
}

}  // namespace qn::sys::stats
