// stat and statfs of mount points with a time limit. A network or FUSE file system whose server
// is gone can block these calls for minutes or for ever, and no signal or deadline cancels them.
// So the calls run on a helper thread while the caller waits at most a deadline; a mount point
// whose call outlives it is skipped from then on, until that call returns, and the helper stuck
// in it is left behind (it ends when the call returns, or with the process). The other mounts go
// on on a new helper.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qn::sys::stats {

class MountProber {
 public:
  // The system calls; tests give their own.
  using StatFn = std::function<int(const char* path, struct ::stat* st)>;
  using StatfsFn = std::function<int(const char* path, struct ::statfs* fs)>;

  explicit MountProber(std::chrono::milliseconds deadline = std::chrono::milliseconds(500),
                       StatFn stat_fn = nullptr, StatfsFn statfs_fn = nullptr);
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
  // of calls on one helper.
  void Run(std::vector<Probe>& probes);

  // Mount points whose calls have not returned yet.
  std::vector<std::string> Hung() const;

 private:
  struct Shared;
  struct Helper;
  std::shared_ptr<Helper> startHelper();

  std::chrono::milliseconds deadline_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Helper> helper_;
};

}  // namespace qn::sys::stats
