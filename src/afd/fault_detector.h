// The agent's fault-detector registry: named detectors run over each observation; a fault opens
// an API event that lasts while the faults go on (Duration counts the seconds, Score keeps the
// worst severity). New events and ended ones are kept, 15 at most each, until taken.
//
// Events are shared: the event in progress is the same object in the new list and, once it
// ends, in the ended list, so what happens to it later is visible through all of them.
// A registry belongs to the one task that feeds it; it has no lock.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "afd/detector/detector.h"
#include "api/endpoints.h"
#include "base/error.h"
#include "core/task/clock.h"
#include "core/task/queue.h"
#include "core/telemetry/telemetry.h"

namespace qn::afd {

using EventPtr = std::shared_ptr<api::Event>;
using EventQueue = task::Queue<api::Event>;

// How many new or ended events are kept before the oldest is dropped.
inline constexpr size_t kMaxKeptFaults = 15;
// The total time ForwardFaults may wait for room.
inline constexpr std::chrono::milliseconds kForwardBudget{500};

class FaultDetector {
 public:
  // Replaces the detectors by those named. "stall:disk" is the stall detector with the disk
  // configuration, "stall" (with any other or no configuration after one ":") the default one,
  // "pile-up" the pile-up detector; a name with more than one ":" is taken whole. Any other
  // name fails with `afd: unknown detector "<name>"` and leaves the detectors as they were.
  Error Register(const std::vector<std::string>& names);

  // Runs every detector over `o`; true when any reported a fault.
  bool AddObservation(const telemetry::LittleObservation& o);

  // The new (ended) events since the last call, oldest first; the list is left empty.
  std::vector<EventPtr> UnrecordedFaults();
  std::vector<EventPtr> EndedFaults();

 private:
  std::map<std::string, std::unique_ptr<detector::Detector>, std::less<>> detectors_;
  std::map<std::string, EventPtr, std::less<>> ongoingFaults_;
  std::deque<EventPtr> unrecordedFaults_;
  std::deque<EventPtr> endedFaults_;
};

// Fills each event (through `fill`, which sets host, type, message and so on) and puts a copy on
// `queue`, waiting at most 500 ms / n for room per event. An event that does not fit in time is
// dropped with the warning "unable to send fault event <uuid> to <name>". True when all were
// delivered.
bool ForwardFaults(const std::vector<EventPtr>& events, EventQueue& queue, std::string_view name,
                   const std::function<void(api::Event&)>& fill,
                   task::Clock& clock = task::RealClock());

}  // namespace qn::afd
