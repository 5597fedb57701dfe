// The signal task with real signals, in a child process: the handler really ends the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/signals/signals.h"
#include "runtime/signals.h"

namespace qn::runtime {
namespace {

TEST(SignalTaskTest, TermSignalRunsShutdownAndExitsZero) {
  // The threadsafe style runs the child by executing the test binary anew rather than going on
  // from a bare fork, which suits a body that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes 100 and 101 tell a failed setup and a handler that came back apart from the
  // expected 0.
  EXPECT_EXIT(
      {
        if (!core_signals::BlockStandardSignals().ok()) _exit(100);
        std::thread task([] {
          // Signals are blocked before this thread is created, because a new thread inherits the
          // mask of its creator.
          HandleStandardSignals(
              [](const std::string& m) { std::fprintf(stderr, "event: %s\n", m.c_str()); },
              "qn-os-metrics", "1.8.284",
              [](int sig, ProgressMarker& p) {
                p.Set("ticker");
                std::fprintf(stderr, "cleanup for %d\n", sig);
                // The result shows up in the final line: true gives `extra:clean` here, false
                // gives `extra:dirty` in the next test.
                return true;
              });
        });
        kill(getpid(), SIGTERM);
        task.join();
        _exit(101);
      },
      ::testing::ExitedWithCode(0),
      "event: qn-os-metrics 1.8.284 stopped: signal received \\(terminated\\)\n"
      "(.|\n)*"
      "qn-os-metrics version 1.8.284 exiting on terminated \\[event:sent\\] \\[extra:clean\\]\n$");
}

TEST(SignalTaskTest, SecondSignalDuringShutdownIsNotHandled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!core_signals::BlockStandardSignals().ok()) _exit(100);
        std::thread task([] {
          HandleStandardSignals([](const std::string&) {}, "qn-os-metrics", "1.8.284",
                                [](int, ProgressMarker&) {
                                  // Sent while shutdown is under way: were SIGINT to take its
                                  // default action, the child would die by signal and
                                  // ExitedWithCode(0) would not match.
                                  kill(getpid(), SIGINT);
                                  // 100 ms with the callback still running, so that the second
                                  // signal has time to act before the process exits.
                                  usleep(100 * 1000);
                                  return false;
                                });
        });
        kill(getpid(), SIGHUP);
        task.join();
        _exit(101);
      },
      ::testing::ExitedWithCode(0), "exiting on hangup \\[event:sent\\] \\[extra:dirty\\]\n$");
}

}  // namespace
}  // namespace qn::runtime
