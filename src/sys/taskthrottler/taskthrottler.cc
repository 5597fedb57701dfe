#include "sys/taskthrottler/taskthrottler.h"

#include <time.h>

#include <algorithm>

#include "base/fatal_error.h"
#include "core/task/select.h"

namespace qn::taskthrottler {

namespace {

using std::chrono::nanoseconds;

class MaThrottler final : public AdaptiveThrottler {
 public:
  MaThrottler(task::Duration target, task::Duration max, uint8_t duty_cycle,
              std::unique_ptr<ewma::MovingAverage> average, task::Clock& clock, RunClock run_clock)
      : tgtInterval(target),
        maxInterval(max),
        dutyCycle(duty_cycle),
        maxOkRuntime(target * duty_cycle / 100),
        ewmaRuntime(std::move(average)),
        clock_(clock),
        runClock_(run_clock ? std::move(run_clock) : RunClock(ThreadCpuTime)) {
    if (tgtInterval <= nanoseconds::zero() || maxInterval <= nanoseconds::zero()) {
      throw qn::FatalError("taskthrottler: intervals must be positive");
    }
  }

  std::tuple<uint32_t, uint32_t, uint32_t> GetCounters() override {
    return {successfulIntervals, missedIntervals, missedMaxintervals};
  }
  uint8_t GetDutyCycle() override { return dutyCycle; }
  void ResetCounters() override { successfulIntervals = missedIntervals = missedMaxintervals = 0; }
  void SetDutyCycle(uint8_t percent) override {
    dutyCycle = percent;
    maxOkRuntime = tgtInterval * percent / 100;
  }

  std::pair<Time, bool> Throttle(StopQueue* stop) override {
    const Time now = clock_.Now();
    const task::MonoTime mono_now = clock_.Monotonic();
    nanoseconds wait;
    if (!started_) {
      started_ = true;
      ResetCounters();
      maxOkRuntime = tgtInterval * dutyCycle / 100;
      const nanoseconds r = now.time_since_epoch() % tgtInterval;
      wait = tgtInterval / 10 - r;
      if (wait < nanoseconds::zero()) wait += tgtInterval;
    } else {
      // What the run cost decides the period; the time since its release places the next one.
      wait = Plan(std::max<nanoseconds>(runClock_() - runStart_, std::chrono::milliseconds(1)),
                  std::max<nanoseconds>(mono_now - startingMono_, nanoseconds::zero()));
    }

    if (stop == nullptr) {
      clock_.SleepUntil(mono_now + wait);
    } else {
      task::Recv<task::Empty> stopped(*stop);
      task::Timer timer(clock_, mono_now + wait);
      if (task::Select(stopped, timer) == 0) {
        taskStartingTS = clock_.Now();
        startingMono_ = clock_.Monotonic();
        return {taskStartingTS, true};
      }
    }
    taskStartingTS = now + wait;
    startingMono_ = mono_now + wait;
    runStart_ = runClock_();
    return {taskStartingTS, false};
  }

 private:
  // The wait before the next run, given the running time c of the run that just ended and the
  // time w since its release (c, unless the run waited or the process was stopped).
  nanoseconds Plan(nanoseconds c, nanoseconds w) {
    if (maxOkRuntime <= nanoseconds::zero()) {
      throw qn::FatalError("taskthrottler: the running-time budget is zero");
    }
    ewmaRuntime->Add(static_cast<double>(c.count()));
    double x = ewmaRuntime->Value();
    if (x < 0.01) x = static_cast<double>(c.count());
    const int64_t d = static_cast<int64_t>(x) / maxOkRuntime.count();
    const nanoseconds e = tgtInterval * (d + 1);
    nanoseconds wait = e - w;
    if (wait < nanoseconds::zero()) {
      // The run outlasted its planned period: start at the next whole target interval.
      wait = tgtInterval - w % tgtInterval;
      ++successfulIntervals;
    } else if (e <= maxInterval) {
      if (c > maxOkRuntime) {
        ++missedIntervals;
      } else {
        ++successfulIntervals;
      }
    } else if (w <= maxInterval) {
      wait = maxInterval - w;
      ++missedIntervals;
    } else {
      const nanoseconds m = w % maxInterval;
      wait = maxInterval - m;
      if (maxInterval - m < tgtInterval) wait += tgtInterval;
      ++missedMaxintervals;
    }
    return wait;
  }

  Time taskStartingTS{};
  const nanoseconds tgtInterval;
  const nanoseconds maxInterval;
  uint8_t dutyCycle;
  nanoseconds maxOkRuntime;
  std::unique_ptr<ewma::MovingAverage> ewmaRuntime;
  uint32_t successfulIntervals = 0;
  uint32_t missedIntervals = 0;
  uint32_t missedMaxintervals = 0;

  task::Clock& clock_;
  bool started_ = false;  // taskStartingTS has been set
  // The monotonic twin of taskStartingTS: running times are measured on it, so that a step of
  // the wall clock cannot produce a negative or huge running time.
  task::MonoTime startingMono_{};
  const RunClock runClock_;
  nanoseconds runStart_{};  // runClock_ at the last release
};

}  // namespace

task::Duration ThreadCpuTime() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

std::unique_ptr<AdaptiveThrottler> NewAdaptiveThrottler(
    task::Duration target, task::Duration max, uint8_t duty_cycle,
    std::unique_ptr<ewma::MovingAverage> runtime_average, task::Clock& clock, RunClock run_clock) {
  return std::make_unique<MaThrottler>(target, max, duty_cycle, std::move(runtime_average), clock,
                                       std::move(run_clock));
}

TickerToStructChanAdaptor::TickerToStructChanAdaptor(std::shared_ptr<task::Queue<Time>> ticks)
    : ticks_(std::move(ticks)), signal_(std::make_shared<task::Done>()) {
  thread_ = task::Go("tick-adaptor", [this] {
    task::Recv tick(ticks_);
    task::Recv quit(quit_);
    while (task::Select(tick, quit) == 0 && !tick.closed()) {
    }
    signal_->Close();
  });
}

TickerToStructChanAdaptor::~TickerToStructChanAdaptor() {
  quit_.Close();
  thread_.Join();
}

}  // namespace qn::taskthrottler
