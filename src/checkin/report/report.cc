/*
 * Sends the agent's status and the task list from a check-in Registry to the API, and reports
 * startup and shutdown events. Setup must run before Send: it fills the template and stores the
 * client, which Send copies under mu_. SendLoop turns ticks into sends, using a schedule whose
 * next time comes from a seed made of token and host id. Failed requests are logged and not
 * returned to the caller.
 */
#include "checkin/report/report.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "core/ident/ident.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qn::checkin {
namespace {

ts::Ts tsOf(task::WallTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return ts::Ts(static_cast<uint32_t>(secs));
}

// Takes the time from the real clock, so events do not follow a fake clock given to a Reporter.
api::Event agentEvent(uint64_t host_id, std::string type, std::string message) {
  api::Event e;
  e.Start = tsOf(task::RealClock().Now()).value();
  e.UUID = uuid::Rand();
  e.Host = host_id;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

Reporter::Reporter(Registry& registry, task::Clock& clock) : registry_(registry), clock_(clock) {}

void Reporter::Setup(std::string agent_name, std::string version, std::string_view build_version,
                     std::shared_ptr<api::Client> client) {
  ts::Ts now = tsOf(clock_.Now());
  std::lock_guard lock(mu_);
  template_.Pid = ::getpid();
  template_.Version = std::move(version);
  template_.Started = now.value();
  template_.Sha = ShaFromBuildVersion(build_version);
  template_.Ts = now.value();
  // The template carries no tasks; Send adds them to its own copy only.
  template_.Tasks.reset();
  client_ = std::move(client);
  agent_name_ = std::move(agent_name);
}

api::AgentStatus Reporter::Template() const {
  std::lock_guard lock(mu_);
  return template_;
}

void Reporter::Send(uint64_t host_id) {
  api::AgentStatus status;
  std::shared_ptr<api::Client> client;
  std::string agent_name;
  {
    std::lock_guard lock(mu_);
    if (!client_) log::Panicf("checkin Send called before Setup");
    // Stored in the template as well, so Template() shows the time of the latest attempt, even a
    // failed one.
    template_.Ts = tsOf(clock_.Now()).value();
    status = template_;
    // Copied so that the request runs without mu_ and the client stays alive if Setup replaces it
    // meanwhile.
    client = client_;
    agent_name = agent_name_;
  }
  std::vector<api::AgentTaskStatus> tasks;
  // The strings can be moved out because GetTaskStatuses returns a copy; the registry keeps its
  // own.
  for (AgentTaskStatus& t : registry_.GetTaskStatuses()) {
    tasks.push_back(
        api::AgentTaskStatus{std::move(t.Name), std::move(t.Status), std::move(t.Event), t.Ts});
  }
  status.Tasks = std::move(tasks);

  api::Answer answer = client->Agents.CheckIn(host_id, agent_name, status);
  if (!answer.error.ok()) {
    log::Warnln("checkin failed:", answer.error);
    return;
  }
  // Only 200 counts as success; a 204, for example, is logged as a failure.
  if (answer.response && answer.response->status_code != 200) {
    log::Println("checkin failed with http status", answer.response->status_code,
                 answer.response->status);
    return;
  }
  log::Println("checkin OK");
}

void Reporter::SendLoop(std::string_view token, uint64_t host_id, TickQueue& ticks) {
  CheckinSchedule schedule(CheckinSeed(token, host_id));
  // Ends when Get returns false. Ticks that come before the next slot is due are dropped.
  while (ticks.Get()) {
    if (!schedule.Due(clock_.Monotonic())) continue;
    Send(host_id);
    // Runs after a failed send too, so a failure waits for the next slot instead of being tried
    // again at the next tick.
    ts::Ts next = schedule.Done(clock_);
    log::Debugln("\tCheckin done! Go again at", next);
  }
}

Reporter& ProcessReporter() {
  static Reporter* r = new Reporter(ProcessRegistry(), task::RealClock());  // lives for ever
  return *r;
}

void Setup(std::string agent_name, std::string version, std::string_view build_version,
           std::shared_ptr<api::Client> client) {
  ProcessReporter().Setup(std::move(agent_name), std::move(version), build_version,
                          std::move(client));
}

void Send(uint64_t host_id) { ProcessReporter().Send(host_id); }

void SendLoop(std::string_view token, uint64_t host_id, TickQueue& ticks) {
  ProcessReporter().SendLoop(token, host_id, ticks);
}

void SendStartupEvent(api::Client& client, uint64_t host_id, std::string_view agent_name,
                      std::string_view version) {
  api::Event e = agentEvent(host_id, "Agent Startup",
                            fmt::format("{} starting version {}", agent_name, version));
  api::Answer answer = client.Events.Create(e);
  if (!answer.error.ok()) {
    log::Println("could not send agent startup event to API");
    return;
  }
  log::Println("sent agent startup event to API");
}

void SendShutdownEvent(api::Client& client, uint64_t host_id, const std::string& message) {
  log::Println("sending shutdown event");
  api::Event e = agentEvent(host_id, "Agent Shutdown", message);
  api::Answer answer = client.Events.Create(e);
  if (!answer.error.ok()) log::Println("could not send shutdown event:", answer.error);
}

std::string ShaFromBuildVersion(std::string_view build_version) {
  size_t blank = build_version.rfind(' ');
  // "1.2 abc" gives "abc". Text without a blank, or whose only blank is the first character, gives
  // an empty string.
  if (blank == std::string_view::npos || blank == 0) return "";
  return std::string(build_version.substr(blank + 1));
}

uint32_t CheckinSeed(std::string_view token, uint64_t host_id) {
  return static_cast<uint32_t>(ident::IDFromString(fmt::format("{}:{}", token, host_id)));
}

ts::Ts NextCheckin(ts::Ts now, uint32_t seed) { return now.Ceil(60).RandomlyWithin(60, {seed}); }

ts::Ts CheckinSchedule::Done(task::Clock& clock) {
  const ts::Ts next = NextCheckin(tsOf(clock.Now()), seed_);
  // The slot is worked out in wall time but kept in monotonic time, because SendLoop passes
  // Monotonic to Due; the wall time is returned for the log.
  next_ = task::MonotonicAt(clock, task::WallTime(std::chrono::seconds(next.value())));
  return next;
}

}  // namespace qn::checkin
