// Task health: every long-running task takes a State under its fixed task name, reports Ok, Warn,
// Error, ... as it works and Exit when it ends. The reports live in one process-wide registry
// that the check-in sender copies into each check-in; entries are never removed.
//
// Locks: a State's lock is always taken before the registry's; the registry lock is held only
// for the map access. State callbacks run with the State's lock held and must not call
// operations of the same State.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/task/clock.h"

namespace qn::checkin {

// Status words, as stored and sent.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";
inline constexpr std::string_view kExited = "Exited";

// One registry entry as the API receives it.
struct AgentTaskStatus {
  std::string Name;    // the task name, equal to the registry key
  std::string Status;  // one of the status words
  std::string Event;   // message of the last Warn, Error or Unfinished; empty otherwise
  uint32_t Ts = 0;     // Unix seconds of the last write of this entry

  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};

// A task's health handle. Any thread may call any operation.
class State {
 public:
  using Callback = std::function<void(const std::string& status)>;

  virtual ~State() = default;
  // Ok when `ok`, else Error with an empty message.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view message) = 0;
  // Records "Exited" (stored through the exit mapping). Any later status on this State is a
  // programming error (qn::FatalError "checkin <status> for exited <name>").
  virtual void Exit() = 0;
  // The registry's word for this name (may be "Timeout" or an exit word).
  virtual std::string Get() const = 0;
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;
  // Sets the callback that receives every stored word, replacing an earlier one.
  virtual void Subscribe(Callback cb) = 0;
  virtual void Unfinished(std::string_view message) = 0;
  virtual void Warn(std::string_view message) = 0;
};

// A task registry. The agent uses the process-wide one (ProcessRegistry()); tests may make their
// own. It must outlive every State started from it.
class Registry {
 public:
  // `clock` stamps entries and drives the time-out watchers; it must outlive the registry.
  explicit Registry(task::Clock& clock = task::RealClock());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Writes {name, status, event, now} and returns the word stored: "Exited" is replaced by
  // "ExitedOK" after no entry, "OK", "Started" or "ExitedOK", by "ExitedWarn" after "Warn" or
  // "ExitedWarn", and stays "Exited" after anything else.
  std::string Update(std::string_view name, std::string_view status, std::string_view event);
  // The stored status of `name`, empty when there is none.
  std::string getState(std::string_view name) const;
  // A copy of every entry, ordered by name.
  std::vector<AgentTaskStatus> GetTaskStatuses() const;

  // Registers `name` as "Started" and returns its State.
  std::shared_ptr<State> Start(std::string name);
  // The same; with a positive `timeout` a watcher task marks the entry "Timeout" (once per
  // silence) when the State goes that long without a status change, and logs
  // "checkin timeout for <name>" at warning level at most once a minute while it stays silent.
  // The watcher ends when the State exits or is destroyed.
  std::shared_ptr<State> StartWithTimeout(std::string name, std::chrono::nanoseconds timeout);

  task::Clock& clock() const { return clock_; }

 private:
  task::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, AgentTaskStatus, std::less<>> entries_;  // guarded by mu_
};

// The process-wide registry, created empty on first use.
Registry& ProcessRegistry();

// The operations of the process-wide registry.
std::shared_ptr<State> Start(std::string name);
std::shared_ptr<State> StartWithTimeout(std::string name, std::chrono::nanoseconds timeout);
std::string Update(std::string_view name, std::string_view status, std::string_view event);
std::string getState(std::string_view name);
std::vector<AgentTaskStatus> GetTaskStatuses();

// Calls Exit on a State when the scope ends. When the scope ends by an exception (a fatal error
// unwinding the task to its supervisor) it records "Error" and then "Exited" and lets the
// exception continue. Declare it right after taking the State:
//   auto state = checkin::Start("stats.GetCpusStatus");
//   checkin::ExitGuard exit(state);
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state);
  // Exiting a State that already exited is a fatal error; it is raised from here unless an
  // exception is already unwinding, in which case it is logged instead.
  ~ExitGuard() noexcept(false);
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::shared_ptr<State> state_;
  int exceptions_;
};

}  // namespace qn::checkin
