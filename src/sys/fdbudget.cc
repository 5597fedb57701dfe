/*
 * Turns the soft descriptor limit into a capacity and counts units against it with atomics. A
 * KeptFd takes a unit in Keep and returns it in reset, which its destructor and move assignment
 * also use, so the count follows the descriptors. Refresh changes the capacity alone; units
 * already held stay counted, which is how an excess arises.
 */
#include "sys/fdbudget.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace qn::sys {

uint64_t OpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

uint64_t RaiseOpenFileLimit(uint64_t want) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rlim_t target = rl.rlim_max;
  if (want != 0 && want < target) target = want;
  if (target > rl.rlim_cur) {
    struct rlimit raised = rl;
    raised.rlim_cur = target;
    // When the call fails, `rl` keeps the values read above and the old soft limit is returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

size_t KeptDescriptorBudget(uint64_t limit) {
  // Far more than any reader keeps: an unlimited soft limit stays a plain number.
  constexpr uint64_t kMost = uint64_t{1} << 30;
  // For 131, half is 65, raised to 128, which leaves 3; for 20000, half is 10000, cut to 1024,
  // which leaves 18976.
  const uint64_t reserve = std::clamp(limit / 2, kMinReserve, kMaxReserve);
  if (limit <= reserve) return 0;
  return static_cast<size_t>(std::min(limit - reserve, kMost));
}

DescriptorBudget::DescriptorBudget(LimitFn limit) : limit_(std::move(limit)) { Refresh(); }

DescriptorBudget& DescriptorBudget::Agent() {
  static DescriptorBudget budget;
  return budget;
}

void DescriptorBudget::Refresh() {
  capacity_.store(KeptDescriptorBudget(limit_()), std::memory_order_relaxed);
}

size_t DescriptorBudget::Room() const {
  const size_t cap = Capacity(), held = Held();
  return held < cap ? cap - held : 0;
}

size_t DescriptorBudget::Excess() const {
  const size_t cap = Capacity(), held = Held();
  return held > cap ? held - cap : 0;
}

bool DescriptorBudget::TryTake() {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `held`, so the capacity is tested again against the fresh count
    // before each new attempt.
    if (held >= Capacity()) return false;
  } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

void DescriptorBudget::Give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

KeptFd::KeptFd(KeptFd&& o) noexcept
    : fd_(std::move(o.fd_)), budget_(std::exchange(o.budget_, nullptr)) {}

KeptFd& KeptFd::operator=(KeptFd&& o) noexcept {
  if (this != &o) {
    // The old descriptor must give its unit back to its own budget before `budget_` is
    // overwritten.
    reset();
    fd_ = std::move(o.fd_);
    budget_ = std::exchange(o.budget_, nullptr);
  }
  return *this;
}

bool KeptFd::Keep(UniqueFd& fd, DescriptorBudget& budget) {
  reset();
  // Validity is tested first, so an invalid `fd` uses up no unit.
  if (!fd.valid() || !budget.TryTake()) return false;
  fd_ = std::move(fd);
  budget_ = &budget;
  return true;
}

void KeptFd::reset() {
  if (!fd_.valid()) return;
  fd_.reset();
  if (budget_ != nullptr) budget_->Give();
  budget_ = nullptr;
}

}  // namespace qn::sys
