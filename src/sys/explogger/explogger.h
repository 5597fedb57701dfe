// Rate-limited logging of a repeating failure: the first failure of a run is logged at once,
// later ones at doubling intervals (2 s, 4 s, ... up to 1024 s) until a success clears the run.
// Collectors keep one logger per source file and step ("proc-stat/open:").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qn::sys::explogger {

using TimePoint = std::chrono::system_clock::time_point;

class ExpLogger {
 public:
  virtual ~ExpLogger() = default;
  // Reports a failure at time `now`; it is logged unless the run's back-off still holds.
  virtual void Error(TimePoint now, const qn::Error& err) = 0;
  // True right after the very first failure ever, when it was logged.
  virtual bool IsFirstError() const = 0;
  // Clears the failure run: the next failure is logged at once.
  virtual void Reset() = 0;
  // True (and the run cleared) when `err` is ok; otherwise reports it and returns false.
  virtual bool VerifyNoError(TimePoint now, const qn::Error& err) = 0;
  // True (and the run cleared) when `ok`; otherwise reports "operation failed." and returns false.
  virtual bool VerifySuccess(TimePoint now, bool ok) = 0;
};

// Receives the prefix and the error of a failure that is to be logged.
using LogFunc = std::function<void(std::string_view prefix, const qn::Error& err)>;

// A logger writing to the warning line of the agent's log: "<prefix> <error>".
std::unique_ptr<ExpLogger> New(std::string log_prefix);
// The same with another output (tests).
std::unique_ptr<ExpLogger> NewWithLogger(std::string log_prefix, LogFunc logger);

}  // namespace qn::sys::explogger
