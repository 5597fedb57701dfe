// One budget for the descriptors the agent keeps open from one tick to the next, so that files
// kept to save their opening (the process walk's per-process files, the link state's attribute
// files) never take the descriptors that its sockets, its log, the aggregator connection and the
// files read once and closed need: together they stay within the soft descriptor limit less a
// reserve.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/unique_fd.h"

namespace qn::sys {

// The soft limit of open descriptors now (UINT64_MAX when unlimited, 0 when unknown).
uint64_t OpenFileLimit();
// Raises the soft limit of open descriptors to the hard limit (capped at `want` when `want` is
// not 0) and returns the resulting soft limit.
uint64_t RaiseOpenFileLimit(uint64_t want = 0);

// The descriptors all kept files together may hold under a soft limit of `limit`: all but a
// reserve of half the limit, at least kMinReserve and at most kMaxReserve descriptors; none when
// the limit is unknown (0) or no larger than the reserve.
inline constexpr uint64_t kMinReserve = 128;
inline constexpr uint64_t kMaxReserve = 1024;
size_t KeptDescriptorBudget(uint64_t limit);

// The count of kept descriptors against the budget of the current limit. Readers take one unit
// before they keep a descriptor and give it back when they close it; a reader that finds no room
// opens its file for each read instead. Thread-safe.
class DescriptorBudget {
 public:
  using LimitFn = std::function<uint64_t()>;
  // `limit` gives the soft limit; it is read now and on every Refresh.
  explicit DescriptorBudget(LimitFn limit = OpenFileLimit);
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // The budget the agent's readers share.
  static DescriptorBudget& Agent();

  // Reads the limit again; readers that keep files call it once a tick, so that a limit changed
  // while the agent runs is followed.
  void Refresh();
  size_t Capacity() const { return capacity_.load(std::memory_order_relaxed); }
  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  // The units still free, and the units held beyond the capacity (after the limit was lowered),
  // which holders let go of at their next tick.
  size_t Room() const;
  size_t Excess() const;

  // Takes one unit when there is room.
  bool TryTake();
  void Give(size_t n = 1);

 private:
  LimitFn limit_;
  std::atomic<size_t> capacity_{0};
  std::atomic<size_t> held_{0};
};

// A descriptor kept between ticks and counted in a budget: closing it gives its unit back.
class KeptFd {
 public:
  KeptFd() = default;
  KeptFd(KeptFd&& o) noexcept;
  KeptFd& operator=(KeptFd&& o) noexcept;
  KeptFd(const KeptFd&) = delete;
  KeptFd& operator=(const KeptFd&) = delete;
  ~KeptFd() { reset(); }

  // Takes `fd` over when `budget` has room for it; otherwise `fd` stays with the caller.
  bool Keep(UniqueFd& fd, DescriptorBudget& budget);
  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  explicit operator bool() const { return valid(); }
  void reset();

 private:
  UniqueFd fd_;
  DescriptorBudget* budget_ = nullptr;  // set while a descriptor is kept
};

}  // namespace qn::sys
