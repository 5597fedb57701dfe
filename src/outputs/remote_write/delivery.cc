/*
 * Queues compressed batches in a ring and works out the waits between attempts. A batch enters
 * through Push, leaves through Take and stays in bytes_ until Finish, unless Push gives it up
 * earlier. series_ counts waiting batches alone, so Take lowers it at once. Backoff shares no
 * state with the queue.
 */
#include "outputs/remote_write/delivery.h"

#include <algorithm>
#include <random>
#include <utility>

namespace qn::outputs::remote_write {

size_t BatchQueue::Push(Batch&& b) {
  // At least one slot, since At takes a remainder by slots_.size().
  const size_t max_batches = std::max<size_t>(1, limits_.max_batches);
  if (count_ == slots_.size() && slots_.size() < max_batches) {
    // Grows the ring, oldest first in the new one.
    std::vector<Batch> grown(std::min(std::max<size_t>(4, slots_.size() * 2), max_batches));
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(At(i));
    slots_ = std::move(grown);
    head_ = 0;
  }
  size_t dropped = 0;
  if (count_ == slots_.size()) {  // at max_batches: the oldest waiting one makes room
    dropped += At(0).series;
    PopFront();
  }
  series_ += b.series;
  bytes_ += b.body.size();
  At(count_) = std::move(b);
  ++count_;
  while (OverLimits()) {
    // Runs once per flight: the flag keeps Finish from subtracting the same bytes again, and the
    // limits are checked afresh before a waiting batch is lost.
    if (in_flight_ && !in_flight_dropped_) {
      in_flight_dropped_ = true;
      dropped += in_flight_series_;
      bytes_ -= in_flight_bytes_;
      continue;
    }
    if (count_ <= 1) break;
    dropped += At(0).series;
    PopFront();
  }
  return dropped;
}

bool BatchQueue::OverLimits() const {
  if (count_ == 0) return false;
  const Batch& newest = At(count_ - 1);
  if (bytes_ > limits_.max_bytes) return true;
  ts::Ts oldest = At(0).first;
  if (in_flight_ && !in_flight_dropped_) oldest = in_flight_first_;
  // Seconds wrap in 32 bits; a batch stamped after the newest one (a clock step) is not older.
  const uint32_t age = newest.last.value() - oldest.value();
  // Unsigned subtraction carries across the wrap: newest 5 and oldest 4294967295 give an age of 6.
  return age < (1u << 31) && age > limits_.span_seconds;
}

void BatchQueue::PopFront() {
  Batch& b = At(0);
  series_ -= b.series;
  bytes_ -= b.body.size();
  b.body = std::string();
  b.series = 0;
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

bool BatchQueue::Take(Batch& out) {
  if (in_flight_ || count_ == 0) return false;
  Batch& b = At(0);
  in_flight_ = true;
  in_flight_dropped_ = false;
  in_flight_series_ = b.series;
  // Read before the move below takes the body; bytes_ is left alone because the batch still
  // counts.
  in_flight_bytes_ = b.body.size();
  in_flight_first_ = b.first;
  series_ -= b.series;
  out = std::move(b);
  b.body = std::string();
  b.series = 0;
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return true;
}

void BatchQueue::Finish() {
  if (!in_flight_) return;
  if (!in_flight_dropped_) bytes_ -= in_flight_bytes_;
  in_flight_ = false;
  in_flight_dropped_ = false;
  in_flight_series_ = 0;
  in_flight_bytes_ = 0;
}

size_t BatchQueue::Clear() {
  size_t dropped = 0;
  while (count_ > 0) {
    dropped += At(0).series;
    PopFront();
  }
  return dropped;
}

Backoff::Backoff(task::Duration initial, task::Duration max, std::function<double()> uniform)
    : initial_(initial), max_(max), uniform_(std::move(uniform)) {
  if (!uniform_) {
    // The shared pointer lets copies of the function draw from one generator instead of repeating
    // its sequence.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    uniform_ = [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
  }
}

task::Duration Backoff::Next() {
  task::Duration d = initial_;
  // Stopping at max_ keeps d from overflowing however large attempt_ grows.
  for (int i = 0; i < attempt_ && d < max_; ++i) d *= 2;
  d = std::min(d, max_);
  ++attempt_;
  const double u = std::clamp(uniform_(), 0.0, 1.0);
  // With d = 100 ms and u = 0.5 this is 50 + 25 = 75 ms.
  return d / 2 + std::chrono::duration_cast<task::Duration>(d / 2 * u);
}

}  // namespace qn::outputs::remote_write
