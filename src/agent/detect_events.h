// The event-detection task: it sits between the collectors that write the first sample queue
// (disk I/O, disk usage, memory) and the shipping task. Every sample read from `samples` runs
// through the detectors, which may add values to it and raise events, and then goes on to
// `samplesOut`. Events reach the API through a sender task that posts each one on its own.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "api/client.h"
#include "api/endpoints.h"
#include "checkin/checkin.h"
#include "core/task/queue.h"
#include "core/telemetry/telemetry.h"

namespace qn::agent {

using EventQueue = task::Queue<api::Event>;
inline constexpr size_t kEventQueueCapacity = 10;

// One detector: looks at each sample in turn (in the order of the detector list), may add
// values to it and may put events on `events` (waiting while that queue is full).
class Detector {
 public:
  virtual ~Detector() = default;
  virtual void detect(telemetry::Sample& sample, EventQueue& events) = 0;
};

// Posts one event to the API.
using EventPoster = std::function<api::Answer(api::Event& event)>;
// The poster of the process's API client.
EventPoster apiEventPoster(std::shared_ptr<api::Client> client);
// The poster of an agent that runs without the API: the event is only logged, as not sent.
EventPoster noApiEventPoster();

// Posts `event`; CondOk on `state` (ok when the call returned no error); logs the error at
// warning level, or "event <UUID> sent to API" at information level.
void sendEventToApi(api::Event& event, checkin::State& state, const EventPoster& post);

// Runs until `samples` is closed and drained: starts the sender task (check-in state
// "sendEventToApi") and waits until it runs; passes every sample through `detectors` and on
// to `samplesOut`, then reports Ok on `state`; at the end closes the event queue and returns
// once every send has finished.
void detectEvents(task::Queue<telemetry::Sample>& samples,
                  task::Queue<telemetry::Sample>& samplesOut, checkin::State& state,
                  std::vector<std::unique_ptr<Detector>> detectors, EventPoster post);

}  // namespace qn::agent
