#include "agent/detect_events.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/task/go.h"
#include "core/telemetry/sample_queue.h"
#include "log/log.h"

namespace qn::agent {

EventPoster apiEventPoster(std::shared_ptr<api::Client> client) {
  return [client = std::move(client)](api::Event& event) { return client->Events.Create(event); };
}

EventPoster noApiEventPoster() {
  return [](api::Event& event) {
    api::Answer answer;
    answer.error = Error(fmt::format("event {} ({}) not sent: the agent runs without the API",
                                     event.UUID, event.Message));
    return answer;
  };
}

void sendEventToApi(api::Event& event, checkin::State& state, const EventPoster& post) {
  api::Answer answer = post(event);
  state.CondOk(answer.error.ok());
  if (!answer.error.ok()) {
    log::Warnln(answer.error);
    return;
  }
  log::Println("event", event.UUID, "sent to API");
}

namespace {

// Reads `events` until it is closed, posting each event from a task of its own, and returns
// once every post has finished. `started` is closed as soon as it runs.
void sendEvents(EventQueue& events, task::Queue<int>& started, const EventPoster& post) {
  std::shared_ptr<checkin::State> state = checkin::Start("sendEventToApi");
  checkin::ExitGuard exit(state);
  started.Close();
  std::vector<task::Thread> sends;
  while (std::optional<api::Event> event = events.Get()) {
    sends.push_back(task::Go("sendEventToApi", [e = std::move(*event), state, &post]() mutable {
      sendEventToApi(e, *state, post);
    }));
  }
  for (task::Thread& t : sends) t.Join();
}

}  // namespace

void detectEvents(task::Queue<telemetry::Sample>& samples,
                  task::Queue<telemetry::Sample>& samplesOut, checkin::State& state,
                  std::vector<std::unique_ptr<Detector>> detectors, EventPoster post) {
  EventQueue events(kEventQueueCapacity);
  task::Queue<int> started(1);
  task::Thread sender =
      task::Go("sendEvents", [&events, &started, &post] { sendEvents(events, started, post); });
  // Whatever way this ends, the sender learns of it before it is joined.
  struct CloseEvents {
    EventQueue& q;
    ~CloseEvents() { q.Close(); }
  } close_events{events};
  (void)started.Get();  // returns once the sender has closed it

  auto pass = [&](telemetry::Sample& sample) {
    for (const std::unique_ptr<Detector>& d : detectors) d->detect(sample, events);
    if (!samplesOut.Put(std::move(sample))) return false;  // the agent is past its shutdown
    state.Ok();
    return true;
  };
  while (std::optional<telemetry::Sample> sample = samples.Get()) {
    // The rest of the tick's samples gather meanwhile, and pass in one go.
    std::this_thread::sleep_for(telemetry::kSampleGatherTime);
    bool open = pass(*sample);
    while (open) {
      std::optional<telemetry::Sample> more = samples.TryGet();
      if (!more) break;
      open = pass(*more);
    }
    if (!open) break;
  }
  events.Close();
  sender.Join();
}

}  // namespace qn::agent
