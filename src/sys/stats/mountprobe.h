// stat and statfs of mount points with a time limit. A network or FUSE file system whose server
// is gone can block these calls for minutes or for ever, uninterruptibly: no signal, not even
// SIGKILL, ends them. A thread stuck in one would keep the whole agent from ending (a process
// lives until its last thread returns, and with it its descriptors and the single-instance lock),
// so the calls run in a small helper process (the agent's own binary started again as one),
// while the caller waits at most a deadline. A mount point whose call outlives it is skipped from
// then on, until that call returns; the helper stuck in it is left behind (it ends when the call
// returns, or stays behind the agent's exit, holding nothing the agent or its next start needs),
// and the other mounts go on in a new helper.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qn::sys::stats {

// The argument that, with the environment mark the prober sets, makes a program that holds the
// prober serve as its helper before its main runs; it is never an option.
inline constexpr const char* kMountProbeArg = "__mount-probe-helper";

class MountProber {
 public:
  // The program to run as the helper and its arguments: the agent's own binary by default.
  // Tests give a program of their own that serves the same requests.
  static std::vector<std::string> SelfHelper();

  explicit MountProber(std::chrono::milliseconds deadline = std::chrono::milliseconds(500),
                       std::vector<std::string> helper = SelfHelper());
  ~MountProber();
  MountProber(const MountProber&) = delete;
  MountProber& operator=(const MountProber&) = delete;

  // One mount point to look at, and what the calls answered.
  struct Probe {
    std::string point;
    struct ::stat st {};
    struct ::statfs fs {};
    bool statOk = false;
    bool statfsOk = false;
    bool hung = false;  // not answered: this mount's call did not return in time, now or before
  };

  // Runs stat and statfs for every probe, in order, waiting at most the deadline for each run
  // of calls in one helper. Error: the helper could not be started (the probes are then
  // unanswered).
  Error Run(std::vector<Probe>& probes);

  // Starts the helper now rather than at the first Run, so that its start-up (an exec of the
  // agent's binary) is not paid inside a tick. Error: it could not be started (Run tries again).
  Error Prepare() { return helper_.fd ? Error() : start(); }

  // Mount points whose calls have not returned yet.
  std::vector<std::string> Hung();

 private:
  struct Helper {
    pid_t pid = -1;
    UniqueFd fd;  // our end of the helper's socket
  };
  // A helper stuck in the call for `point`.
  struct Abandoned {
    pid_t pid;
    std::string point;
  };

  Error start();
  void abandon(std::string point);
  void reapAbandoned();

  std::chrono::milliseconds deadline_;
  std::vector<std::string> helperArgs_;
  Helper helper_;
  std::vector<Abandoned> abandoned_;
};

// The helper's side: reads requests from `fd` and answers each mount point with its stat and
// statfs, until `fd` is closed. The calls are injectable for tests.
using StatFn = std::function<int(const char* path, struct ::stat* st)>;
using StatfsFn = std::function<int(const char* path, struct ::statfs* fs)>;
int ServeMountProbes(int fd, const StatFn& stat_fn, const StatfsFn& statfs_fn);

// The helper's entry: serves its standard input, then ends the process.
[[noreturn]] void MountProbeHelperMain();

}  // namespace qn::sys::stats
