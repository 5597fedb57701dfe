/*
 * Runs DieOfUncaught in child processes and checks the exit code and the start of standard error.
 */
#include "base/fatal_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qn {
namespace {

using ::testing::ExitedWithCode;

TEST(FatalExitDeathTest, UncaughtErrorsEndWithCodeTwo) {
  // The threadsafe style re-executes the test binary for each child instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DieOfUncaught(FatalError("lost task")), ExitedWithCode(2),
              "^fatal error: lost task\n\nraised at:\n\t.+\nescaped in:\n\t");
  EXPECT_EXIT(
      {
        try {
          throw std::runtime_error("plain failure");
        } catch (...) {
          DieOfUncaught(std::current_exception());
        }
      },
      ExitedWithCode(2), "^fatal error: plain failure\n\nescaped in:\n");
  // A null pointer takes the branch before the rethrow.
  EXPECT_EXIT(DieOfUncaught(std::exception_ptr()), ExitedWithCode(2),
              "^fatal error: unknown exception\n");
}

}  // namespace
}  // namespace qn
