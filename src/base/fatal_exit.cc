/*
 * Reports an uncaught error and ends the process. Both DieOfUncaught overloads end in Die, which
 * takes the lock, builds the whole report in memory, writes it through WriteAll and exits.
 */
#include "base/fatal_exit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace qn {
namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Only the first uncaught error of the process is reported; any later caller waits here until
// the process ends.
std::mutex& DyingMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

[[noreturn]] void Die(std::string_view text, std::string_view raised_at) {
  // Never unlocked: releasing it would let a waiting thread start a second report before the exit.
  DyingMu().lock();
  std::string out;
  out.append("fatal error: ").append(text).append("\n\n");
  if (!raised_at.empty()) out.append("raised at:\n").append(raised_at).append("\n");
  // Skips Die and its DieOfUncaught caller; CurrentStackTrace leaves out its own frame itself.
  out.append("escaped in:\n").append(qn::CurrentStackTrace(2));
  WriteAll(STDERR_FILENO, out);
  std::_Exit(kUncaughtExitCode);
}

}  // namespace

void DieOfUncaught(const qn::FatalError& error) { Die(error.message(), error.StackTrace()); }

void DieOfUncaught(const std::exception_ptr& error) {
  // std::rethrow_exception needs a non-null pointer, so null is handled first.
  if (!error) Die("unknown exception", "");
  try {
    std::rethrow_exception(error);
  } catch (const qn::FatalError& e) {
    DieOfUncaught(e);
  } catch (const std::exception& e) {
    Die(e.what(), "");
  } catch (...) {
    Die("unknown exception", "");
  }
}

}  // namespace qn
