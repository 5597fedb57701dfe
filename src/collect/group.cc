#include "collect/group.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/task/select.h"
#include "log/log.h"

namespace qn::collect {

struct CollectorGroup::Slot {
  GroupMember m;
  std::shared_ptr<checkin::State> state;
  std::shared_ptr<polytick::Subscriber> sub;
  std::shared_ptr<TickQueue> ticks;
  // Used only by the one thread that runs the member's passes.
  std::unique_ptr<Collector> c;
  bool done = false;     // guarded by mu_
  bool evicted = false;  // guarded by mu_: runs on a thread of its own
};

// One thread that runs the group's passes, as the watchdog sees it.
struct CollectorGroup::Runner {
  Slot* running = nullptr;  // guarded by mu_: the member whose pass runs now
  task::MonoTime since;     // guarded by mu_: when that pass began
};

CollectorGroup::CollectorGroup(std::shared_ptr<polytick::Ticker> ticker, GroupOptions options)
    : ticker_(std::move(ticker)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : task::RealClock()),
      added_(std::make_shared<task::Queue<task::Empty>>(1)),
      stopWatch_(std::make_shared<task::Done>()) {}

CollectorGroup::~CollectorGroup() {
  stopWatch_->Close();
  watchdog_.Join();
  std::vector<task::Thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (task::Thread& t : threads) t.Join();
}

void CollectorGroup::Add(GroupMember member) {
  auto slot = std::make_unique<Slot>();
  slot->state = member.checkinTimeout > std::chrono::nanoseconds::zero()
                    ? checkin::StartWithTimeout(member.checkinName, member.checkinTimeout)
                    : checkin::Start(member.checkinName);
  slot->sub = ticker_->Subscribe(member.subscription);
  slot->ticks = slot->sub->C();
  slot->m = std::move(member);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) {
      slots_.push_back(std::move(slot));
      slot = nullptr;
    }
  }
  if (slot) {
    // The group has run its course: the ticker stopped, so this member's ticks are closed
    // already and it is done before it starts, as a collector of its own thread would be.
    slot->sub->Unsubscribe();
    slot->state->Exit();
    return;
  }
  (void)added_->TryPut(task::Empty{});
}

size_t CollectorGroup::Moved() const {
  std::lock_guard<std::mutex> lock(mu_);
  return moved_;
}

void CollectorGroup::Run() {
  Runner* root = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runners_.push_back(std::make_unique<Runner>());
    root = runners_.back().get();
    current_ = root;
  }
  watchdog_ = task::Go(options_.watchName, [this] { watch(); });
  runRounds(*root);
  // The runners the watchdog started, each until its members are done; a runner moved out
  // meanwhile is joined in a later round.
  for (;;) {
    std::vector<task::Thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (task::Thread& t : threads) t.Join();
  }
  stopWatch_->Close();
  watchdog_.Join();
}

CollectorGroup::Slot* CollectorGroup::firstActive() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::unique_ptr<Slot>& s : slots_) {
    if (!s->done && !s->evicted) return s.get();
  }
  return nullptr;
}

void CollectorGroup::runRounds(Runner& r) {
  bool stopped = false;
  for (;;) {
    // Every tick queued now, member by member in the order they were added.
    bool any = false;
    for (size_t i = 0;; ++i) {
      Slot* s = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (i >= slots_.size()) break;
        s = slots_[i].get();
        if (s->done || s->evicted) continue;
      }
      std::optional<polytick::Time> tick;
      const task::QueueStatus st = s->ticks->TryGet(tick);
      if (st == task::QueueStatus::kClosed) {
        finish(*s);
      } else if (st == task::QueueStatus::kOk) {
        any = true;
        if (!runPass(r, *s, *tick)) return;
      }
    }
    if (any) continue;

    // Then sleep until the first member's next tick, a new member, or the ticker's stop.
    Slot* lead = firstActive();
    task::Recv<task::Empty> added(*added_);
    std::shared_ptr<task::Done> stop = ticker_->StopCh();
    task::Recv<task::Empty> stopping(*stop);
    if (lead == nullptr) {
      if (stopped || ticker_->Stopped()) {
        // Done, unless a member came meanwhile; a member added from now on is done at once.
        std::lock_guard<std::mutex> lock(mu_);
        const bool active = std::any_of(slots_.begin(), slots_.end(),
                                        [](const auto& s) { return !s->done && !s->evicted; });
        if (active) continue;
        ended_ = true;
        return;
      }
      if (task::Select(added, stopping) == 1) stopped = true;
      continue;
    }
    task::Recv<polytick::Time> tick(*lead->ticks);
    int chosen = 0;
    if (stopped) {
      // The tick queues close right after the stop; wait for that rather than spin on it.
      chosen = task::Select(tick, added);
    } else {
      chosen = task::Select(tick, added, stopping);
    }
    if (chosen == 2) {
      stopped = true;
      continue;
    }
    if (chosen != 0) continue;
    if (tick.closed()) {
      finish(*lead);
      continue;
    }
    // The ticker hands a tick to every subscriber under its lock: taking that lock once lets
    // it finish, so the rest of the group finds this tick in the loop above.
    (void)ticker_->Stopped();
    if (!runPass(r, *lead, *tick.value())) return;
  }
}

bool CollectorGroup::runPass(Runner& r, Slot& s, polytick::Time tick) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    r.running = &s;
    r.since = clock_.Monotonic();
  }
  const bool open = passRobustly(s, tick);
  bool evicted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    r.running = nullptr;
    evicted = s.evicted;
  }
  if (evicted) {
    // Another runner has the group now; this thread stays with the member that held it, until
    // the member is done or back in the group.
    if (!open || !ownThread(s)) finish(s);
    return false;
  }
  if (!open) finish(s);
  return true;
}

bool CollectorGroup::passRobustly(Slot& s, polytick::Time tick) {
  bool open = true;
  robustly::Run(
      [&] {
        if (!s.c) {
          s.c = s.m.make();
          if (!s.c) {
            open = false;
            return;
          }
          // Making it may take a while (a helper process to start): a tick that came meanwhile
          // is served instead of the stale one, as a collector of its own thread that is made
          // before its first tick would.
          if (std::optional<polytick::Time> newer = s.ticks->TryGet()) tick = *newer;
        }
        try {
          open = s.c->Pass(tick, *s.m.out, *s.state);
        } catch (...) {
          s.c.reset();  // made again at the retry: a pass that failed half-way left it unknown
          throw;
        }
      },
      options_.run);
  return open;
}

bool CollectorGroup::ownThread(Slot& s) {
  // Shown under the collector's own name meanwhile, as a collector of its own thread is.
  (void)::pthread_setname_np(::pthread_self(), s.m.subscription.substr(0, 15).c_str());
  int short_passes = 0;
  while (std::optional<polytick::Time> tick = s.ticks->Get()) {
    const task::MonoTime start = clock_.Monotonic();
    if (!passRobustly(s, *tick)) return false;
    if (clock_.Monotonic() - start >= options_.budget / 2) {
      short_passes = 0;
      continue;
    }
    if (++short_passes < kRejoinAfter) continue;
    // A slow start (a file system waking up, a loaded host) does not cost a thread for good.
    {
      std::lock_guard<std::mutex> lock(mu_);
      s.evicted = false;
      --moved_;
    }
    log::Printf("{}: its passes are short again; it runs on the shared thread again",
                s.m.subscription);
    return true;
  }
  return false;
}

void CollectorGroup::finish(Slot& s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (s.done) return;
    s.done = true;
  }
  s.c.reset();
  s.sub->Unsubscribe();
  s.state->Exit();
}

void CollectorGroup::watch() {
  task::Recv<task::Empty> stop(*stopWatch_);
  for (;;) {
    task::MonoTime at;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (current_ != nullptr && current_->running != nullptr) {
        at = current_->since + options_.budget;
      } else {
        // Passes start at the ticks: look once a period, a budget past the tick.
        const task::WallTime now = clock_.Now();
        const auto period = std::chrono::duration_cast<task::WallTime::duration>(options_.period);
        const auto budget = std::chrono::duration_cast<task::WallTime::duration>(options_.budget);
        const auto since_epoch = now.time_since_epoch();
        task::WallTime wall(since_epoch - since_epoch % period + budget);
        if (wall <= now) wall += period;
        at = task::MonotonicAt(clock_, wall);
      }
    }
    task::Timer timer(clock_, at);
    if (task::Select(stop, timer) == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    Runner* r = current_;
    if (r == nullptr || r->running == nullptr || r->running->evicted ||
        clock_.Monotonic() - r->since < options_.budget) {
      continue;
    }
    Slot& stuck = *r->running;
    stuck.evicted = true;
    ++moved_;
    log::Warnf("{}: a pass took more than {} ms; it runs on a thread of its own from now on",
               stuck.m.subscription,
               std::chrono::duration_cast<std::chrono::milliseconds>(options_.budget).count());
    runners_.push_back(std::make_unique<Runner>());
    Runner* next = runners_.back().get();
    current_ = next;
    threads_.push_back(task::Go(options_.threadName, [this, next] { runRounds(*next); }));
  }
}

}  // namespace qn::collect
