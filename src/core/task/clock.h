// Time for tasks: the wall clock, the monotonic clock and waiting until a monotonic deadline,
// behind one interface so that tests can drive time with a FakeClock instead of sleeping.
// Everything that waits with a deadline (Select with timers, Sleep, Queue::PutFor) waits through
// a Clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace qn::task {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

namespace internal {

// The parking place of one waiting thread. Queues and fake clocks wake it by setting a flag
// under `mu` and signalling `cv`; it lives on the waiting thread's stack and must stay
// registered nowhere once that thread returns.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;  // guarded by mu: a queue it waits on changed
  bool expired = false;   // guarded by mu: a fake clock passed its deadline

  void Notify() {
    std::lock_guard<std::mutex> lock(mu);
    notified = true;
    cv.notify_one();
  }
};

}  // namespace internal

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time (the time stamped on ticks and samples).
  virtual WallTime Now() = 0;
  // Monotonic time (deadlines and intervals).
  virtual MonoTime Monotonic() = 0;

  // Blocks until `w` is notified (returns true, consuming the notification) or until the
  // monotonic `deadline` has passed (returns false). Without a deadline it waits for a
  // notification only. May return true spuriously; callers re-check their condition.
  virtual bool Wait(internal::Waiter& w, std::optional<MonoTime> deadline) = 0;

  // Sleeps for `d` (nothing for d <= 0).
  void Sleep(Duration d);
  // Sleeps until the monotonic time `t`.
  void SleepUntil(MonoTime t);
};

// The process-wide real clock (system_clock and steady_clock). Thread-safe and stateless.
Clock& RealClock();

// The monotonic time at which `clock`'s wall clock shows `at`, unless the wall clock is stepped
// meanwhile. A moment chosen on the wall clock (a second within the minute) is waited for at
// this deadline, so that a step of the wall clock neither delays nor hastens it by the step.
MonoTime MonotonicAt(Clock& clock, WallTime at);

// A clock that moves only when told to. Wall and monotonic time advance together; threads that
// wait with a deadline are woken when Advance passes it. Thread-safe.
class FakeClock final : public Clock {
 public:
  // Starts at the given wall time; monotonic time starts at an arbitrary fixed point.
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;

  WallTime Now() override;
  MonoTime Monotonic() override;
  bool Wait(internal::Waiter& w, std::optional<MonoTime> deadline) override;

  // Moves both clocks forward by `d` and wakes every waiter whose deadline is now due.
  void Advance(Duration d);
  // Steps the wall clock alone by `d` (either sign), as an operator or a time daemon may;
  // monotonic time and the waiters' deadlines stay as they are.
  void StepWall(Duration d);
  // Number of threads currently waiting with a deadline.
  size_t Sleepers();
  // Blocks (in real time, at most `limit`) until at least `n` threads wait with a deadline.
  // Tests use it to know that a task reached its next wait before they advance the clock.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Blocks (in real time, at most `limit`) until a thread waits with exactly `deadline`: tests
  // use it to know that one particular wait (a retry pause, a time-out) has begun.
  bool WaitForSleeperAt(MonoTime deadline,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The earliest deadline of the current sleepers, if any.
  std::optional<MonoTime> NextDeadline();

 private:
  struct Sleeper {
    internal::Waiter* waiter;
    MonoTime deadline;
  };

  std::mutex mu_;
  std::condition_variable sleepers_changed_;
  WallTime wall_;                  // guarded by mu_
  MonoTime mono_;                  // guarded by mu_
  std::vector<Sleeper> sleepers_;  // guarded by mu_
};

}  // namespace qn::task
