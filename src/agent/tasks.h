// Starting the agent's tasks: GoRobust (a task under the supervisor with the process-wide
// RunOptions) and the task body shared by the periodic collectors (check-in state, ticker
// subscription, collector call, clean-up in reverse order).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/task/go.h"
#include "runtime/robustly.h"

namespace qn::agent {

// The supervisor settings of every supervised task, filled once by main before any task starts.
robustly::RunOptions& ProcessRunOptions();

// Starts `body` as the task `name` under the supervisor: it runs again after each fatal error
// until the error rate stays too high, which ends the process (code 2).
[[nodiscard]] task::Thread GoRobust(std::string name, std::function<void()> body,
                                    SourceLocation origin = SourceLocation::current());

// Subscribes to `ticker` as `subscription`, runs `run` with the tick queue and unsubscribes
// when it returns or raises a fatal error.
void runSubscribed(polytick::Ticker& ticker, const std::string& subscription,
                   const std::function<void(polytick::TickQueue& ticks)>& run);

// A collector given its tick queue and check-in state.
using CollectorBody = std::function<void(polytick::TickQueue& ticks, checkin::State& state)>;

// The body of a periodic collector: opens the check-in state `checkin_name` (with a time-out
// when positive) and subscribes to `ticker` as `subscription`, runs `collect`, then unsubscribes
// and exits the state, also when `collect` raises a fatal error.
void runCollector(polytick::Ticker& ticker, const std::string& checkin_name,
                  std::chrono::nanoseconds timeout, const std::string& subscription,
                  const CollectorBody& collect);

// The same with a dry subscription (held only to delay the ticker's finish): `run` gets no tick
// queue.
void runDryCollector(polytick::Ticker& ticker, const std::string& checkin_name,
                     const std::string& subscription, const std::function<void()>& run);

}  // namespace qn::agent
