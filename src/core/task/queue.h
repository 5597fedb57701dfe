// Bounded queues between tasks: many writers, one or more readers, a fixed-capacity ring that
// never allocates after construction. Closing a queue refuses further items and ends the
// readers' loops once the queue is drained. Queues can be waited on together with timers in
// Select (core/task/select.h).
//
//   auto q = std::make_shared<task::Queue<Sample>>(400);
//   q->Put(std::move(s));              // waits while full; false once closed
//   while (auto s = q->Get()) ...      // ends when closed and drained
//   q->Close();
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include "base/source_location.h"

#include "base/fatal_error.h"
#include "core/task/clock.h"
#include "core/task/contention.h"
#include "core/task/mutex.h"
#include "core/task/registry.h"

namespace qn::task {

template <typename T>
class Recv;

namespace internal {

// One waiter's entry in one queue's list; lives on the waiting thread's stack and is linked
// only under the queue's lock.
struct WaitLink {
  Waiter* waiter = nullptr;
  WaitLink* prev = nullptr;
  WaitLink* next = nullptr;
};

// Intrusive list of waiters; the owner's lock guards it.
class WaitList {
 public:
  void Add(WaitLink* link) {
    link->prev = tail_;
    link->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = link;
    } else {
      head_ = link;
    }
    tail_ = link;
  }
  void Remove(WaitLink* link) {
    if (link->prev != nullptr) {
      link->prev->next = link->next;
    } else {
      head_ = link->next;
    }
    if (link->next != nullptr) {
      link->next->prev = link->prev;
    } else {
      tail_ = link->prev;
    }
    link->prev = link->next = nullptr;
  }
  void NotifyAll() {
    for (WaitLink* l = head_; l != nullptr; l = l->next) l->waiter->Notify();
  }

 private:
  WaitLink* head_ = nullptr;
  WaitLink* tail_ = nullptr;
};

}  // namespace internal

// Outcome of a non-blocking or time-limited operation.
enum class QueueStatus {
  kOk,        // the item was put or taken
  kFull,      // TryPut: no room (the item was left untouched)
  kEmpty,     // TryGet: nothing queued
  kClosed,    // the queue is closed (and, for a get, drained)
  kTimedOut,  // PutFor/PutUntil: still full when the time limit passed
};

template <typename T>
class Queue {
 public:
  // `capacity` must be at least 1.
  explicit Queue(size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw qn::FatalError("task::Queue: capacity must be at least 1");
    slotCount_ = std::min(capacity, kFirstSlots);
    slots_ = std::make_unique<std::optional<T>[]>(slotCount_);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const { return capacity_; }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Closes the queue: later puts fail, waiting writers return false, readers get the items
  // still queued and then learn of the close. Returns false if it was already closed.
  bool Close(SourceLocation where = SourceLocation::current()) {
    MutexLock lock(mu_, where);
    if (closed_) return false;
    closed_ = true;
    readers_.NotifyAll();
    writers_.NotifyAll();
    return true;
  }

  // Waits for room and puts `v`. Returns false (dropping `v`) when the queue is or gets closed.
  bool Put(T v, SourceLocation where = SourceLocation::current()) {
    return PutWait(v, nullptr, std::nullopt, where) == QueueStatus::kOk;
  }

  // Puts without waiting: kOk, kFull or kClosed. `v` is moved from only on kOk.
  QueueStatus TryPut(T&& v, SourceLocation where = SourceLocation::current()) {
    MutexLock lock(mu_, where);
    return PushLocked(v);
  }
  QueueStatus TryPut(const T& v, SourceLocation where = SourceLocation::current()) {
    T copy(v);
    return TryPut(std::move(copy), where);
  }

  // Waits at most `limit` (measured on `clock`) for room: kOk, kTimedOut or kClosed. `v` is
  // moved from only on kOk.
  QueueStatus PutFor(T& v, Duration limit, Clock& clock = RealClock(),
                     SourceLocation where = SourceLocation::current()) {
    return PutWait(v, &clock, clock.Monotonic() + limit, where);
  }
  QueueStatus PutUntil(T& v, MonoTime deadline, Clock& clock = RealClock(),
                       SourceLocation where = SourceLocation::current()) {
    return PutWait(v, &clock, deadline, where);
  }

  // Waits for an item. Empty once the queue is closed and drained.
  std::optional<T> Get(SourceLocation where = SourceLocation::current()) {
    std::optional<T> out;
    {
      MutexLock lock(mu_, where);
      if (PopLocked(out) != QueueStatus::kEmpty) return out;
    }
    const MonoTime start = internal::BlockStart();
    const internal::WaitMark waiting("receive", where);
    internal::Waiter w;
    internal::WaitLink link{&w};
    {
      MutexLock lock(mu_, where);
      readers_.Add(&link);
      while (PopLocked(out) == QueueStatus::kEmpty) {
        mu_.unlock();
        (void)RealClock().Wait(w, std::nullopt);
        mu_.Lock(where);
      }
      readers_.Remove(&link);
    }
    internal::BlockEnd(start, "receive", where);
    return out;
  }

  // Takes an item without waiting: kOk (into `out`), kEmpty or kClosed (closed and drained).
  QueueStatus TryGet(std::optional<T>& out, SourceLocation where = SourceLocation::current()) {
    MutexLock lock(mu_, where);
    return PopLocked(out);
  }
  // An item if one is queued now.
  std::optional<T> TryGet(SourceLocation where = SourceLocation::current()) {
    std::optional<T> out;
    (void)TryGet(out, where);
    return out;
  }

 private:
  friend class Recv<T>;

  // Requires mu_. Moves from `v` only on success.
  QueueStatus PushLocked(T& v) {
    if (closed_) return QueueStatus::kClosed;
    if (count_ == capacity_) return QueueStatus::kFull;
    if (count_ == slotCount_) grow();
    size_t tail = head_ + count_;
    if (tail >= slotCount_) tail -= slotCount_;
    slots_[tail].emplace(std::move(v));
    ++count_;
    readers_.NotifyAll();
    return QueueStatus::kOk;
  }

  // Requires mu_. Items queued before a close are still handed out.
  QueueStatus PopLocked(std::optional<T>& out) {
    if (count_ == 0) {
      out.reset();
      return closed_ ? QueueStatus::kClosed : QueueStatus::kEmpty;
    }
    out.emplace(std::move(*slots_[head_]));
    slots_[head_].reset();
    if (++head_ == slotCount_) head_ = 0;
    --count_;
    writers_.NotifyAll();
    return QueueStatus::kOk;
  }

  QueueStatus PutWait(T& v, Clock* clock, std::optional<MonoTime> deadline,
                      const SourceLocation& where) {
    {
      MutexLock lock(mu_, where);
      QueueStatus s = PushLocked(v);
      if (s != QueueStatus::kFull) return s;
    }
    const MonoTime start = internal::BlockStart();
    const internal::WaitMark waiting("send", where);
    Clock& c = clock != nullptr ? *clock : RealClock();
    internal::Waiter w;
    internal::WaitLink link{&w};
    QueueStatus s;
    {
      MutexLock lock(mu_, where);
      writers_.Add(&link);
      while ((s = PushLocked(v)) == QueueStatus::kFull) {
        if (deadline && c.Monotonic() >= *deadline) {
          s = QueueStatus::kTimedOut;
          break;
        }
        mu_.unlock();
        (void)c.Wait(w, deadline);
        mu_.Lock(where);
      }
      writers_.Remove(&link);
    }
    internal::BlockEnd(start, "send", where);
    return s;
  }

  // Requires mu_. Doubles the ring (up to the capacity), keeping the items in order.
  void grow() {
    const size_t n = std::min(capacity_, slotCount_ * 2);
    auto slots = std::make_unique<std::optional<T>[]>(n);
    for (size_t i = 0; i < count_; ++i) {
      size_t at = head_ + i;
      if (at >= slotCount_) at -= slotCount_;
      slots[i].emplace(std::move(*slots_[at]));
    }
    slots_ = std::move(slots);
    slotCount_ = n;
    head_ = 0;
  }

  void AddReader(internal::WaitLink* link, const SourceLocation& where) {
    MutexLock lock(mu_, where);
    readers_.Add(link);
  }
  void RemoveReader(internal::WaitLink* link, const SourceLocation& where) {
    MutexLock lock(mu_, where);
    readers_.Remove(link);
  }

  // The ring starts small and grows as the queue first gets deeper: a queue of hundreds of
  // places that holds one or two items at a time keeps a few slots, not hundreds.
  static constexpr size_t kFirstSlots = 16;

  const size_t capacity_;
  mutable Mutex mu_{"task::Queue"};
  std::unique_ptr<std::optional<T>[]> slots_;  // ring of slotCount_ slots; guarded by mu_
  size_t slotCount_ = 0;                       // guarded by mu_
  size_t head_ = 0;                            // guarded by mu_
  size_t count_ = 0;                           // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  internal::WaitList readers_;                 // guarded by mu_: waiting for an item or close
  internal::WaitList writers_;                 // guarded by mu_: waiting for room or close
};

// A payload-free item for signal queues.
struct Empty {};

// A signal raised once by closing it (a cancellation or "done" signal). Wait for it with
// Select(Recv(done), ...) or Wait(); nothing is ever put into it.
class Done : public Queue<Empty> {
 public:
  Done() : Queue<Empty>(1) {}
  // Blocks until the signal is raised.
  void Wait(SourceLocation where = SourceLocation::current()) { (void)Get(where); }
};

}  // namespace qn::task
