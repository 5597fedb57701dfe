// An adaptive throttler for an expensive periodic task: the task runs on a target interval, but
// its period is stretched, in whole target intervals and up to a ceiling, so that its (smoothed)
// running time stays within a duty cycle of the period.
//
//   auto th = NewAdaptiveThrottler(1s, 60s, 66, std::make_unique<ewma::VariableEWMA>(1.0 / 3));
//   TickerToStructChanAdaptor stop(sub->C());
//   while (true) {
//     auto [at, stopped] = th->Throttle(stop.C().get());
//     if (stopped) break;
//     Collect();
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "core/ewma/ewma.h"
#include "core/task/clock.h"
#include "core/task/go.h"
#include "core/task/queue.h"

namespace qn::taskthrottler {

using Time = task::WallTime;
// A stop signal: Throttle returns early when it is closed or yields a value.
using StopQueue = task::Queue<task::Empty>;

// Belongs to one task; not locked.
class AdaptiveThrottler {
 public:
  virtual ~AdaptiveThrottler() = default;

  // (successful intervals, missed intervals, intervals that overran even the ceiling).
  virtual std::tuple<uint32_t, uint32_t, uint32_t> GetCounters() = 0;
  virtual uint8_t GetDutyCycle() = 0;
  virtual void ResetCounters() = 0;
  // Stores the percentage and recomputes the running-time budget per target interval.
  virtual void SetDutyCycle(uint8_t percent) = 0;
  // Called once before each run; returns when the task may run, with the release time and
  // stopped = false. With `stop`, returns early with the current time and stopped = true as soon
  // as `stop` is closed or yields a value.
  virtual std::pair<Time, bool> Throttle(StopQueue* stop = nullptr) = 0;
};

// What the task's runs cost: a clock that advances only while the calling task runs. The
// default is the calling thread's processor time, so that a process stopped (SIGSTOP) or starved
// in the middle of a run does not count the pause as the task's own running and stretch its
// period for many intervals afterwards.
using RunClock = std::function<task::Duration()>;
// The calling thread's processor time (CLOCK_THREAD_CPUTIME_ID).
task::Duration ThreadCpuTime();

// `target` and `max` intervals (positive), the duty cycle in percent (1..100) and the moving
// average that smooths the running time (in nanoseconds). The release times come from `clock`;
// the running time of a run, from release to the next Throttle, from `run_clock` (null: the
// thread's processor time).
std::unique_ptr<AdaptiveThrottler> NewAdaptiveThrottler(
    task::Duration target, task::Duration max, uint8_t duty_cycle,
    std::unique_ptr<ewma::MovingAverage> runtime_average, task::Clock& clock = task::RealClock(),
    RunClock run_clock = nullptr);

// Turns the end of a tick subscription into a stop signal: a task reads and discards every
// tick until the tick queue is closed, then closes the signal. The ticks themselves are not
// used for timing. The destructor ends the task (and closes the signal) even if the tick queue
// is still open.
class TickerToStructChanAdaptor {
 public:
  explicit TickerToStructChanAdaptor(std::shared_ptr<task::Queue<Time>> ticks);
  ~TickerToStructChanAdaptor();
  TickerToStructChanAdaptor(const TickerToStructChanAdaptor&) = delete;
  TickerToStructChanAdaptor& operator=(const TickerToStructChanAdaptor&) = delete;

  // The stop signal.
  const std::shared_ptr<task::Done>& C() const { return signal_; }

 private:
  std::shared_ptr<task::Queue<Time>> ticks_;
  std::shared_ptr<task::Done> signal_;
  task::Done quit_;
  task::Thread thread_;
};

}  // namespace qn::taskthrottler
