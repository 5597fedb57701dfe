// The agent's orderly end on SIGHUP, SIGINT or SIGTERM: send the shutdown event and run the
// shutdown sequence side by side, wait for both at most 5.5 seconds, log one closing line
// ("<name> version <version> exiting on <signal> <event word> <extra word>") and end the
// process with code 0.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/task/clock.h"
#include "core/task/mutex.h"

namespace qn::runtime {

// "hangup", "interrupt", "terminated"; "signal <n>" for any other signal.
std::string SignalText(int sig);

// The step the shutdown sequence is in, read by the signal handler when the time limit passes.
// Holds a text or a value rendered on demand. Thread-safe.
class ProgressMarker {
 public:
  void Set(std::string text);
  // `render` is called (outside the marker's lock) each time the marker is read.
  void SetRenderer(std::function<std::string()> render);
  // The current value as text: "<nil>" while empty, "panic" when rendering throws.
  std::string Render() const;

 private:
  mutable task::Mutex mu_{"shutdown progress"};
  std::function<std::string()> render_;  // guarded by mu_
};

// Sends the shutdown event with the given message (in the agent: checkin::SendShutdownEvent
// with the API client and the host id). May block; the handler does not wait beyond its limit.
using ShutdownEventSender = std::function<void(const std::string& message)>;

// The shutdown sequence: takes the signal and the marker, returns true for a clean shutdown.
// A qn::FatalError thrown from it is logged and reported as "[extra:panic]".
using Cleanup = std::function<bool(int sig, ProgressMarker& progress)>;

struct ShutdownOptions {
  std::chrono::milliseconds limit{5500};
  // Measures the limit; nullptr: the real clock. Must outlive the handler.
  task::Clock* clock = nullptr;
  // Ends the process with the given code. Empty: flush stdio and _Exit. Tests record the code
  // instead; the handler then returns, leaving unfinished tasks running on their own.
  std::function<void(int code)> exit;
};

// Builds the handler for one received signal. `cleanup` may be empty (no clean-up; the extra
// word stays empty).
std::function<void(int sig)> MakeShutdownHandler(ShutdownEventSender send_event, std::string name,
                                                 std::string version, Cleanup cleanup,
                                                 ShutdownOptions options = {});

// The signal task of the agent: core_signals::HandleStandardSignals with the handler above.
// Never returns; the first handled signal ends the process with code 0.
[[noreturn]] void HandleStandardSignals(ShutdownEventSender send_event, std::string name,
                                        std::string version, Cleanup cleanup);

}  // namespace qn::runtime
