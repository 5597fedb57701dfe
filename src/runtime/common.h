// The agent's two orderly ways to die: Fatalln (a fatal line, then the given exit code) and
// CatchPanic (the guard of the main task: a fatal error that unwinds the main task ends the
// process with code 125). Both start a 5-second watchdog first, so the process ends with its code
// even when writing the line blocks. Neither runs clean-up of other threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/fatal_error.h"
#include "base/source_location.h"
#include "log/log.h"

namespace qn::common {

inline constexpr int kMainPanicExitCode = 125;
inline constexpr std::chrono::seconds kExitWatchdog{5};

namespace internal {
// Starts the watchdog, writes `text` as a fatal line (when the level is at least 1, always with
// the process id) and ends the process with `code`.
[[noreturn]] void ExitWithLine(int code, const std::string& text, const qn::SourceLocation& loc);
}  // namespace internal

// Fatalln(code, values...): the values joined by blanks with a line end, as a fatal line, then
// the end of the process with `code`. Not the log Fatal family, which always ends with code 1.
template <typename... Args>
struct Fatalln {
  [[noreturn]] explicit Fatalln(int code, const Args&... args,
                                qn::SourceLocation loc = qn::SourceLocation::current()) {
    internal::ExitWithLine(code, log::internal::Line(args...), loc);
  }
};
template <typename... Args>
Fatalln(int, const Args&...) -> Fatalln<Args...>;

// Ends the process for a fatal error that unwound the main task: the fatal line "PANIC:", the
// error's text and its stack trace joined by blanks, then exit code 125. Call it from the main
// task's catch block (RunMain does).
[[noreturn]] void CatchPanic(const qn::FatalError& error,
                             qn::SourceLocation loc = qn::SourceLocation::current());

// The main task's guard: runs `body` and returns its result; a qn::FatalError escaping it goes to
// CatchPanic. Other exceptions pass through unchanged.
int RunMain(const std::function<int()>& body);

}  // namespace qn::common
