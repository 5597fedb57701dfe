// The delivery side of remote write, kept free of I/O so that tests drive it directly: the
// bounded queue of compressed batches (oldest dropped first once it holds more than its span
// of data or its bytes) and the exponential back-off with jitter between attempts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/task/clock.h"
#include "core/ts/ts.h"

namespace qn::outputs::remote_write {

// One request's worth: a snappy-compressed WriteRequest.
struct Batch {
  std::string body;
  size_t series = 0;  // samples in it (one per series)
  ts::Ts first;       // the oldest second in it
  ts::Ts last;        // the newest second in it
};

// Batches waiting to be sent, oldest first, plus the one being sent. Not thread-safe: the
// writer guards it with its lock.
class BatchQueue {
 public:
  struct Limits {
    uint32_t span_seconds = 600;          // newest second minus oldest second kept
    size_t max_bytes = size_t{32} << 20;  // compressed bytes kept, the batch in flight included
    size_t max_batches = 1800;
  };
  explicit BatchQueue(Limits limits) : limits_(limits) {}

  // Adds `b` as the newest batch, then drops the oldest data (the batch in flight first) until
  // the limits hold again; the newest batch always stays. Returns the series dropped.
  size_t Push(Batch&& b);

  // Moves the oldest waiting batch into flight. False when none waits or one is in flight.
  bool Take(Batch& out);
  // Whether the batch in flight was dropped by Push since it was taken (the sender gives it up).
  bool InFlightDropped() const { return in_flight_ && in_flight_dropped_; }
  // The batch in flight is finished (sent, refused or given up): it no longer counts.
  void Finish();

  // Drops everything waiting (not the batch in flight); returns the series dropped.
  size_t Clear();

  bool InFlight() const { return in_flight_; }
  size_t Batches() const { return count_; }  // waiting, not counting the one in flight
  size_t Series() const { return series_; }  // waiting
  size_t Bytes() const { return bytes_; }    // waiting plus in flight (unless dropped)

 private:
  Batch& At(size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  const Batch& At(size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  void PopFront();
  bool OverLimits() const;

  Limits limits_;
  std::vector<Batch> slots_;  // ring, grown on demand up to max_batches
  size_t head_ = 0;
  size_t count_ = 0;
  size_t series_ = 0;
  size_t bytes_ = 0;
  bool in_flight_ = false;
  bool in_flight_dropped_ = false;
  size_t in_flight_series_ = 0;
  size_t in_flight_bytes_ = 0;
  ts::Ts in_flight_first_;
};

// Exponential back-off with jitter: the n-th wait in a row is drawn from [d/2, d) with
// d = min(initial * 2^n, max), so that agents that lost the same receiver do not come back in
// step.
class Backoff {
 public:
  // `uniform` returns a number in [0, 1); the default draws from a generator seeded per process.
  Backoff(task::Duration initial, task::Duration max, std::function<double()> uniform = {});
  task::Duration Next();
  void Reset() { attempt_ = 0; }
  int attempts() const { return attempt_; }

 private:
  task::Duration initial_, max_;
  std::function<double()> uniform_;
  int attempt_ = 0;
};

}  // namespace qn::outputs::remote_write
