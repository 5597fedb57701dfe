#include "core/polytick/polytick.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/fatal_error.h"
#include "base/text.h"
#include "core/polytick/movingavg.h"
#include "core/polytick/polytick_internal.h"
#include "core/task/go.h"
#include "core/task/select.h"
#include "log/log.h"

namespace qn::polytick {

namespace {

class TickerImpl;

class SubscriberImpl final : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<TickerImpl> owner, std::string name, int64_t dropped)
      : ch(std::make_shared<TickQueue>(1)),
        owner(std::move(owner)),
        name(std::move(name)),
        dropped(dropped) {}

  std::shared_ptr<TickQueue> C() override;
  const std::string& Name() const override { return name; }
  void Nuke() override;
  void NukeOnDroppedRate(int64_t max_dropped_pct) override;
  bool NukedByDroppedRate() override;
  void SetPeriod(int64_t period, int64_t phase) override;
  void Unsubscribe() override;

  // Requires the owner's lock.
  void CloseLocked() {
    if (chClosed) return;
    chClosed = true;
    ch->Close();
  }

  // Every field below is guarded by the owner's mux.
  const std::shared_ptr<TickQueue> ch;
  const std::shared_ptr<TickerImpl> owner;
  const std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  int64_t dropped = 0;
  int64_t period = 1;
  int64_t ticksToSkip = 0;
  int64_t minSuccessPct = 0;
  std::optional<MovingAverage> successPct;
};

class TickerImpl final : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(task::Duration period, task::Duration offset, task::Clock& clock)
      : period_(period),
        offset_(offset),
        clock_(clock),
        stopCh_(std::make_shared<task::Done>()),
        finishCh_(std::make_shared<task::Done>()) {}

  ~TickerImpl() override {
    Stop();
    thread_.Join();
    std::lock_guard<std::mutex> lock(watchers_mu_);
    for (auto& w : watchers_) w.Join();
  }

  void Start() {
    thread_ = task::Go("polytick", [this] { Run(); });
  }

  int64_t Dropped() override {
    std::lock_guard<std::mutex> lock(mux);
    return dropped_;
  }

  std::unordered_map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> lock(mux);
    std::unordered_map<std::string, int64_t> details;
    for (const auto& [name, s] : subscribers_) details[name] = s->dropped;
    details["ticker"] = dropped_;
    return details;
  }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return subscribe(name, true);
  }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return subscribe(name, false);
  }

  std::shared_ptr<task::Done> FinishCh() override { return finishCh_; }
  std::shared_ptr<task::Done> StopCh() override { return stopCh_; }

  bool IsSubscribed(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mux);
    return subscribers_.contains(name);
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mux);
    if (stopChClosed_) return;
    stopChClosed_ = true;
    stopCh_->Close();
    MaybeFinishLocked();
  }

  bool Stopped() override {
    std::lock_guard<std::mutex> lock(mux);
    return stopChClosed_;
  }

  std::shared_ptr<Ticker> WithContext(std::shared_ptr<task::Done> cancelled) override {
    std::lock_guard<std::mutex> lock(watchers_mu_);
    watchers_.push_back(task::Go("polytick-ctx", [this, cancelled = std::move(cancelled)] {
      task::Recv cancel(*cancelled), stop(*stopCh_);
      if (task::Select(cancel, stop) == 0) Stop();
    }));
    return shared_from_this();
  }

  // Requires mux: the last unsubscribe after a stop raises finished.
  void MaybeFinishLocked() {
    if (stopChClosed_ && !finishChClosed_ && subscribers_.empty()) {
      finishChClosed_ = true;
      finishCh_->Close();
    }
  }

  // Requires mux. Removes `s` from the map unless a newer subscriber holds its name; returns the
  // map's reference so that the caller can release it after unlocking.
  std::shared_ptr<SubscriberImpl> EraseLocked(SubscriberImpl* s) {
    std::shared_ptr<SubscriberImpl> erased;
    auto it = subscribers_.find(s->name);
    if (it != subscribers_.end() && it->second.get() == s) {
      erased = std::move(it->second);
      subscribers_.erase(it);
    }
    return erased;
  }

  // Guards every field of the ticker and of all its subscribers.
  std::mutex mux;

 private:
  friend void internal::Dispatch(Ticker& ticker, Time t);

  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry) {
    std::shared_ptr<SubscriberImpl> replaced;  // released after the lock
    std::lock_guard<std::mutex> lock(mux);
    int64_t carried = 0;
    auto it = subscribers_.find(name);
    if (it != subscribers_.end()) {
      replaced = it->second;
      carried = replaced->dropped;
      replaced->CloseLocked();
      // Whether or not its queue was still open, its own Unsubscribe must leave the new
      // subscriber in place.
      replaced->unsubscribed = true;
    }
    auto s = std::make_shared<SubscriberImpl>(shared_from_this(), name, carried);
    if (stopChClosed_ || dry) s->CloseLocked();
    subscribers_[name] = s;
    return s;
  }

  void Run() {
    if (offset_ >= task::Duration::zero()) {
      const int64_t n =
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
              .count();
      const int64_t period = period_.count(), offset = offset_.count();
      const int64_t c = n % period;
      if (c != offset) {
        const task::Duration wait(c < offset ? offset - c : offset + period - c);
        // A stop during the alignment is honoured at its end, below; waiting on the stop
        // signal only keeps a stopped ticker from sleeping through a long alignment.
        task::Recv stop(*stopCh_);
        task::Timer aligned(clock_, wait);
        (void)task::Select(stop, aligned);
      }
    }
    task::PeriodicTimer timer(clock_, period_);
    {
      std::lock_guard<std::mutex> lock(mux);
      if (stopChClosed_) {
        CloseAllLocked();
        return;
      }
    }
    Loop(timer, offset_ >= task::Duration::zero());
    std::lock_guard<std::mutex> lock(mux);
    CloseAllLocked();
  }

  void Loop(task::PeriodicTimer& timer, bool first_tick) {
    task::Recv stop(*stopCh_);
    if (first_tick && task::TrySelect(stop) == task::kNoneReady) Dispatch(clock_.Now());
    for (;;) {
      const task::MonoTime due = *timer.Deadline();
      if (task::Select(stop, timer) != 1) break;
      // The timer fires once however late it is, and passes over the periods that went by
      // meanwhile: ticks that reached no subscriber, because this task did not run (the
      // process was stopped, or starved of the processor).
      const int64_t skipped = (*timer.Deadline() - due) / period_ - 1;
      if (skipped > 0) Missed(skipped, clock_.Monotonic() - due);
      Dispatch(timer.fired_at());
    }
  }

  // Counts ticks that the timer passed over as dropped: subscribers see them missing like any
  // dropped tick, and the missed-ticks self metric counts them.
  void Missed(int64_t ticks, task::Duration late) {
    {
      std::lock_guard<std::mutex> lock(mux);
      dropped_ += ticks;
    }
    log::Warnf("ticker: {} ticks of {} were not delivered: the ticker ran {} late", ticks,
               FormatDuration(period_), FormatDuration(late));
  }

  // Dispatch of one tick: never waits on a subscriber and allocates nothing.
  void Dispatch(Time t) {
    std::lock_guard<std::mutex> lock(mux);
    if (stopChClosed_) return;
    for (auto& [name, sp] : subscribers_) {
      SubscriberImpl& s = *sp;
      if (!s.started || s.chClosed) continue;
      if (s.ticksToSkip != 0) {
        --s.ticksToSkip;
        continue;
      }
      s.ticksToSkip = s.period - 1;
      std::optional<Time> pending;
      if (s.ch->TryGet(pending) == task::QueueStatus::kOk) {
        ++s.dropped;
        ++dropped_;
        if (s.minSuccessPct > 0 && !s.lastTickLost) {
          s.lastTickLost = true;
          MovingAverage& ma = *s.successPct;
          ma.val <<= 1;
          if (ma.samples < 31) {
            ++ma.samples;
          } else if (s.minSuccessPct > ma.PercentSuccess()) {
            s.nukedByLostTicks = true;
            s.CloseLocked();
            continue;
          }
        }
      } else if (s.minSuccessPct > 0) {
        s.lastTickLost = false;
        MovingAverage& ma = *s.successPct;
        ma.val = ma.val * 2 + 1;
        if (ma.samples < 31) ++ma.samples;
      }
      (void)s.ch->TryPut(t);
    }
  }

  // Requires mux.
  void CloseAllLocked() {
    for (auto& [name, s] : subscribers_) s->CloseLocked();
  }

  const task::Duration period_;
  const task::Duration offset_;
  task::Clock& clock_;
  // Guarded by mux.
  std::unordered_map<std::string, std::shared_ptr<SubscriberImpl>> subscribers_;
  const std::shared_ptr<task::Done> stopCh_;
  const std::shared_ptr<task::Done> finishCh_;
  bool stopChClosed_ = false;    // guarded by mux
  bool finishChClosed_ = false;  // guarded by mux
  int64_t dropped_ = 0;          // guarded by mux
  task::Thread thread_;
  std::mutex watchers_mu_;
  std::vector<task::Thread> watchers_;  // guarded by watchers_mu_
};

std::shared_ptr<TickQueue> SubscriberImpl::C() {
  std::lock_guard<std::mutex> lock(owner->mux);
  started = true;
  return ch;
}

void SubscriberImpl::Nuke() {
  std::lock_guard<std::mutex> lock(owner->mux);
  CloseLocked();
}

void SubscriberImpl::NukeOnDroppedRate(int64_t max_dropped_pct) {
  std::lock_guard<std::mutex> lock(owner->mux);
  if (max_dropped_pct >= 1 && max_dropped_pct <= 99) {
    minSuccessPct = 100 - max_dropped_pct;
    successPct.emplace();
  } else {
    minSuccessPct = 0;
    successPct.reset();
  }
  lastTickLost = false;
}

bool SubscriberImpl::NukedByDroppedRate() {
  std::lock_guard<std::mutex> lock(owner->mux);
  return nukedByLostTicks;
}

void SubscriberImpl::SetPeriod(int64_t new_period, int64_t phase) {
  std::lock_guard<std::mutex> lock(owner->mux);
  bool changed;
  if (new_period < 1) {
    period = 0;
    ticksToSkip = -1;
    changed = true;
  } else {
    changed = new_period != period;
    period = new_period;
    ticksToSkip = (phase >= 0 && phase < new_period) ? new_period - phase - 1 : 0;
  }
  if (changed && started && !chClosed) {
    std::optional<Time> stale;
    if (ch->TryGet(stale) == task::QueueStatus::kOk && ticksToSkip > 0) --ticksToSkip;
  }
}

void SubscriberImpl::Unsubscribe() {
  std::shared_ptr<SubscriberImpl> erased;  // released after the lock
  std::lock_guard<std::mutex> lock(owner->mux);
  if (!unsubscribed) {
    unsubscribed = true;
    erased = owner->EraseLocked(this);
  }
  CloseLocked();
  owner->MaybeFinishLocked();
}

}  // namespace

namespace internal {

void Dispatch(Ticker& ticker, Time t) { static_cast<TickerImpl&>(ticker).Dispatch(t); }

}  // namespace internal

std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                            task::Clock& clock) {
  if (period <= std::chrono::nanoseconds::zero()) {
    throw qn::FatalError("polytick.New: the period must be positive");
  }
  auto t = std::make_shared<TickerImpl>(period, offset, clock);
  t->Start();
  return t;
}

}  // namespace qn::polytick
