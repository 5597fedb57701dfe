// Waiting in tests for what another thread or process does: polls a condition until it holds or
// a deadline passes, so that a test that goes wrong fails with a line saying what did not happen
// instead of hanging until the test runner's time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace qn::testing {

// Generous enough for a loaded two-core machine running ThreadSanitizer; a test that waits this
// long has failed.
inline constexpr std::chrono::milliseconds kEventuallyLimit{std::chrono::seconds(30)};

// Calls `done` until it returns true (true) or `limit` has passed (false), pausing a little
// between calls. `done` may also move a fake clock on.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = kEventuallyLimit);

// WaitUntil as an assertion: ASSERT_TRUE(Eventually([&] { return runs == 2; }, "a second run"))
// fails with "a second run did not happen within 30000ms".
::testing::AssertionResult Eventually(const std::function<bool()>& done, std::string_view what,
                                      std::chrono::milliseconds limit = kEventuallyLimit);

}  // namespace qn::testing
