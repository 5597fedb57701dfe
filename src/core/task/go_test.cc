/*
 * Checks task naming, joining on scope exit, and the process exit caused by an escaping exception.
 */
#include "core/task/go.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

#include "base/fatal_error.h"

namespace qn::task {
namespace {

std::string NameInside(const std::string& given) {
  std::string seen;
  Thread t = Go(given, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  // The join makes the task's write to `seen` visible here and keeps the captured references
  // valid.
  t.Join();
  return seen;
}

TEST(GoTest, NamesTheThreadWithAtMostFifteenBytes) {
  EXPECT_EQ(NameInside("GetCpusStatus"), "GetCpusStatus");
  // Of 19 bytes the first 15 remain: "ps." plus 12 more.
  EXPECT_EQ(NameInside("ps.GetProcessStatus"), "ps.GetProcessSt");
}

TEST(GoTest, ThreadIsJoinedByItsOwner) {
  int done = 0;
  {
    Thread t = Go("short", [&] { done = 1; });
  }
  EXPECT_EQ(done, 1);
}

TEST(GoDeathTest, FatalErrorEscapingATaskEndsTheProcessWithCodeTwo) {
  EXPECT_EXIT(
      {
        Thread t = Go("doomed", [] { throw qn::FatalError("disk on fire"); });
        t.Join();
      },
      testing::ExitedWithCode(2), "disk on fire");
  // A type other than FatalError takes the catch-all path, with the same exit code and its message
  // still printed.
  EXPECT_EXIT(
      {
        Thread t = Go("doomed", [] { throw std::runtime_error("not ours"); });
        t.Join();
      },
      testing::ExitedWithCode(2), "not ours");
}

}  // namespace
}  // namespace qn::task
