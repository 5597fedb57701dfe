// Check-in reporting: once a minute the agent sends the API its task registry (a check-in), and
// it sends an event when it starts and when it stops on a signal. No failure here stops the
// agent: every API error is logged and the operation ends.
//
// Thread safety: Setup runs once before any Send; Send may run from several tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/endpoints.h"
#include "checkin/checkin.h"
#include "core/task/clock.h"
#include "core/task/queue.h"
#include "core/ts/ts.h"

namespace qn::checkin {

// A tick queue of the one-second ticker (polytick::TickQueue).
using TickQueue = task::Queue<task::WallTime>;

// The check-in sender of one registry. The agent uses the process-wide one (the free functions
// below); tests make their own with a fake clock.
class Reporter {
 public:
  Reporter(Registry& registry, task::Clock& clock);

  // Fills the status template (process id, version, start time, source revision) and keeps the
  // client and the agent name used in the check-in path.
  void Setup(std::string agent_name, std::string version, std::string_view build_version,
             std::shared_ptr<api::Client> client);
  // One check-in with a copy of every registry entry; the outcome is logged. Calling it before
  // Setup is a programming error (qn::FatalError).
  void Send(uint64_t host_id);
  // Checks in on the first tick and then once a minute, at a second of each minute fixed by the
  // token, the host id and the minute. Returns when `ticks` is closed.
  void SendLoop(std::string_view token, uint64_t host_id, TickQueue& ticks);

  // The status template as Send would stamp it now (without tasks).
  api::AgentStatus Template() const;

 private:
  Registry& registry_;
  task::Clock& clock_;
  mutable std::mutex mu_;
  api::AgentStatus template_;            // guarded by mu_
  std::shared_ptr<api::Client> client_;  // guarded by mu_
  std::string agent_name_;               // guarded by mu_
};

// The process-wide reporter over the process-wide registry and the real clock.
Reporter& ProcessReporter();

void Setup(std::string agent_name, std::string version, std::string_view build_version,
           std::shared_ptr<api::Client> client);
void Send(uint64_t host_id);
void SendLoop(std::string_view token, uint64_t host_id, TickQueue& ticks);

// Sends the "Agent Startup" event ("<name> starting version <version>") and logs the outcome.
void SendStartupEvent(api::Client& client, uint64_t host_id, std::string_view agent_name,
                      std::string_view version);
// Sends the "Agent Shutdown" event with `message` and logs the outcome.
void SendShutdownEvent(api::Client& client, uint64_t host_id, const std::string& message);

// The source revision in a build description: its last blank-separated word, or empty when the
// text has no blank after its first character.
std::string ShaFromBuildVersion(std::string_view build_version);
// The schedule's seed: the low 32 bits of IDFromString("<token>:<host id>").
uint32_t CheckinSeed(std::string_view token, uint64_t host_id);
// The next check-in after one done at `now`: a second within the minute that starts at
// `now` rounded up to a whole minute, fixed by that minute and the seed.
ts::Ts NextCheckin(ts::Ts now, uint32_t seed);

// When check-ins are due: at the first tick, then at the second NextCheckin plans after the
// last one. Only that second comes from the wall clock; the wait for it runs on the monotonic
// clock, so that a step of the wall clock (either way) neither stops check-ins for the step's
// length nor hurries them. Ticks that come while a check-in is in progress are skipped rather
// than queued.
class CheckinSchedule {
 public:
  explicit CheckinSchedule(uint32_t seed) : seed_(seed) {}
  // Whether a check-in is due at the monotonic time `now`. A tick a little before the planned
  // moment counts as on time: ticks fall on whole seconds of a wall clock that may drift.
  bool Due(task::MonoTime now) const { return !next_ || now + kTickSlack >= *next_; }
  // Records a check-in finished now on `clock` and returns the planned second of the next one.
  ts::Ts Done(task::Clock& clock);

 private:
  static constexpr std::chrono::milliseconds kTickSlack{500};

  uint32_t seed_;
  std::optional<task::MonoTime> next_;  // none before the first check-in
};

}  // namespace qn::checkin
