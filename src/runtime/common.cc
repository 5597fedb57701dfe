#include "runtime/common.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/task/clock.h"
#include "core/task/go.h"

namespace qn::common {
namespace {

// Ends the process with `code` after kExitWatchdog, whatever the thread that started it is doing.
void StartWatchdog(int code) {
  try {
    task::Go("exit-watchdog", [code] {
      task::RealClock().Sleep(kExitWatchdog);
      std::_Exit(code);
    }).Detach();
  } catch (const std::system_error&) {
    // No thread to spare: the exit below still comes unless the line blocks.
  }
}

}  // namespace

namespace internal {

void ExitWithLine(int code, const std::string& text, const qn::SourceLocation& loc) {
  StartWatchdog(code);
  try {
    if (log::internal::Enabled(log::kFatal)) {
      log::internal::Emit(log::kFatal, text, loc, /*force_pid=*/true);
    }
  } catch (...) {
    // The exit below is what matters; nothing may unwind past it.
  }
  // Text already printed through stdio (usage, reports) must not be lost; a flush that blocks is
  // cut short by the watchdog.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace internal

void CatchPanic(const qn::FatalError& error, qn::SourceLocation loc) {
  internal::ExitWithLine(kMainPanicExitCode,
                         log::internal::Line("PANIC:", error.message(), error.StackTrace()), loc);
}

int RunMain(const std::function<int()>& body) {
  try {
    return body();
  } catch (const qn::FatalError& e) {
    CatchPanic(e);
  }
}

}  // namespace qn::common
