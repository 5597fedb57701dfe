/*
 * Implements waiting on a per-thread waiter, once against the system clocks and once against a
 * clock moved by hand. The real clock lets the condition variable time out. The fake one lists
 * each waiter with its deadline, and Advance marks the due ones expired and wakes them. Sleeping
 * is built on Wait, so it works the same with either clock.
 */
#include "core/task/clock.h"

#include <algorithm>

namespace qn::task {

namespace {

// Waits for a notification only (no deadline); shared by both clocks.
bool WaitNotified(internal::Waiter& w) {
  std::unique_lock<std::mutex> lock(w.mu);
  // The flag is tested before blocking, so a notification that came before the wait is not lost.
  w.cv.wait(lock, [&] { return w.notified; });
  w.notified = false;
  return true;
}

class RealClockImpl final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now(); }

  bool Wait(internal::Waiter& w, std::optional<MonoTime> deadline) override {
    if (!deadline) return WaitNotified(w);
    std::unique_lock<std::mutex> lock(w.mu);
    while (!w.notified) {
      if (w.cv.wait_until(lock, *deadline) == std::cv_status::timeout) break;
    }
    // Read again after a time-out: a notification that arrived just as the deadline passed still
    // counts and is consumed.
    const bool notified = w.notified;
    w.notified = false;
    return notified;
  }
};

}  // namespace

void Clock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  SleepUntil(Monotonic() + d);
}

void Clock::SleepUntil(MonoTime t) {
  internal::Waiter w;
  // Nobody else knows this waiter, so only the deadline ends the wait.
  while (Monotonic() < t) (void)Wait(w, t);
}

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

MonoTime MonotonicAt(Clock& clock, WallTime at) {
  const WallTime wall = clock.Now();
  const MonoTime mono = clock.Monotonic();
  // If the wall clock shows 12:00:00 and `at` is 12:00:05, the result is mono + 5s; an `at` in the
  // past gives a deadline already due.
  return mono + std::chrono::duration_cast<Duration>(at - wall);
}

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(std::chrono::hours(1000)) {}

FakeClock::~FakeClock() = default;

WallTime FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

MonoTime FakeClock::Monotonic() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

bool FakeClock::Wait(internal::Waiter& w, std::optional<MonoTime> deadline) {
  if (!deadline) return WaitNotified(w);
  {
    // Holding mu_ from the deadline check to the registration keeps Advance from moving time in
    // between, which would leave this waiter asleep past its deadline. The order mu_, then w.mu,
    // is the one Advance uses; reversing it could deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    std::lock_guard<std::mutex> wlock(w.mu);
    if (*deadline <= mono_) {
      const bool notified = w.notified;
      w.notified = false;
      return notified;
    }
    // Clears what an earlier wait on the same waiter may have left; otherwise this wait would end
    // at once.
    w.expired = false;
    sleepers_.push_back({&w, *deadline});
    sleepers_changed_.notify_all();
  }
  bool notified;
  {
    // mu_ is free during the wait, since Advance needs it to wake this thread.
    std::unique_lock<std::mutex> wlock(w.mu);
    w.cv.wait(wlock, [&] { return w.notified || w.expired; });
    notified = w.notified;
    w.notified = false;
  }
  // Advance touches a waiter only under mu_, so once we are off the list (or were taken off
  // by Advance) nobody refers to `w` any more.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(sleepers_.begin(), sleepers_.end(),
                         [&](const Sleeper& s) { return s.waiter == &w; });
  // Still listed only if a notification ended the wait before Advance reached the deadline.
  if (it != sleepers_.end()) {
    sleepers_.erase(it);
    sleepers_changed_.notify_all();
  }
  return notified;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  // With mono_ moved from 10s to 15s, deadlines of 12s and 15s are due and one of 16s stays
  // listed.
  auto due = [&](const Sleeper& s) { return s.deadline <= mono_; };
  for (const Sleeper& s : sleepers_) {
    if (!due(s)) continue;
    std::lock_guard<std::mutex> wlock(s.waiter->mu);
    s.waiter->expired = true;
    s.waiter->cv.notify_one();
  }
  const auto removed = std::erase_if(sleepers_, due);
  if (removed > 0) sleepers_changed_.notify_all();
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

size_t FakeClock::Sleepers() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_.size();
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return sleepers_changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= n; });
}

bool FakeClock::WaitForSleeperAt(MonoTime deadline, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return sleepers_changed_.wait_for(lock, limit, [&] {
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper& s) { return s.deadline == deadline; });
  });
}

std::optional<MonoTime> FakeClock::NextDeadline() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<MonoTime> next;
  for (const Sleeper& s : sleepers_) {
    if (!next || s.deadline < *next) next = s.deadline;
  }
  return next;
}

}  // namespace qn::task
