// The cheap collectors' shared thread. Each member keeps what a collector on its own thread has:
// its check-in state, its ticker subscription (and so its dropped-tick count) and its samples;
// the group runs the members' passes in turn, one wake-up a tick for all of them. A pass that
// overruns the group's budget (a hung read, a slow file system) must not hold the others past
// their second: a watchdog then hands that member the thread it is stuck on, and a new thread
// takes over the rest of the group. The member comes back once its passes are short again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collect/collector.h"
#include "core/task/clock.h"
#include "core/task/go.h"
#include "runtime/robustly.h"

namespace qn::collect {

struct GroupMember {
  std::string checkinName;
  std::chrono::nanoseconds checkinTimeout{0};  // 0: none
  std::string subscription;                    // also the name its dropped ticks are counted by
  std::shared_ptr<SampleQueue> out;
  // Makes the collector: at the first tick, and again after a fatal error unwound a pass (the
  // object may be left half-updated). Null: the collector cannot run on this host (it has said
  // why) and leaves the group.
  std::function<std::unique_ptr<Collector>()> make;
};

struct GroupOptions {
  std::string threadName = "Collectors";  // the group's threads (at most 15 bytes)
  std::string watchName = "CollectorWatch";
  // The longest pass that keeps a member in the group.
  std::chrono::nanoseconds budget = std::chrono::milliseconds(250);
  // The ticker's period: passes start at its whole multiples, where the watchdog looks.
  std::chrono::nanoseconds period = std::chrono::seconds(1);
  task::Clock* clock = nullptr;  // nullptr: task::RealClock()
  // How a fatal error of a pass is survived (logged, counted against the rate limit, the
  // collector made again); giving up ends the process as a task's giving up does.
  robustly::RunOptions run;
};

class CollectorGroup {
 public:
  CollectorGroup(std::shared_ptr<polytick::Ticker> ticker, GroupOptions options);
  // Joins every thread the group started; Run must have returned.
  ~CollectorGroup();
  CollectorGroup(const CollectorGroup&) = delete;
  CollectorGroup& operator=(const CollectorGroup&) = delete;

  // Opens the member's check-in state and subscribes it now; its passes start at its first
  // tick. Thread-safe; members may be added while Run runs, and after it (the ticker stopped):
  // such a member is done at once.
  void Add(GroupMember member);

  // Runs the members' passes on the calling thread until the ticker has stopped and every
  // member is done (its ticks closed, its queue closed, or it could not run), then waits for
  // the threads the group started. A member moved out keeps the calling thread if it is the one
  // stuck: Run then returns once that member is done and the rest of the group has finished.
  void Run();

  // Members that overran the budget and run on threads of their own now.
  size_t Moved() const;

 private:
  struct Slot;
  struct Runner;

  void runRounds(Runner& r);
  bool runPass(Runner& r, Slot& s, polytick::Time tick);
  bool passRobustly(Slot& s, polytick::Time tick);
  // Runs the member's passes on the calling thread: false once it is done, true once its
  // passes have been short for kRejoinAfter ticks in a row and it is back in the group.
  bool ownThread(Slot& s);
  void finish(Slot& s);
  Slot* firstActive();
  void watch();

  static constexpr int kRejoinAfter = 60;

  const std::shared_ptr<polytick::Ticker> ticker_;
  const GroupOptions options_;
  task::Clock& clock_;
  // Raised when a member is added, so that a runner waiting for another member's tick (or for
  // none) looks again.
  const std::shared_ptr<task::Queue<task::Empty>> added_;
  const std::shared_ptr<task::Done> stopWatch_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;      // guarded by mu_; never shrinks
  std::vector<std::unique_ptr<Runner>> runners_;  // guarded by mu_
  Runner* current_ = nullptr;                     // guarded by mu_: the runner the watchdog watches
  std::vector<task::Thread> threads_;             // guarded by mu_: runners started by the watchdog
  size_t moved_ = 0;                              // guarded by mu_
  bool ended_ = false;  // guarded by mu_: the ticker stopped and every member was done
  task::Thread watchdog_;
};

}  // namespace qn::collect
