// One clock that many named tasks share. Each subscriber gets its own tick queue of capacity
// one: a tick it has not taken when the next one is due is replaced and counted as dropped, so
// a slow subscriber never delays the clock or the others. Stopping the ticker closes every tick
// queue (how periodic tasks learn of shutdown); "finished" is raised once the ticker is stopped
// and every subscriber has unsubscribed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/task/clock.h"
#include "core/task/queue.h"

namespace qn::polytick {

// A tick: the wall-clock time at which it fired.
using Time = task::WallTime;
using TickQueue = task::Queue<Time>;

// One named subscription. Every operation except Name takes the owner ticker's lock.
class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // Marks the subscriber started (only started subscribers receive ticks) and returns its tick
  // queue. Read ticks from it until it is closed.
  virtual std::shared_ptr<TickQueue> C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the tick queue if still open; the name stays registered until Unsubscribe.
  virtual void Nuke() = 0;
  // With 1 <= max_dropped_pct <= 99, closes the tick queue when, over the last 32 recorded
  // outcomes, fewer than (100 - max_dropped_pct) percent were deliveries. Any other value turns
  // the rule off.
  virtual void NukeOnDroppedRate(int64_t max_dropped_pct) = 0;
  // Whether the drop-rate rule closed the tick queue.
  virtual bool NukedByDroppedRate() = 0;
  // Delivers every `period`-th tick, first after skipping period - phase - 1 ticks when
  // 0 <= phase < period (else on the next tick). A period below 1 pauses delivery.
  virtual void SetPeriod(int64_t period, int64_t phase) = 0;
  // Removes the name (once), closes the tick queue (once) and raises finished when the ticker
  // is stopped and this was the last subscriber.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;

  // Total ticks dropped over all subscribers since creation, plus the ticks that reached no
  // subscriber because the ticker's own task did not run when they were due (the process was
  // stopped or starved; each such gap is also logged once at warning level).
  virtual int64_t Dropped() = 0;
  // Dropped ticks per subscriber name, plus "ticker" holding the total (written last).
  virtual std::unordered_map<std::string, int64_t> DroppedDetails() = 0;
  // Registers `name` like Subscribe, but the returned subscriber's queue is already closed: it
  // never receives a tick but holds back finished until it unsubscribes.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Closed once the ticker is stopped and no subscriber is left.
  virtual std::shared_ptr<task::Done> FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Stops the ticker (only the first call acts): every tick queue gets closed.
  virtual void Stop() = 0;
  // Closed by Stop.
  virtual std::shared_ptr<task::Done> StopCh() = 0;
  virtual bool Stopped() = 0;
  // Subscribes under `name`. An earlier subscriber of that name is closed and replaced; its
  // drop count carries over and its own Unsubscribe becomes harmless.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // Stops the ticker when `cancelled` is closed (or yields a value) before the ticker stops.
  // Returns this ticker.
  virtual std::shared_ptr<Ticker> WithContext(std::shared_ptr<task::Done> cancelled) = 0;
};

// Starts a ticker with the given period (> 0). With offset >= 0 its ticks are aligned so that
// they fall at offset past whole multiples of the period since the Unix epoch (period = offset
// = 1s: at whole seconds), with a first tick right after the alignment; with a negative offset
// the first tick comes one period after the start. Returns at once; the ticker's task runs until
// Stop, and the ticker's destructor stops and joins it.
std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                            task::Clock& clock = task::RealClock());

}  // namespace qn::polytick
