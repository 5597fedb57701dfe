/*
 * Turns what detectors report for single observations into events with a beginning and an end.
 * Detectors are built by name, and that name also keys the event in progress, so each detector has
 * at most one open at a time. A fault opens or extends that event, and the first observation
 * without one closes it. New and closed events wait in two bounded lists until a caller takes
 * them, and forwarding then copies events onto a queue within a fixed total wait.
 */
#include "afd/fault_detector.h"

#include <algorithm>
#include <utility>

#include "afd/detector/pile_up.h"
#include "afd/detector/stall.h"
#include "base/text.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qn::afd {
namespace {

Result<std::unique_ptr<detector::Detector>> newDetector(std::string_view name) {
  std::string_view detector = name;
  std::string_view config;
  if (std::count(name.begin(), name.end(), ':') == 1) {
    const size_t colon = name.find(':');
    detector = name.substr(0, colon);
    config = name.substr(colon + 1);
  }
  if (detector == "stall") {
    return std::unique_ptr<detector::Detector>(std::make_unique<detector::stall::Detector>(
        config == "disk" ? detector::stall::kDiskConfig : detector::stall::kDefaultConfig));
  }
  if (detector == "pile-up") {
    return std::unique_ptr<detector::Detector>(std::make_unique<detector::pile_up::Detector>());
  }
  return Error("afd: unknown detector \"" + std::string(name) + "\"");
}

void appendBounded(std::deque<EventPtr>& list, EventPtr e) {
  list.push_back(std::move(e));
  while (list.size() > kMaxKeptFaults) list.pop_front();
}

std::vector<EventPtr> take(std::deque<EventPtr>& list) {
  // Only the pointers move out; clear() then removes the emptied slots, so the next call starts
  // from an empty list.
  std::vector<EventPtr> out(std::make_move_iterator(list.begin()),
                            std::make_move_iterator(list.end()));
  list.clear();
  return out;
}

}  // namespace

Error FaultDetector::Register(const std::vector<std::string>& names) {
  std::map<std::string, std::unique_ptr<detector::Detector>, std::less<>> detectors;
  for (const std::string& name : names) {
    auto d = newDetector(name);
    if (!d.ok()) return d.error();
    detectors[name] = std::move(*d);
  }
  // Reached only once every name has been built, so a bad name returns with the old set untouched.
  // A repeated name leaves one detector, the last built.
  detectors_ = std::move(detectors);
  return Error();
}

bool FaultDetector::AddObservation(const telemetry::LittleObservation& o) {
  bool any = false;
  for (const auto& [name, detector] : detectors_) {
    std::optional<detector::Fault> fault = detector->Update(o.Throughput, o.Concurrency);
    auto ongoing = ongoingFaults_.find(name);
    if (!fault) {
      if (ongoing != ongoingFaults_.end()) {
        appendBounded(endedFaults_, std::move(ongoing->second));
        ongoingFaults_.erase(ongoing);
      }
      continue;
    }
    any = true;
    // Duration counts faulty observations: it starts at 1 and grows by 1 with each further one, so
    // three in a row give 3.
    fault->Duration = 1;
    if (ongoing != ongoingFaults_.end()) {
      api::Event& e = *ongoing->second;
      e.Score = std::max(e.Score, fault->Severity);
      e.Duration += 1;
      continue;
    }
    auto e = std::make_shared<api::Event>();
    e->Start = o.Timestamp.value();
    e->UUID = uuid::Rand();
    e->Duration = static_cast<double>(fault->Duration);
    e->Score = fault->Severity;
    e->Category = name;
    // The map copies the pointer before the list takes it by move; in the other order the map
    // would hold null.
    ongoingFaults_.emplace(name, e);
    appendBounded(unrecordedFaults_, std::move(e));
  }
  return any;
}

std::vector<EventPtr> FaultDetector::UnrecordedFaults() { return take(unrecordedFaults_); }

std::vector<EventPtr> FaultDetector::EndedFaults() { return take(endedFaults_); }

bool ForwardFaults(const std::vector<EventPtr>& events, EventQueue& queue, std::string_view name,
                   const std::function<void(api::Event&)>& fill, task::Clock& clock) {
  if (events.empty()) return true;
  // Four events get 125 ms each. The early return for an empty list keeps the divisor above zero.
  const task::Duration budget =
      std::chrono::duration_cast<task::Duration>(kForwardBudget) / events.size();
  bool all = true;
  for (const EventPtr& e : events) {
    // Filling comes before the copy, so the queued event carries the filled fields too.
    fill(*e);
    api::Event copy = *e;
    if (queue.PutFor(copy, budget, clock) != task::QueueStatus::kOk) {
      log::Warnf("unable to send fault event {} to {}", e->UUID, name);
      all = false;
    }
  }
  return all;
}

}  // namespace qn::afd
