// A mutual-exclusion lock that reports how long acquisitions wait for another holder to the
// lock-contention profile (core/task/contention.h), under the lock's name and, when taken
// through MutexLock or Lock(where), the caller's file and line. An uncontended acquisition is
// one try_lock; a contended one adds a relaxed atomic load while the profile is off.
//
//   task::Mutex mu_{"checkin state"};
//   task::MutexLock lock(mu_);   // or std::lock_guard / std::unique_lock (site not recorded)
#pragma once

#include <mutex>
#include "base/source_location.h"

#include "core/task/contention.h"
#include "core/task/registry.h"

namespace qn::task {

class Mutex {
 public:
  // `name` must have static storage (a string literal).
  explicit Mutex(const char* name = "unnamed lock") : name_(name) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    if (!mu_.try_lock()) LockSlow(nullptr);
  }
  // The same, attributing a wait to `where`.
  void Lock(const SourceLocation& where) {
    if (!mu_.try_lock()) LockSlow(&where);
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  const char* name() const { return name_; }

 private:
  void LockSlow(const SourceLocation* where) {
    const internal::WaitMark waiting("lock", where != nullptr ? *where : kUnknownSite);
    const int fraction = internal::g_mutex_fraction.load(std::memory_order_relaxed);
    if (fraction <= 0 || !internal::SampleContention(fraction)) {
      mu_.lock();
      return;
    }
    const MonoTime start = RealClock().Monotonic();
    mu_.lock();
    internal::RecordContention(name_, where, RealClock().Monotonic() - start);
  }

  static constexpr SourceLocation kUnknownSite{};

  std::mutex mu_;
  const char* const name_;
};

// Holds `mu` for its scope, like std::lock_guard, and names the caller in the profile.
class [[nodiscard]] MutexLock {
 public:
  explicit MutexLock(Mutex& mu, SourceLocation where = SourceLocation::current()) : mu_(mu) {
    mu_.Lock(where);
  }
  ~MutexLock() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace qn::task
