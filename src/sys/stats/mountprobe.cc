#include "sys/stats/mountprobe.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace qn::sys::stats {

// What outlives the prober: the mount points whose calls have not returned, which a helper left
// behind in such a call clears when it returns.
struct MountProber::Shared {
  mutable std::mutex mu;
  std::multiset<std::string> hung;
  StatFn stat;
  StatfsFn statfs;
};

// One helper thread and its job. Shared between the prober and the thread, so that a helper left
// behind in a call never touches the prober.
struct MountProber::Helper {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Probe> job;  // the helper's own copy
  size_t done = 0;         // probes of `job` finished
  bool has_job = false;
  bool abandoned = false;  // the prober went on without it
  bool stop = false;
};

MountProber::MountProber(std::chrono::milliseconds deadline, StatFn stat_fn, StatfsFn statfs_fn)
    : deadline_(deadline), shared_(std::make_shared<Shared>()) {
  shared_->stat =
      stat_fn ? std::move(stat_fn) : [](const char* p, struct ::stat* st) { return ::stat(p, st); };
  shared_->statfs = statfs_fn ? std::move(statfs_fn)
                              : [](const char* p, struct ::statfs* fs) { return ::statfs(p, fs); };
}

MountProber::~MountProber() {
  if (!helper_) return;
  std::lock_guard<std::mutex> lock(helper_->mu);
  helper_->stop = true;
  helper_->cv.notify_all();
}

std::shared_ptr<MountProber::Helper> MountProber::startHelper() {
  auto helper = std::make_shared<Helper>();
  std::thread([helper, shared = shared_] {
    std::unique_lock<std::mutex> lock(helper->mu);
    for (;;) {
      helper->cv.wait(lock, [&] { return helper->stop || helper->has_job; });
      if (helper->stop) return;
      while (helper->done < helper->job.size()) {
        Probe p = helper->job[helper->done];
        lock.unlock();
        p.statOk = shared->stat(p.point.c_str(), &p.st) == 0;
        p.statfsOk = p.statOk && shared->statfs(p.point.c_str(), &p.fs) == 0;
        lock.lock();
        if (helper->abandoned) {
          // This call outlived the deadline; it has returned now, so the mount may be tried
          // again. The prober runs the rest of the job elsewhere.
          std::lock_guard<std::mutex> shared_lock(shared->mu);
          auto it = shared->hung.find(p.point);
          if (it != shared->hung.end()) shared->hung.erase(it);
          return;
        }
        helper->job[helper->done++] = std::move(p);
      }
      helper->has_job = false;
      helper->cv.notify_all();
    }
  }).detach();
  return helper;
}

void MountProber::Run(std::vector<Probe>& probes) {
  size_t next = 0;
  while (next < probes.size()) {
    // Mounts still hung from before are not tried.
    std::vector<size_t> index;
    std::vector<Probe> job;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      for (size_t i = next; i < probes.size(); ++i) {
        probes[i].statOk = probes[i].statfsOk = false;
        probes[i].hung = shared_->hung.count(probes[i].point) != 0;
        if (probes[i].hung) continue;
        index.push_back(i);
        job.push_back(probes[i]);
      }
    }
    next = probes.size();
    if (job.empty()) return;
    if (!helper_) helper_ = startHelper();
    std::unique_lock<std::mutex> lock(helper_->mu);
    helper_->job = std::move(job);
    helper_->done = 0;
    helper_->has_job = true;
    helper_->cv.notify_all();
    const bool finished = helper_->cv.wait_for(lock, deadline_, [&] { return !helper_->has_job; });
    const size_t done = helper_->done;
    for (size_t k = 0; k < done; ++k) probes[index[k]] = helper_->job[k];
    if (finished) return;
    // The helper is in the call for probe `done`: that mount is hung from now until the call
    // returns; the rest go on on a new helper.
    probes[index[done]].hung = true;
    {
      std::lock_guard<std::mutex> shared_lock(shared_->mu);
      shared_->hung.insert(probes[index[done]].point);
    }
    helper_->abandoned = true;
    lock.unlock();
    helper_.reset();
    next = index[done] + 1;
  }
}

std::vector<std::string> MountProber::Hung() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return {shared_->hung.begin(), shared_->hung.end()};
}

}  // namespace qn::sys::stats
