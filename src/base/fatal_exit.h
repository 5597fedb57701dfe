// The end of the process for a fatal error that no supervisor caught: the error's text and its
// stack trace go to standard error and the process ends with exit code 2 at once, without
// running clean-up of other threads or static destructors.
#pragma once

#include <exception>

#include "base/fatal_error.h"

namespace qn {

// Exit code of an uncaught fatal error (and of a supervisor giving up).
inline constexpr int kUncaughtExitCode = 2;

// Writes "fatal error: <text>", a blank line and the stack of the raising thread, then the stack
// of the calling thread, to standard error (file descriptor 2, unbuffered), and ends the process
// with code 2. Safe to call from any thread; a second concurrent caller waits for the first.
[[noreturn]] void DieOfUncaught(const qn::FatalError& error);

// The same for any other exception escaping a thread: its what() text when it is a
// std::exception, "unknown exception" otherwise. Call it from inside a catch block to pass the
// current exception (std::current_exception()).
[[noreturn]] void DieOfUncaught(const std::exception_ptr& error);

}  // namespace qn
