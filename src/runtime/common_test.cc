/*
 * Runs the fatal exits in child processes and matches each child's exit code and standard error;
 * only the normal return of RunMain is checked in the test process itself. Each death statement
 * installs its own log writer and level, because it takes effect in the child alone. One writer
 * passes lines on and the other blocks, which separates the ordinary exit from the one forced by
 * the watchdog.
 */
#include "runtime/common.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace qn {
namespace {

using std::chrono::steady_clock;
using ::testing::ExitedWithCode;

struct Stderr : log::LineWriter {
  void WriteLine(std::string_view line) override {
    // Adds no line end: the one the patterns expect is already part of the line.
    ssize_t n = ::write(2, line.data(), line.size());
    (void)n;
  }
};

// An output that never returns, like a log pipe nobody reads.
struct Blocking : log::LineWriter {
  void WriteLine(std::string_view) override {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so a spurious wake-up cannot end the wait either.
    cv.wait(lock, [] { return false; });
  }
};

class CommonDeathTest : public ::testing::Test {
 protected:
  // This style starts the test binary afresh for the child instead of only forking, which suits
  // code that starts a thread, as the watchdog does.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CommonDeathTest, FatallnWritesFatalLineWithPidAndEndsWithCode) {
  // The pid is there even below level 4; at level 0 nothing is written but the code stays.
  EXPECT_EXIT(
      {
        log::UseWriter(std::make_unique<Stderr>(), false);
        log::SetLevel(log::kWarn);
        common::Fatalln(3, "api-token", "missing", 5);
      },
      ExitedWithCode(3), "^\\[FATAL\\] pid\\[[0-9]+\\] api-token missing 5\n$");
  // At the source level the line names the caller of Fatalln.
  EXPECT_EXIT(
      {
        log::UseWriter(std::make_unique<Stderr>(), false);
        log::SetLevel(log::kSource);
        common::Fatalln(5, "locked");
      },
      ExitedWithCode(5), "^common_test\\.cc:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] locked\n$");
  EXPECT_EXIT(
      {
        log::UseWriter(std::make_unique<Stderr>(), false);
        log::SetLevel(log::kDisabled);
        common::Fatalln(4, "hidden");
      },
      ExitedWithCode(4), "^$");
}

TEST_F(CommonDeathTest, FatallnKeepsTextBufferedOnStandardOutput) {
  // _Exit does not flush stdio, so text still in the buffer gets out only through the fflush calls
  // in ExitWithLine.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the death test reads standard error only
        std::printf("usage: printed before the fatal line\n");
        log::UseWriter(std::make_unique<Stderr>(), false);
        common::Fatalln(3, "api-token flag required.");
      },
      ExitedWithCode(3), "usage: printed before the fatal line\n");
}

// The writer never returns, so code 7 can only come from the watchdog. It sleeps 5 seconds: the
// lower bound of 4.9 leaves a little slack for the clock, and the upper one allows for a slow
// machine.
TEST_F(CommonDeathTest, FatallnEndsWithCodeWhenOutputBlocks) {
  auto start = steady_clock::now();
  EXPECT_EXIT(
      {
        log::UseWriter(std::make_unique<Blocking>(), false);
        common::Fatalln(7, "stuck");
      },
      ExitedWithCode(7), "");
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// In the pattern a blank joins the message to the stack trace, whose text begins with a tab.
TEST_F(CommonDeathTest, RunMainTurnsFatalErrorIntoCode125) {
  EXPECT_EXIT(
      {
        log::UseWriter(std::make_unique<Stderr>(), false);
        log::SetLevel(log::kWarn);
        common::RunMain([]() -> int { throw FatalError("main broke"); });
      },
      ExitedWithCode(125), R"(^\[FATAL\] pid\[[0-9]+\] PANIC: main broke 	.*)");
}

TEST(CommonTest, RunMainReturnsTheBodysResult) {
  EXPECT_EQ(common::RunMain([] { return 0; }), 0);
  EXPECT_EQ(common::RunMain([] { return 9; }), 9);
}

}  // namespace
}  // namespace qn
