// PidIndex: finds the position of a pid's record in a dense array of records that hold their own
// pids. Open addressing with linear probing over positions only (four bytes a slot, no node per
// record); records that move or go are not followed one by one: the index is rebuilt from the
// array after each compaction. Belongs to the array's owner; not locked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qn::sys::ps {

class PidIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The position of `pid`, or kNone; `pidAt(pos)` is the pid of the record at a position.
  template <typename PidAt>
  uint32_t Find(uint32_t pid, const PidAt& pidAt) const {
    if (slots_.empty()) return kNone;
    for (size_t i = home(pid);; i = (i + 1) & mask_) {
      const uint32_t pos = slots_[i];
      if (pos == kNone) return kNone;
      if (pidAt(pos) == pid) return pos;
    }
  }

  // Records that the pid at `pos` (not in the index yet) is the last of `count` records.
  template <typename PidAt>
  void Add(uint32_t pid, uint32_t pos, size_t count, const PidAt& pidAt) {
    // At most three quarters full, so that a probe ends soon.
    if (count * 4 > slots_.size() * 3) {
      size_t size = 64;
      while (size * 3 < count * 4) size *= 2;
      slots_.assign(size, kNone);
      mask_ = size - 1;
      shift_ = 32;
      for (size_t s = size; s > 1; s /= 2) --shift_;
      for (uint32_t p = 0; p + 1 < count; ++p) place(pidAt(p), p);
    }
    place(pid, pos);
  }

  // Indexes the first `count` records afresh (after they were compacted).
  template <typename PidAt>
  void Rebuild(size_t count, const PidAt& pidAt) {
    if (slots_.empty()) return;
    std::fill(slots_.begin(), slots_.end(), kNone);
    for (uint32_t p = 0; p < count; ++p) place(pidAt(p), p);
  }

 private:
  // Fibonacci hashing: pids come in runs, which the multiplication spreads over the table.
  size_t home(uint32_t pid) const { return (pid * 2654435769u) >> shift_; }
  void place(uint32_t pid, uint32_t pos) {
    size_t i = home(pid);
    while (slots_[i] != kNone) i = (i + 1) & mask_;
    slots_[i] = pos;
  }

  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  int shift_ = 32;
};

}  // namespace qn::sys::ps
