// stat and statfs of mount points with a time limit. A network or FUSE file system whose server
// is gone can block these calls for minutes or for ever, uninterruptibly: no signal, not even
// SIGKILL, ends them. A thread stuck in one would keep the whole agent from ending (a process
// lives until its last thread returns, and with it its descriptors and the single-instance lock),
// so the calls run in a small helper process (the agent's own binary started again as one),
// while the caller waits at most a deadline for each mount point.
//
// The deadline is each mount point's own: it runs from the answer for the mount point before, so
// that slow but healthy mounts do not push each other out. A mount point whose calls outlive it
// is left out and asked again after a back-off (10 s after the first miss, doubling at each
// further miss, at most 5 minutes; an answer in time ends it), never while a helper is still in
// its calls. The helper that missed is let go (it ends when its call returns, or stays behind the
// agent's exit, holding nothing the agent or its next start needs) and the other mount points
// go on in a new helper.
//
// Helper processes are bounded so:
// - a prober has at most one serving helper, and starts another only after letting it go (a
//   missed deadline, which backs that mount point off), after it died, or after a failed start
//   (whose retries back off the same way); a helper slow to start is waited for, not replaced;
// - of the helpers let go, at most one per mount point and prober of the agent (two: the disk
//   usage's and the host variables') is still in a call, however often the agent restarts: a
//   mount point is not asked while any helper let go, by this process or by an earlier instance
//   of the agent, is in its calls. The helpers an earlier instance left behind are found at the
//   first use (FindStaleHelpers) and waited out, not joined by new ones. (Two probers may ask a
//   mount that has just hung at the same moment; they do not wait on each other, so that one
//   with a long deadline never holds up the other's ticks.)
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qn::sys::stats {

// The argument that, with the environment mark the prober sets, makes a program that holds the
// prober serve as its helper before its main runs; it is never an option.
inline constexpr const char* kMountProbeArg = "__mount-probe-helper";

// A prober adds two arguments to its helper's command line: this mark followed by the prober's
// process id, then a blank area where the helper shows the mount point whose calls it is in
// (the area starts with "/" then), so that a later instance of the agent finds the helpers its
// predecessor left in a call (FindStaleHelpers).
inline constexpr std::string_view kProberMark = "__qn-mount-prober=";
inline constexpr size_t kShownPointBytes = 4096;

using ProbeClock = std::chrono::steady_clock;

// What stat and statfs answered for one mount point.
struct ProbeAnswer {
  bool statOk = false;
  bool statfsOk = false;
  struct ::stat st {};
  struct ::statfs fs {};
};

// A helper as the prober drives it: it makes the calls for the mount points asked, one after the
// other, and answers each as soon as its calls returned.
class ProbeHelper {
 public:
  virtual ~ProbeHelper() = default;
  enum class Got { kAnswer, kLate, kGone };
  // Waits until `until` for the helper to serve: kAnswer once it does, kLate when it is still
  // starting, kGone when it never will.
  virtual Got WaitReady(ProbeClock::time_point until) = 0;
  // Asks for `points`, in this order, sent before `until`. False: the helper is gone.
  virtual bool Ask(std::span<const std::string_view> points, ProbeClock::time_point until) = 0;
  // The answer for the next mount point asked, waited for until `until`: kLate when it has not
  // come by then, kGone when the helper ended or broke the protocol.
  virtual Got Next(ProbeAnswer& out, ProbeClock::time_point until) = 0;
  // Asks nothing more: an idle helper ends at once, one in a call when the call returns.
  virtual void Release() = 0;
  // Whether it ended (a child of this process is reaped).
  virtual bool Ended() = 0;
};

// Where helpers come from, and the clock their deadlines are measured by. It also keeps the
// helpers let go until they end, for all the probers that share it.
class ProbeHost {
 public:
  virtual ~ProbeHost() = default;
  virtual ProbeClock::time_point Now() = 0;
  // Starts a helper (WaitReady tells when it serves).
  virtual Result<std::unique_ptr<ProbeHelper>> Start() = 0;
  // The helper's program, for error texts.
  virtual std::string Name() const = 0;

  // Keeps `helper`, released, until it ends; `point` is the mount point whose calls it is in
  // ("" when between calls).
  void LetGo(std::unique_ptr<ProbeHelper> helper, std::string point);
  // The mount points whose calls a helper let go is still in.
  std::vector<std::string> StuckPoints();
  // The helpers let go that have not ended.
  size_t Running();

 private:
  struct LetGone {
    std::unique_ptr<ProbeHelper> helper;
    std::string point;
  };
  void prune();  // requires mu_

  std::mutex mu_;
  std::vector<LetGone> letGo_;  // guarded by mu_
};

// A helper of an earlier instance of the agent still in the calls for `point`.
struct StaleHelper {
  pid_t pid = -1;
  uint64_t startTime = 0;  // field 22 of /proc/<pid>/stat, telling a reused pid apart
  std::string point;

  friend bool operator==(const StaleHelper&, const StaleHelper&) = default;
};

// The helpers under `proc` (a /proc tree of this process's pid namespace) that a prober of an
// earlier process left in a call: processes owned by `uid` whose command line holds the prober
// mark with a pid other than their parent's (the prober's process ended, and the helper went to
// another parent) and a mount point in its shown area. A process that merely names the mark but
// runs as another user is never taken for one.
std::vector<StaleHelper> FindStaleHelpers(const std::string& proc, uid_t uid);

// Helpers started as processes running `args` (args[0] is a path), on the real clock.
class SpawnHost : public ProbeHost {
 public:
  explicit SpawnHost(std::vector<std::string> args);
  // The host of this process, shared by all its probers: the agent's own binary (even when its
  // file was replaced by an upgrade meanwhile) as helper, and the stale helpers of earlier
  // instances (FindStaleHelpers in /proc) taken over at first use.
  static std::shared_ptr<ProbeHost> Self();

  ProbeClock::time_point Now() override { return ProbeClock::now(); }
  Result<std::unique_ptr<ProbeHelper>> Start() override;
  std::string Name() const override { return args_.empty() ? std::string() : args_[0]; }
  // Keeps the stale helpers found under `proc` as helpers let go, until they end.
  void TakeOverStale(const std::string& proc);

 private:
  std::vector<std::string> args_;
};

class MountProber {
 public:
  static constexpr std::chrono::seconds kFirstBackoff{10};
  static constexpr std::chrono::seconds kMaxBackoff{300};
  // How long a helper just started may take to serve; the first byte it sends says it does, and
  // deadlines run from then on, so that a slow start (a loaded host) is not taken for a hung
  // mount.
  static constexpr std::chrono::seconds kStartLimit{5};

  explicit MountProber(std::chrono::milliseconds deadline = std::chrono::milliseconds(500),
                       std::shared_ptr<ProbeHost> host = SpawnHost::Self());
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
    bool hung = false;  // left out: its calls missed the deadline, now or at their last try
  };

  // Runs stat and statfs for every probe, in order, waiting at most the deadline for each. Mount
  // points in back-off, or whose calls a helper let go is still in, are not asked. Error: no helper
  // served (it could not be started, or is still starting) and nothing was answered. When the
  // helper that replaces one let go does not serve in time, the mount points after the one that
  // missed are left unanswered (neither hung nor in error) until a later run.
  Error Run(std::vector<Probe>& probes);

  // Starts the helper now rather than at the first Run, so that its start-up (an exec of the
  // agent's binary) is not paid inside a tick. Error: it could not be started, or is not serving
  // yet (Run tries again).
  Error Prepare();

  // The mount points left out of the last Run (in its order).
  std::vector<std::string> Hung() const { return hung_; }

  // How long a mount point is left alone after its `misses`-th miss in a row.
  static ProbeClock::duration Backoff(int misses);

 private:
  // A mount point that missed its deadline: asked again from `due` on.
  struct Waiting {
    std::string point;
    int misses = 0;
    ProbeClock::time_point due;
  };
  // Starts a helper unless there is one, and waits for it to serve.
  Error start();
  void missed(const std::string& point, ProbeClock::time_point now);
  void letGo(std::string point);

  std::chrono::milliseconds deadline_;
  std::shared_ptr<ProbeHost> host_;
  std::unique_ptr<ProbeHelper> helper_;
  bool served_ = false;                  // a helper of this prober has served
  ProbeClock::time_point startLimit_{};  // when its first helper should serve by
  std::vector<Waiting> waiting_;
  // Failed starts of a helper (it could not be started, or ended before serving), backed off
  // like a mount point.
  int startFailures_ = 0;
  ProbeClock::time_point nextStart_{};
  Error lastStartError_;
  std::vector<std::string> hung_;
};

// The helper's side: reads requests from `fd` and answers each mount point with its stat and
// statfs, until `fd` is closed. While in a mount point's calls it shows the point in `shown`
// (the helper's own command-line area; may be empty). The calls are injectable for tests.
using StatFn = std::function<int(const char* path, struct ::stat* st)>;
using StatfsFn = std::function<int(const char* path, struct ::statfs* fs)>;
int ServeMountProbes(int fd, const StatFn& stat_fn, const StatfsFn& statfs_fn,
                     std::span<char> shown = {});

// The area a helper started with `argv` shows its mount point in: the argument after the prober
// mark (empty when there is none).
std::span<char> ShownPointArea(int argc, char** argv);

// The helper's entry: serves its standard input, then ends the process.
[[noreturn]] void MountProbeHelperMain(std::span<char> shown);

}  // namespace qn::sys::stats
