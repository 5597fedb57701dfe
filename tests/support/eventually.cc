/*
 * Polls a condition on the calling thread against a steady-clock deadline, either as a plain bool
 * or as a gtest assertion result.
 */
#include "eventually.h"

#include <algorithm>
#include <thread>

namespace qn::testing {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + limit;
  // Short pauses first (most waits end within milliseconds), then at most 10 ms.
  std::chrono::microseconds pause{100};
  for (;;) {
    // Checked before the deadline, so `done` runs at least once even with a limit of zero.
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    // Doubles from 100 us up to 6400 us, then stays at 10 ms.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

::testing::AssertionResult Eventually(const std::function<bool()>& done, std::string_view what,
                                      std::chrono::milliseconds limit) {
  if (WaitUntil(done, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << what << " did not happen within " << limit.count() << "ms";
}

}  // namespace qn::testing
