// A simulated disk for the stall tests, counted as the kernel counts a real one in
// /proc/diskstats. Requests arrive at random (Poisson, at a rate that may change every second)
// and are admitted while fewer than `depth` are in flight (the others wait in their submitters,
// not counted); `channels` of them are served at once, in arrival order, each with an
// exponential amount of work. The device works at a speed set per second: 1 healthy, 0.1 ten
// times slower, 0 hung (it answers nothing until its speed comes back).
//
// The counters follow the kernel: completions; the time with I/Os in flight (io_ticks, which a
// reading of /proc/diskstats brings up to date even when nothing completes); the weighted time,
// to which each I/O adds its whole time in flight when it completes; and the I/Os in flight at
// the reading. Everything is drawn from a seeded generator of its own: the same seed gives the
// same disk everywhere.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <queue>
#include <vector>

namespace qn::afd::detector::testing {

// Cumulative counters at the end of a second, in the units of the disk collector's values.
struct DiskCounters {
  double completed = 0;   // "os.disk.<d>.tput"
  double ioUs = 0;        // "os.disk.<d>.total_io_us"
  double weightedUs = 0;  // "os.disk.<d>.weighted_io_us"
  double inFlight = 0;    // "os.disk.<d>.ios_in_progress"
};

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // Uniform in (0, 1).
  double Uniform() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
  }
  double Exponential(double mean) { return -mean * std::log(Uniform()); }
  double Normal() {
    return std::sqrt(-2 * std::log(Uniform())) * std::cos(6.283185307179586 * Uniform());
  }

 private:
  uint64_t state_;
};

class SimulatedDisk {
 public:
  // `service` is the mean work of one I/O in seconds at speed 1.
  SimulatedDisk(uint64_t seed, int channels, double service, int depth = 128)
      : random_(seed), channels_(channels), service_(service), depth_(depth) {}

  // Runs one more second with `rate` arrivals per second at the device speed `speed`; the
  // counters at its end.
  const DiskCounters& Second(double rate, double speed) {
    const double end = now_ + 1;
    double arrival = rate > 0 ? now_ + random_.Exponential(1 / rate) : kNever;
    for (;;) {
      const double done =
          serving_.empty() || speed <= 0 ? kNever : now_ + (serving_.top().finish - work_) / speed;
      const double next = std::min({arrival, done, end});
      if (inFlight_ > 0) counters_.ioUs += (next - now_) * 1e6;
      work_ += (next - now_) * speed;
      now_ = next;
      if (next == end) break;
      if (next == done) {
        counters_.weightedUs += (now_ - serving_.top().admitted) * 1e6;
        counters_.completed += 1;
        serving_.pop();
        --inFlight_;
        if (!waiting_.empty()) {
          Serve(waiting_.front());
          waiting_.pop_front();
        }
        if (outside_ > 0) {
          --outside_;
          Admit();
        }
      } else {
        arrival = now_ + random_.Exponential(1 / rate);
        if (inFlight_ < depth_) {
          Admit();
        } else {
          ++outside_;
        }
      }
    }
    counters_.inFlight = inFlight_;
    return counters_;
  }

  Random& random() { return random_; }

 private:
  static constexpr double kNever = std::numeric_limits<double>::infinity();
  struct Serving {
    double finish;  // in work done by a channel since the start
    double admitted;
    bool operator>(const Serving& o) const { return finish > o.finish; }
  };

  void Admit() {
    ++inFlight_;
    if (static_cast<int>(serving_.size()) < channels_) {
      Serve(now_);
    } else {
      waiting_.push_back(now_);
    }
  }
  void Serve(double admitted) { serving_.push({work_ + random_.Exponential(service_), admitted}); }

  Random random_;
  int channels_;
  double service_;
  int depth_;
  double now_ = 0;
  double work_ = 0;  // work done by each busy channel so far (speed integrated over time)
  int inFlight_ = 0;
  int outside_ = 0;  // arrived, waiting for room below the depth
  std::priority_queue<Serving, std::vector<Serving>, std::greater<>> serving_;
  std::deque<double> waiting_;  // admission times of the admitted I/Os not yet served
  DiskCounters counters_;
};

}  // namespace qn::afd::detector::testing
