// Waiting on several sources at once: receives from queues, one-shot timers and periodic timers.
// Select blocks until one case is ready, performs it (takes the item, notes the close, or fires
// the timer) and returns its index; when several are ready the scan starts at a rotating
// position, so no ready case is starved.
//
//   task::Recv tick(ticks), stop(*stop_ch);
//   task::Timer limit(clock, std::chrono::seconds(5));
//   switch (task::Select(tick, stop, limit)) {
//     case 0: if (tick.closed()) return; Use(*tick.value()); break;
//     case 1: return;            // stop signalled (closed or a value)
//     case 2: TimedOut(); break;
//   }
//
// A thread waits without polling: it links itself into each queue's waiter list and sleeps on
// its own condition variable until a queue changes or the earliest timer deadline passes.
// All timers of one Select must use the same Clock.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include "base/source_location.h"

#include "core/task/clock.h"
#include "core/task/queue.h"

namespace qn::task {

// One source of a Select.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // Performs the case if it is ready now; true if it was.
  virtual bool TryFire() = 0;
  // Queue cases: link/unlink a waiter that must be notified when the case may have become ready.
  virtual void Register(internal::WaitLink*) {}
  virtual void Unregister(internal::WaitLink*) {}
  // Timer cases: the monotonic time at which the case becomes ready, and its clock.
  virtual std::optional<MonoTime> Deadline() const { return std::nullopt; }
  virtual Clock* clock() const { return nullptr; }
};

// Receives one item from a queue. After it was chosen, value() holds the item, or closed() is
// true when the queue was closed and drained. Reusable across Selects. Waits for the queue's
// lock are recorded at the place where the case was made.
template <typename T>
class Recv final : public SelectCase {
 public:
  explicit Recv(Queue<T>& q, SourceLocation where = SourceLocation::current())
      : q_(&q), where_(where) {}
  explicit Recv(const std::shared_ptr<Queue<T>>& q,
                SourceLocation where = SourceLocation::current())
      : q_(q.get()), where_(where) {}

  bool TryFire() override {
    MutexLock lock(q_->mu_, where_);
    const QueueStatus s = q_->PopLocked(value_);
    closed_ = s == QueueStatus::kClosed;
    return s != QueueStatus::kEmpty;
  }
  void Register(internal::WaitLink* link) override { q_->AddReader(link, where_); }
  void Unregister(internal::WaitLink* link) override { q_->RemoveReader(link, where_); }

  bool closed() const { return closed_; }
  std::optional<T>& value() { return value_; }

 private:
  Queue<T>* q_;
  SourceLocation where_;
  std::optional<T> value_;
  bool closed_ = false;
};

// A one-shot timer: ready once its deadline has passed, then spent until Reset.
class Timer final : public SelectCase {
 public:
  // Fires `after` from now (at once for after <= 0).
  Timer(Clock& clock, Duration after) : clock_(&clock), deadline_(clock.Monotonic() + after) {}
  // Fires at the monotonic time `at`.
  Timer(Clock& clock, MonoTime at) : clock_(&clock), deadline_(at) {}

  void Reset(Duration after) { deadline_ = clock_->Monotonic() + after; }
  void ResetAt(MonoTime at) { deadline_ = at; }
  // Disarms the timer.
  void Stop() { deadline_.reset(); }
  bool Armed() const { return deadline_.has_value(); }

  bool TryFire() override {
    if (!deadline_ || clock_->Monotonic() < *deadline_) return false;
    deadline_.reset();
    return true;
  }
  std::optional<MonoTime> Deadline() const override { return deadline_; }
  Clock* clock() const override { return clock_; }

 private:
  Clock* clock_;
  std::optional<MonoTime> deadline_;
};

// A periodic timer: ready at first + k × period. Like a ticker whose queue holds one tick,
// periods missed while nobody selected on it collapse into one firing, and the phase is kept.
class PeriodicTimer final : public SelectCase {
 public:
  // First firing one period from now.
  PeriodicTimer(Clock& clock, Duration period) : PeriodicTimer(clock, period, period) {}
  // First firing `first` from now; `period` must be positive.
  PeriodicTimer(Clock& clock, Duration period, Duration first)
      : clock_(&clock), period_(period), next_(clock.Monotonic() + first) {
    if (period <= Duration::zero()) throw qn::FatalError("task::PeriodicTimer: period must be > 0");
  }

  // The wall-clock time of the last firing.
  WallTime fired_at() const { return fired_at_; }
  Duration period() const { return period_; }

  bool TryFire() override {
    const MonoTime now = clock_->Monotonic();
    if (now < next_) return false;
    fired_at_ = clock_->Now();
    next_ += period_;
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
    return true;
  }
  std::optional<MonoTime> Deadline() const override { return next_; }
  Clock* clock() const override { return clock_; }

 private:
  Clock* clock_;
  Duration period_;
  MonoTime next_;
  WallTime fired_at_;
};

// Returned by TrySelect when no case is ready.
inline constexpr int kNoneReady = -1;

namespace internal {

// `where` is recorded with the time a blocking Select waited (core/task/contention.h).
int SelectImpl(SelectCase* const* cases, WaitLink* links, size_t n, bool block,
               const SourceLocation& where);

}  // namespace internal

// Blocks until one of the cases is ready, performs it and yields its index (0-based, in
// argument order): use it as an int, `switch (task::Select(a, b))`. It is a type rather than a
// function only so that the caller's place can follow the cases as a default argument.
template <typename... Cases>
class Select {
 public:
  explicit Select(Cases&... cases, SourceLocation where = SourceLocation::current()) {
    static_assert(sizeof...(Cases) > 0, "Select needs at least one case");
    std::array<SelectCase*, sizeof...(Cases)> list{&cases...};
    std::array<internal::WaitLink, sizeof...(Cases)> links{};
    chosen_ = internal::SelectImpl(list.data(), links.data(), list.size(), true, where);
  }
  operator int() const { return chosen_; }  // NOLINT(google-explicit-constructor)

 private:
  int chosen_;
};
template <typename... Cases>
Select(Cases&...) -> Select<Cases...>;

// Performs one ready case and returns its index, or kNoneReady without waiting.
template <typename... Cases>
int TrySelect(Cases&... cases) {
  static_assert(sizeof...(Cases) > 0, "TrySelect needs at least one case");
  std::array<SelectCase*, sizeof...(Cases)> list{&cases...};
  return internal::SelectImpl(list.data(), nullptr, list.size(), false, SourceLocation::current());
}

}  // namespace qn::task
