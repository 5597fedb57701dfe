#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/fatal_error.h"

namespace qn::core_signals {
namespace {

class CoreSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each signal sent to the whole process reaches the handler in the signal task, which then
// ends the child with the signal's number as exit code (so the default action, death by
// signal, would fail the expectation).
class DeliveryTest : public CoreSignalsTest, public ::testing::WithParamInterface<int> {};

TEST_P(DeliveryTest, ProcessSignalReachesHandlerInsteadOfKilling) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        if (!BlockStandardSignals().ok()) _exit(100);
        std::thread task([] { HandleStandardSignals([](int s) { _exit(s); }); });
        kill(getpid(), sig);
        task.join();
      },
      ::testing::ExitedWithCode(sig), "");
}

INSTANTIATE_TEST_SUITE_P(Standard, DeliveryTest, ::testing::Values(SIGHUP, SIGINT, SIGTERM));

// A write to a pipe without reader fails with EPIPE instead of ending the process, in every
// thread.
TEST_F(CoreSignalsTest, BrokenPipeFailsTheWriteInsteadOfKilling) {
  EXPECT_EXIT(
      {
        if (!IgnoreBrokenPipe().ok()) _exit(100);
        int p[2];
        if (pipe(p) != 0) _exit(101);
        close(p[0]);
        int err = 0;
        std::thread writer([&] {
          if (write(p[1], "x", 1) < 0) err = errno;
        });
        writer.join();
        _exit(err == EPIPE ? 0 : 102);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CoreSignalsTest, HandlerRunsOncePerSignalInOrderOfArrival) {
  EXPECT_EXIT(
      {
        if (!BlockStandardSignals().ok()) _exit(100);
        // Pending before the loop starts: both wait, the loop then takes them one by one.
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGINT);
        std::thread task([] {
          int seen = 0;
          HandleStandardSignals([&seen](int s) {
            seen++;
            std::fprintf(stderr, "got %d\n", s);
            if (seen == 2) _exit(0);
          });
        });
        task.join();
      },
      ::testing::ExitedWithCode(0), "got 1\ngot 2\n");
}

TEST_F(CoreSignalsTest, SecondCallIsFatal) {
  EXPECT_EXIT(
      {
        if (!BlockStandardSignals().ok()) _exit(100);
        static std::atomic<bool> handled{false};
        std::thread task([] { HandleStandardSignals([](int) { handled = true; }); });
        task.detach();
        // Once a signal was handled the first call surely holds the subscription.
        kill(getpid(), SIGHUP);
        while (!handled) usleep(1000);
        try {
          HandleStandardSignals([](int) {});
        } catch (const qn::FatalError& e) {
          std::fprintf(stderr, "fatal: %s\n", e.what());
          _exit(3);
        }
        _exit(4);
      },
      ::testing::ExitedWithCode(3), "fatal: HandleStandardSignals called twice");
}

TEST(WaitForStandardSignalTest, TakesSignalPendingForThisThread) {
  ASSERT_TRUE(BlockStandardSignals().ok());
  pthread_kill(pthread_self(), SIGINT);
  EXPECT_EQ(WaitForStandardSignal(), SIGINT);
  sigset_t all = StandardSignals();
  sigset_t pending;
  sigpending(&pending);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    EXPECT_TRUE(sigismember(&all, sig));
    EXPECT_FALSE(sigismember(&pending, sig));
  }
}

}  // namespace
}  // namespace qn::core_signals
