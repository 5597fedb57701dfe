/*
 * Holds the last reported status of each task name in a locked map and hands out State handles
 * that write to it. A report passes through setState, which takes the handle's mux_, stores the
 * word with Registry::Update under mu_, and then gives the stored word to the subscriber. A handle
 * with a positive time-out also runs a watcher thread, which shares lastTs_, exited_ and the
 * callback with setState and writes "Timeout" when reports stop. ExitGuard turns the end of a
 * scope into the closing report.
 */
#include "checkin/checkin.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/fatal_error.h"
#include "core/task/go.h"
#include "core/ts/time_point.h"
#include "log/log.h"

namespace qn::checkin {
namespace {

constexpr std::chrono::seconds kTimeoutWarningInterval(60);

// The status stored when a task exits after `previous`.
std::string_view ExitMapping(std::string_view previous) {
  // An empty word means Update has just created the entry, so an exit with no earlier report
  // counts as a good one.
  if (previous.empty() || previous == kOK || previous == kStarted || previous == kExitedOK) {
    return kExitedOK;
  }
  if (previous == kWarn || previous == kExitedWarn) return kExitedWarn;
  return kExited;
}

class checkinState final : public State {
 public:
  checkinState(Registry& registry, std::string name, std::chrono::nanoseconds timeout)
      : registry_(registry), name_(std::move(name)), timeout_(timeout) {}

  // The flag is set under mux_ so the watcher sees it at its next check, and Join runs after the
  // lock is released because the watcher needs mux_ to leave its wait and end.
  ~checkinState() override {
    {
      std::lock_guard<std::mutex> lock(mux_);
      stopping_ = true;
    }
    wake_.Notify();
    watcher_.Join();
  }

  // Starts the time-out watcher (only for a positive time-out).
  void StartWatcher() {
    {
      std::lock_guard<std::mutex> lock(mux_);
      lastTs_ = registry_.clock().Monotonic();
    }
    watcher_ = task::Go("checkin-timeout", [this] { manage(); });
  }

  void CondOk(bool ok) override { setState(ok ? kOK : kError, ""); }
  void Error(std::string_view message) override { setState(kError, message); }
  void Exit() override { setState(kExited, ""); }
  std::string Get() const override { return registry_.getState(name_); }
  std::string Name() const override { return name_; }
  void Ok() override { setState(kOK, ""); }
  void Subscribe(Callback cb) override {
    std::lock_guard<std::mutex> lock(mux_);
    cb_ = std::move(cb);
  }
  void Unfinished(std::string_view message) override { setState(kUnfinished, message); }
  void Warn(std::string_view message) override { setState(kWarn, message); }

 private:
  void setState(std::string_view status, std::string_view event) {
    std::unique_lock<std::mutex> lock(mux_);
    // The flag belongs to this handle, not to the name: another State with the same name can still
    // write. Throwing here leaves the entry untouched.
    if (exited_) {
      std::string text = "checkin ";
      text += status;
      text += " for exited ";
      text += name_;
      throw FatalError(std::move(text));
    }
    std::string stored = registry_.Update(name_, status, event);
    if (timeout_ > std::chrono::nanoseconds::zero()) lastTs_ = registry_.clock().Monotonic();
    if (status == kExited) {
      exited_ = true;
      wake_.Notify();
    }
    if (cb_) cb_(stored);
  }

  // The time-out watcher: marks the entry "Timeout" once per silence of at least timeout_.
  void manage() {
    task::Clock& clock = registry_.clock();
    std::chrono::nanoseconds wait = timeout_;
    bool timed_out = false;
    std::optional<task::MonoTime> last_warning;
    std::unique_lock<std::mutex> lock(mux_);
    // With a 10 s time-out and a report at 4 s, the wake-up at 10 s finds 6 s elapsed and waits 4
    // s more; at 14 s the silence is full and "Timeout" is stored.
    while (!exited_ && !stopping_) {
      lock.unlock();
      (void)clock.Wait(wake_, clock.Monotonic() + wait);
      lock.lock();
      // Both flags may have changed during the wait; without this check "Timeout" could overwrite
      // an exit word.
      if (exited_ || stopping_) break;

      const task::MonoTime now = clock.Monotonic();
      const auto elapsed = now - lastTs_;
      if (elapsed < timeout_) {
        wait = timeout_ - elapsed;
        timed_out = false;
        continue;
      }
      if (!timed_out) {
        // Calls Update directly: setState would lock mux_ a second time and renew lastTs_, ending
        // the silence.
        std::string stored = registry_.Update(name_, kTimeout, "");
        if (cb_) cb_(stored);
      }
      // last_warning is kept across silences, so a task that recovers and stalls again within a
      // minute is not logged twice.
      if (!last_warning || now - *last_warning >= kTimeoutWarningInterval) {
        log::Warnln("checkin timeout for", name_);
        last_warning = now;
      }
      wait = timeout_;
      timed_out = true;
    }
  }

  Registry& registry_;
  const std::string name_;
  const std::chrono::nanoseconds timeout_;

  mutable std::mutex mux_;
  task::MonoTime lastTs_;  // guarded by mux_; kept only when timeout_ > 0
  Callback cb_;            // guarded by mux_
  bool exited_ = false;    // guarded by mux_
  bool stopping_ = false;  // guarded by mux_: the handle is being destroyed
  // Wakes the watcher early on exit and on destruction.
  task::internal::Waiter wake_;
  task::Thread watcher_;  // declared last: joined before the members it uses go away
};

}  // namespace

Registry::Registry(task::Clock& clock) : clock_(clock) {}

Registry::~Registry() = default;

std::string Registry::Update(std::string_view name, std::string_view status,
                             std::string_view event) {
  const uint32_t now = ts::FromTimePoint(clock_.Now()).value();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(name), AgentTaskStatus{}).first;
  }
  AgentTaskStatus& entry = it->second;
  // Must run before the entry is overwritten, as the mapping depends on the old word.
  if (status == kExited) status = ExitMapping(entry.Status);
  // Replaces the whole entry, so the message of an earlier Warn does not outlive the next report.
  entry = AgentTaskStatus{std::string(name), std::string(status), std::string(event), now};
  return entry.Status;
}

std::string Registry::getState(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? std::string() : it->second.Status;
}

std::vector<AgentTaskStatus> Registry::GetTaskStatuses() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AgentTaskStatus> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(entry);
  return out;
}

std::shared_ptr<State> Registry::Start(std::string name) {
  return StartWithTimeout(std::move(name), std::chrono::nanoseconds::zero());
}

std::shared_ptr<State> Registry::StartWithTimeout(std::string name,
                                                  std::chrono::nanoseconds timeout) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<checkinState>(*this, name, timeout);
  // Comes before the watcher starts, so "Started" cannot overwrite its "Timeout".
  Update(name, kStarted, "");
  if (timeout > std::chrono::nanoseconds::zero()) state->StartWatcher();
  return state;
}

Registry& ProcessRegistry() {
  // Never destroyed: watchers of States may still run while the process exits.
  static Registry* registry = new Registry();
  return *registry;
}

std::shared_ptr<State> Start(std::string name) { return ProcessRegistry().Start(std::move(name)); }

std::shared_ptr<State> StartWithTimeout(std::string name, std::chrono::nanoseconds timeout) {
  return ProcessRegistry().StartWithTimeout(std::move(name), timeout);
}

std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  return ProcessRegistry().Update(name, status, event);
}

std::string getState(std::string_view name) { return ProcessRegistry().getState(name); }

std::vector<AgentTaskStatus> GetTaskStatuses() { return ProcessRegistry().GetTaskStatuses(); }

ExitGuard::ExitGuard(std::shared_ptr<State> state)
    : state_(std::move(state)), exceptions_(std::uncaught_exceptions()) {}

// Destructors are noexcept by default; without noexcept(false) a FatalError from Exit would end
// the process.
ExitGuard::~ExitGuard() noexcept(false) {
  // Comparing with the count saved at construction, not with zero, lets a guard built during
  // unwinding still end normally.
  if (std::uncaught_exceptions() <= exceptions_) {
    state_->Exit();
    return;
  }
  // Unwinding: record the failure, and never throw over the exception in flight.
  try {
    // Error comes first so that the exit mapping gives "Exited"; after a last "OK", Exit alone
    // would store "ExitedOK".
    state_->Error("");
    state_->Exit();
  } catch (const std::exception& e) {
    log::Warnln(e.what());
  }
}

}  // namespace qn::checkin
