/*
 * Wraps task bodies so that each run opens its check-in state and ticker subscription and gives
 * them back, however the run ends. GoRobust puts a body under the supervisor, and the run
 * functions are meant to be called inside such a body. Clean-up hangs on scope guards, so a
 * restarted run can claim the same names again.
 */
#include "agent/tasks.h"

#include <utility>

namespace qn::agent {
namespace {

// Unsubscribes when the scope ends, also when a fatal error unwinds it.
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<polytick::Subscriber> sub) : sub_(std::move(sub)) {}
  ~Subscription() { sub_->Unsubscribe(); }
  Subscription(const Subscription&) = delete;
  // A copy would unsubscribe the same subscriber twice, so the guard has one owner.
  Subscription& operator=(const Subscription&) = delete;
  polytick::Subscriber& operator*() const { return *sub_; }

 private:
  std::shared_ptr<polytick::Subscriber> sub_;
};

std::shared_ptr<checkin::State> openState(const std::string& name,
                                          std::chrono::nanoseconds timeout) {
  // Zero or a negative time-out opens a state without one: 0ns takes Start, 3s takes
  // StartWithTimeout.
  return timeout > std::chrono::nanoseconds::zero() ? checkin::StartWithTimeout(name, timeout)
                                                    : checkin::Start(name);
}

}  // namespace

robustly::RunOptions& ProcessRunOptions() {
  static robustly::RunOptions options;
  return options;
}

task::Thread GoRobust(std::string name, std::function<void()> body, SourceLocation origin) {
  // The options are looked up inside the new task, not when GoRobust is called, and every
  // supervised task shares that one object without a lock.
  return task::Go(
      std::move(name), [body = std::move(body)] { robustly::Run(body, ProcessRunOptions()); },
      origin);
}

void runSubscribed(polytick::Ticker& ticker, const std::string& subscription,
                   const std::function<void(polytick::TickQueue& ticks)>& run) {
  Subscription sub(ticker.Subscribe(subscription));
  run(*(*sub).C());
}

void runCollector(polytick::Ticker& ticker, const std::string& checkin_name,
                  std::chrono::nanoseconds timeout, const std::string& subscription,
                  const CollectorBody& collect) {
  std::shared_ptr<checkin::State> state = openState(checkin_name, timeout);
  // Declared before the subscription so that it is destroyed after it: the state exits once the
  // ticker no longer counts this collector.
  checkin::ExitGuard exit(state);
  Subscription sub(ticker.Subscribe(subscription));
  collect(*(*sub).C(), *state);
}

void runDryCollector(polytick::Ticker& ticker, const std::string& checkin_name,
                     const std::string& subscription, const std::function<void()>& run) {
  std::shared_ptr<checkin::State> state = checkin::Start(checkin_name);
  checkin::ExitGuard exit(state);
  Subscription sub(ticker.DrySubscribe(subscription));
  run();
}

}  // namespace qn::agent
