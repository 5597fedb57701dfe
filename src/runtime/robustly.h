// The task supervisor: runs a task body again after each fatal error that unwinds it, and gives
// up (ending the process through the uncaught-error rule, exit code 2) only when fatal errors keep
// coming faster than a permitted rate for longer than a permitted time.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/task/clock.h"

namespace qn::robustly {

struct RunOptions {
  // Permitted fatal errors per second; 0 (or absent) means 1.
  double RateLimit = 0;
  // How long the rate may stay above RateLimit; 0 means 1 second. Its length in seconds is also
  // the age of the moving average of the error rate.
  std::chrono::nanoseconds Timeout{0};
  // Pause before the body runs again; none when not positive.
  std::chrono::nanoseconds RetryDelay{0};
  // Log each fatal error as "[robustly] <error>\n<stack>" through Logger.
  bool PrintStack = false;
  // Receives the text above as one value; empty means a plain line on standard error.
  std::function<void(std::string_view)> Logger;
  // Time source: monotonic time for the intervals between fatal errors and the over-limit period,
  // wall time for the give-up text, and the retry pause. nullptr means task::RealClock().
  task::Clock* TimeSource = nullptr;
};

// Runs `body` until it returns normally and returns the number of fatal errors (qn::FatalError,
// or any other std::exception, which is treated alike) it raised on the way. On giving up it
// throws qn::FatalError "giving up after <n> errors at <rate>/sec since <time>"; a task started
// with task::Go ends the process with exit code 2 on it.
int Run(const std::function<void()>& body, const RunOptions& options = {});

}  // namespace qn::robustly
