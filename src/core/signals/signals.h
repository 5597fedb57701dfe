// The process's subscription to the termination signals (SIGHUP, SIGINT, SIGTERM).
// The signals are blocked in every thread and received synchronously by one signal task, so
// that a handler runs as ordinary code rather than in an asynchronous signal context.
#pragma once

#include <signal.h>

#include <functional>

#include "base/error.h"

namespace qn::core_signals {

// SIGHUP, SIGINT and SIGTERM.
sigset_t StandardSignals();

// Blocks the standard signals in the calling thread. Threads inherit the mask of the thread
// that starts them, so main calls this before it starts any other thread; from then on the
// signals no longer end the process but wait for HandleStandardSignals.
Error BlockStandardSignals();

// Ignores SIGPIPE for the whole process: a write to a pipe or socket whose reader went away
// (standard error read by a terminal or a supervisor that ended) then fails with EPIPE, which the
// writer handles, instead of ending the agent. main calls it first, before any thread exists.
// Programs that the process starts inherit the ignored SIGPIPE.
Error IgnoreBrokenPipe();

// Waits until one of the standard signals is pending for the process or the calling thread,
// takes it and returns its number. The signals must be blocked in every thread.
int WaitForStandardSignal();

using Handler = std::function<void(int signal)>;

// The signal task: blocks the standard signals in this thread, then receives them one at a
// time and calls `handler` with each in this same thread. Never returns. The kernel keeps at
// most one pending instance of each signal, so signals arriving while the handler runs wait
// (further ones are dropped). A second call in the process is a programming error and raises
// qn::FatalError ("HandleStandardSignals called twice").
[[noreturn]] void HandleStandardSignals(Handler handler);

}  // namespace qn::core_signals
