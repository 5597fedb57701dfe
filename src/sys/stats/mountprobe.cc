#include "sys/stats/mountprobe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"

namespace qn::sys::stats {
namespace {

using Clock = std::chrono::steady_clock;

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
// The first byte a helper sends, once it is ready to serve: deadlines run from then on, so that
// a slow start (a loaded host) is not taken for a hung mount.
constexpr char kReady = 'R';
constexpr auto kStartLimit = std::chrono::seconds(5);

// Helpers that a prober let go before they ended, reaped by later probers.
std::mutex g_orphans_mu;
std::vector<pid_t>* g_orphans = new std::vector<pid_t>();  // guarded by g_orphans_mu; never freed

bool reaped(pid_t pid) {
  int status;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// Sends all of `data` on the non-blocking `fd` before `deadline`.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    const int left = millisUntil(deadline);
    if (left == 0 || ::poll(&p, 1, left) == 0) return false;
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

}  // namespace

std::vector<std::string> MountProber::SelfHelper() {
  // The running agent's own binary, even when its file was replaced by an upgrade meanwhile.
  // This is the agent's own process, not the host's /proc tree of sys::Roots.
  return {"/proc/self/exe", kMountProbeArg};
}

MountProber::MountProber(std::chrono::milliseconds deadline, std::vector<std::string> helper)
    : deadline_(deadline), helperArgs_(std::move(helper)) {}

MountProber::~MountProber() {
  // An idle helper ends when its socket closes; one left in a call ends when the call returns.
  std::vector<pid_t> left;
  if (helper_.pid > 0) {
    helper_.fd.reset();
    const auto limit = Clock::now() + std::chrono::milliseconds(200);
    while (!reaped(helper_.pid) && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!reaped(helper_.pid)) left.push_back(helper_.pid);
  }
  for (const Abandoned& a : abandoned_) {
    if (!reaped(a.pid)) left.push_back(a.pid);
  }
  if (!left.empty()) {
    std::lock_guard<std::mutex> lock(g_orphans_mu);
    g_orphans->insert(g_orphans->end(), left.begin(), left.end());
  }
}

Error MountProber::start() {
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
  std::vector<char*> argv;
  for (std::string& a : helperArgs_) argv.push_back(a.data());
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
  const Clock::time_point limit = Clock::now() + kStartLimit;
  char ready = 0;
  for (;;) {
    struct pollfd pf = {ours.get(), POLLIN, 0};
    const int left = millisUntil(limit);
    if (left == 0 || ::poll(&pf, 1, left) == 0) break;
    const ssize_t n = ::recv(ours.get(), &ready, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  if (ready != kReady) {
    ::kill(pid, SIGKILL);
    std::lock_guard<std::mutex> lock(g_orphans_mu);
    g_orphans->push_back(pid);
    return Error(fmt::format("mount-probe helper: {} did not start serving", argv[0]));
  }
  helper_.pid = pid;
  helper_.fd = std::move(ours);
  return Error();
}

void MountProber::abandon(std::string point) {
  helper_.fd.reset();  // a call that returns later finds nobody to answer and ends the helper
  abandoned_.push_back({helper_.pid, std::move(point)});
  helper_.pid = -1;
}

void MountProber::reapAbandoned() {
  std::erase_if(abandoned_, [](const Abandoned& a) { return reaped(a.pid); });
  std::lock_guard<std::mutex> lock(g_orphans_mu);
  std::erase_if(*g_orphans, reaped);
}

Error MountProber::Run(std::vector<Probe>& probes) {
  reapAbandoned();
  size_t next = 0;
  bool restarted = false;
  while (next < probes.size()) {
    // Mounts still hung from before are not tried.
    std::vector<size_t> index;
    for (size_t i = next; i < probes.size(); ++i) {
      Probe& p = probes[i];
      p.statOk = p.statfsOk = false;
      p.hung = std::any_of(abandoned_.begin(), abandoned_.end(),
                           [&](const Abandoned& a) { return a.point == p.point; });
      if (!p.hung) index.push_back(i);
    }
    next = probes.size();
    if (index.empty()) return Error();
    if (!helper_.fd) RETURN_IF_ERROR(start());

    const Clock::time_point deadline = Clock::now() + deadline_;
    std::string request;
    appendU32(request, static_cast<uint32_t>(std::min<size_t>(index.size(), kMaxRequestProbes)));
    size_t asked = 0;
    for (; asked < index.size() && asked < kMaxRequestProbes; ++asked) {
      const std::string& point = probes[index[asked]].point;
      appendU32(request, static_cast<uint32_t>(point.size()));
      request += point;
    }
    bool gone = !sendAll(helper_.fd.get(), request, deadline);
    // Replies, in order, as they come.
    size_t done = 0;
    alignas(Reply) char buf[sizeof(Reply) * 16];
    size_t have = 0;
    while (!gone && done < asked) {
      struct pollfd pf = {helper_.fd.get(), POLLIN, 0};
      const int left = millisUntil(deadline);
      if (left == 0 || ::poll(&pf, 1, left) == 0) break;
      const ssize_t n = ::recv(helper_.fd.get(), buf + have, sizeof buf - have, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        gone = true;
        break;
      }
      have += static_cast<size_t>(n);
      size_t used = 0;
      for (; have - used >= sizeof(Reply) && done < asked; used += sizeof(Reply), ++done) {
        Reply r;
        std::memcpy(&r, buf + used, sizeof r);
        Probe& p = probes[index[done]];
        p.statOk = r.statOk != 0;
        p.statfsOk = r.statfsOk != 0;
        if (p.statOk) p.st = r.st;
        if (p.statfsOk) p.fs = r.fs;
      }
      std::memmove(buf, buf + used, have - used);
      have -= used;
    }
    if (done == asked) {
      next = index.size() > asked ? index[asked] : probes.size();
      continue;
    }
    if (gone) {
      // The helper ended (killed, or it failed): start another one; a first failure before any
      // answer retries the whole run, else the mount point in progress goes unanswered.
      abandon("");
      if (done == 0 && !restarted) {
        restarted = true;
        next = index[0];
        continue;
      }
      next = index[done] + 1;
      continue;
    }
    // The helper is in the calls for probe `done`: that mount is hung from now until they
    // return; the rest go on in a new helper.
    probes[index[done]].hung = true;
    abandon(probes[index[done]].point);
    next = index[done] + 1;
  }
  return Error();
}

std::vector<std::string> MountProber::Hung() {
  reapAbandoned();
  std::vector<std::string> out;
  for (const Abandoned& a : abandoned_) {
    if (!a.point.empty()) out.push_back(a.point);
  }
  return out;
}

int ServeMountProbes(int fd, const StatFn& stat_fn, const StatfsFn& statfs_fn) {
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
      r.statOk = stat_fn(point.c_str(), &r.st) == 0;
      r.statfsOk = r.statOk && statfs_fn(point.c_str(), &r.fs) == 0;
      if (!writeFull(fd, &r, sizeof r)) return 0;  // the prober went on without us
    }
  }
}

namespace {

// Any program that holds the prober (the agent, its tests and benchmarks) serves as its helper
// when started as one, before anything else of it runs, whatever its main.
__attribute__((constructor)) void serveIfStartedAsHelper(int argc, char** argv, char**) {
  if (argc == 2 && std::strcmp(argv[1], kMountProbeArg) == 0 &&
      std::getenv("__QN_MOUNT_PROBE") != nullptr) {
    MountProbeHelperMain();
  }
}

}  // namespace

void MountProbeHelperMain() {
  // Shown as its own program in process listings, not as a second agent.
  ::prctl(PR_SET_NAME, "qn-mount-probe", 0, 0, 0);
  const int code = ServeMountProbes(
      STDIN_FILENO, [](const char* p, struct ::stat* st) { return ::stat(p, st); },
      [](const char* p, struct ::statfs* fs) { return ::statfs(p, fs); });
  std::_Exit(code);  // nothing of the agent's was set up: nothing to tear down
}

}  // namespace qn::sys::stats
