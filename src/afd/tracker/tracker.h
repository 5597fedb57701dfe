// The fault tracker: the agents of the family on one host tell each other of faults through
// small files in a shared directory. The writer task turns this agent's new faults into fault
// files; the watcher task acknowledges the other agents' recent files and removes them a few
// seconds later. Both are driven by ticks of the shared ticker.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "afd/fault_detector.h"
#include "api/endpoints.h"
#include "base/error.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/task/go.h"

namespace qn::afd::tracker {

// How long after it was first seen another agent's fault file is removed.
inline constexpr std::chrono::seconds kRemoveAfter{5};

class Tracker {
 public:
  // Settings: set before Start, read-only afterwards.
  std::string NotifyDir;                                          // the shared directory
  std::chrono::nanoseconds Interlude{std::chrono::seconds(120)};  // how old a fault may be
  std::string FaultFileName;  // file name format of this agent's files; "%s" is the event's UUID
  uint64_t Host = 0;
  std::string AgentName;  // files whose name contains it are this agent's own

  // Other agents' fault files seen, with the tick at which each was first seen. The watcher's.
  std::map<std::string, polytick::Time> FaultsSeen;

  Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  // Ends both tasks (nuking their subscriptions) and waits for them.
  ~Tracker();

  // Starts the writer (check-in state "tracker.recordFaults", reading `in`) and the watcher
  // ("tracker.detectFaults", offering other agents' faults to `out`), each under the supervisor.
  // When either ends it nukes the other's subscription, so both end together. Call once.
  void Start(std::shared_ptr<polytick::Subscriber> writer,
             std::shared_ptr<polytick::Subscriber> watcher, std::shared_ptr<EventQueue> in,
             std::shared_ptr<EventQueue> out);
  // Nukes the watcher's subscription.
  void Stop();

  // The writer: until the tick queue or `in` closes, writes a file for each recent event.
  void recordFaults(polytick::TickQueue& ticks, EventQueue& in, checkin::State& state);
  // The watcher: one pass over the directory per tick until the tick queue closes.
  void detectFaults(polytick::TickQueue& ticks, EventQueue& out, checkin::State& state);

  // One event for the writer, given the time of the last tick (zero before the first).
  void recordFault(const api::Event& e, polytick::Time now);
  // One pass of the watcher at tick `t`.
  void watchOnce(polytick::Time t, EventQueue& out, checkin::State& state);

  // The path of this agent's fault file for `uuid`.
  Result<std::string> faultFilePath(const std::string& uuid) const;

 private:
  void acknowledge(const std::string& name, EventQueue& out);

  std::shared_ptr<polytick::Subscriber> subs_;
  std::shared_ptr<polytick::Subscriber> writerSub_;
  std::vector<task::Thread> tasks_;
};

}  // namespace qn::afd::tracker
