/*
 * Drives the shutdown handler through its quick outcomes and its time limit. Quick cases run on
 * the real clock and check that the handler returns well before the limit. Limit cases run the
 * handler on its own thread with a fake clock, wait until it sleeps and the expected task has
 * finished, then step the clock to just before the deadline and onto it. Promises and gates hold
 * the stuck task in place and release it after the checks. Log lines go to a capturing writer
 * whose buffer the fixture shares.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/fatal_error.h"
#include "core/task/clock.h"
#include "log/log.h"
#include "runtime/signals.h"

namespace qn::runtime {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Collects log lines without their "pid[N] " part; lines may come from the handler's tasks.
struct Capture : log::LineWriter {
  // Held by shared pointers so the fixture can still read the text after the logger has taken
  // ownership of the writer.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(*mu);
    // For "[INFO] pid[42] x", pid is 7 and end is 13: the first 7 characters are kept, 15 are
    // dropped, and "[INFO] x" remains. Without a pid part both searches give npos and the line is
    // stored whole.
    auto pid = line.find("pid[");
    auto end = line.find("] ", pid);
    if (pid != std::string_view::npos && end != std::string_view::npos) {
      text->append(line.substr(0, pid));
      line.remove_prefix(end + 2);
    }
    text->append(line);
  }
};

// Something a task waits for; released at the end of a test so abandoned tasks finish.
struct Gate {
  // A blocked task waits on opened and then fulfils done; the test fulfils open and waits on
  // finished, so it does not move on while the task is still held.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::promise<void> done;
  std::future<void> finished = done.get_future();
};

// Fixture that swaps in a fresh log capture and offers two ways to run the handler: Run on the
// real clock, RunToLimit on a fake one. Table tests call SetUp again for each case so that Log
// holds that case's lines alone.
class ShutdownHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_unique<Capture>();
    // The shared pointers must be taken before c is moved into the logger.
    log_mu_ = c->mu;
    log_ = c->text;
    log::SetLevel(log::kInfo);
    log::UseWriter(std::move(c), false);
  }
  void TearDown() override {
    // Replacing the writer sends later lines to a new buffer instead of the one this test used.
    log::UseWriter(std::make_unique<Capture>(), false);
    log::SetLevel(log::kInfo);
  }

  // Runs the handler for `sig`; returns the exit code it asked for (-1 if none).
  int Run(int sig, ShutdownEventSender send, Cleanup cleanup, std::chrono::milliseconds limit) {
    int code = -1;
    ShutdownOptions opts;
    opts.limit = limit;
    // Capturing a local by reference works because the handler runs, and calls exit, on this
    // thread before Run returns.
    opts.exit = [&code](int c) { code = c; };
    auto handler =
        MakeShutdownHandler(std::move(send), "qn-os-metrics", "1.8.284", std::move(cleanup), opts);
    auto start = std::chrono::steady_clock::now();
    handler(sig);
    elapsed_ = std::chrono::steady_clock::now() - start;
    return code;
  }

  // Runs the handler on a fake clock with the agent's 5.5 s limit. Once the handler waits for
  // its limit and `ready` has happened, moves the clock to just before the limit (the handler
  // must still wait), then onto it. Returns the exit code asked for.
  int RunToLimit(int sig, ShutdownEventSender send, Cleanup cleanup,
                 std::shared_future<void> ready) {
    task::FakeClock clock;
    const auto limit = ShutdownOptions{}.limit;
    // Pins the default limit, since the clock steps below are derived from it.
    EXPECT_EQ(limit, 5500ms);
    // Atomic because the handler stores the code on its own thread while this one checks it.
    auto code = std::make_shared<std::atomic<int>>(-1);
    ShutdownOptions opts;
    opts.clock = &clock;
    opts.exit = [code](int c) { code->store(c); };
    auto handler =
        MakeShutdownHandler(std::move(send), "qn-os-metrics", "1.8.284", std::move(cleanup), opts);
    const task::MonoTime deadline = clock.Monotonic() + limit;
    std::thread t([&] { handler(sig); });
    // The clock may move only after the handler has set its timer; advancing earlier would make
    // the timer start from a later time and miss this deadline.
    EXPECT_TRUE(clock.WaitForSleeperAt(deadline)) << "the handler never waited for its limit";
    // The task expected to finish must have done so before the limit is reached, or its closing
    // word could come out as a timeout.
    EXPECT_EQ(ready.wait_for(10s), std::future_status::ready) << "the tasks never got going";
    // Moves to 5499 ms, where the handler must still be waiting; the last millisecond below
    // reaches 5500 ms.
    clock.Advance(limit - 1ms);
    EXPECT_TRUE(clock.WaitForSleeperAt(deadline)) << "the handler stopped waiting before its limit";
    EXPECT_EQ(code->load(), -1) << "the handler ended before its limit";
    clock.Advance(1ms);
    // After the join the closing line has been logged and the fake clock, a local of this
    // function, is no longer in use by the handler.
    t.join();
    return code->load();
  }

  std::string Log() {
    std::lock_guard lock(*log_mu_);
    return *log_;
  }

  std::shared_ptr<std::mutex> log_mu_;
  std::shared_ptr<std::string> log_;
  std::chrono::steady_clock::duration elapsed_{};
};

// The string is written on the event task without a lock, so a test should read it only after the
// handler has seen the event finish.
ShutdownEventSender Recorder(std::shared_ptr<std::string> sent) {
  return [sent](const std::string& m) { *sent = m; };
}

// One row of QuickOutcomes: the signal, the clean-up to run, and the exact end expected of the
// log. A nullptr clean-up becomes an empty function, which leaves the extra word empty and a space
// before the newline.
struct QuickCase {
  const char* label;
  int sig;
  Cleanup cleanup;
  const char* closing;
};

TEST_F(ShutdownHandlerTest, QuickOutcomes) {
  const QuickCase cases[] = {
      {"clean", SIGTERM, [](int, ProgressMarker&) { return true; },
       "qn-os-metrics version 1.8.284 exiting on terminated [event:sent] [extra:clean]\n"},
      {"dirty", SIGHUP, [](int, ProgressMarker&) { return false; },
       "qn-os-metrics version 1.8.284 exiting on hangup [event:sent] [extra:dirty]\n"},
      {"no clean-up", SIGINT, nullptr,
       "qn-os-metrics version 1.8.284 exiting on interrupt [event:sent] \n"},
      {"fatal error", SIGTERM,
       [](int, ProgressMarker&) -> bool { throw FatalError("queue closed twice"); },
       "qn-os-metrics version 1.8.284 exiting on terminated [event:sent] [extra:panic]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    auto sent = std::make_shared<std::string>();
    int code = Run(c.sig, Recorder(sent), c.cleanup, 10s);
    EXPECT_EQ(code, 0);
    // The limit is 10 s, so ending within 5 s shows that the handler returned on the tasks'
    // results.
    EXPECT_LT(elapsed_, 5s) << "waited for the time limit although both tasks had finished";
    EXPECT_EQ(*sent, "qn-os-metrics 1.8.284 stopped: signal received (" + SignalText(c.sig) + ")");
    std::string log = Log();
    EXPECT_THAT(log, ::testing::EndsWith("[INFO] " + std::string(c.closing)));
  }
}

TEST_F(ShutdownHandlerTest, CleanupFatalErrorIsLoggedWithStack) {
  auto sent = std::make_shared<std::string>();
  Run(
      SIGTERM, Recorder(sent),
      [](int, ProgressMarker& p) -> bool {
        // The marked step must not reach the closing line: the marker is rendered only for a
        // clean-up still pending at the limit.
        p.Set("detectEventsExited");
        throw FatalError("send on closed queue");
      },
      10s);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[INFO] EXIT CLEANUP PANIC: send on closed queue\n\t"));
  EXPECT_THAT(log, HasSubstr("[extra:panic]"));
}

TEST_F(ShutdownHandlerTest, CleanupReceivesTheSignal) {
  auto seen = std::make_shared<int>(0);
  Run(
      SIGHUP, [](const std::string&) {},
      [seen](int sig, ProgressMarker&) {
        *seen = sig;
        return true;
      },
      10s);
  EXPECT_EQ(*seen, SIGHUP);
}

// Whether a thread of this process is named `name`.
bool ThreadRuns(const std::string& name) {
  // Reads thread names from /proc. Linux keeps at most 15 characters of a name, and both task
  // names looked up here have 14. With the error code overload, a directory that cannot be opened
  // yields no entries and the answer is false.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    if (std::getline(f, comm) && comm == name) return true;
  }
  return false;
}

// Ready once everything in `ran` happened and then no thread named `task` is left: a handler
// task that set one of them has then also reported its result and ended.
std::shared_future<void> TaskEnded(std::vector<std::shared_future<void>> ran, std::string task) {
  return std::async(std::launch::async,
                    [ran = std::move(ran), task = std::move(task)] {
                      // Waiting for these first matters: a thread that has not started yet would
                      // look like one that has ended. The callbacks signal before the task closes
                      // its Done, so the thread's disappearance is what shows that the close has
                      // happened.
                      for (const auto& r : ran) r.wait();
                      // Bounded on the real clock; after 10 s the future becomes ready even if the
                      // thread is still there.
                      const auto end = std::chrono::steady_clock::now() + 10s;
                      while (ThreadRuns(task) && std::chrono::steady_clock::now() < end) {
                        std::this_thread::sleep_for(1ms);
                      }
                    })
      .share();
}

// The event sender stays blocked while the clean-up succeeds, so the handler goes on waiting for
// the event alone until the limit. The closing line must still carry the clean-up's result.
TEST_F(ShutdownHandlerTest, UnansweredEventTimesOutAtTheLimit) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::promise<void>>();
  std::shared_future<void> cleaned = TaskEnded({started->get_future().share()}, "shutdown-clean");
  int code = RunToLimit(
      SIGINT,
      [gate](const std::string&) {
        gate->opened.wait();
        gate->done.set_value();
      },
      [started](int, ProgressMarker&) {
        started->set_value();
        return true;
      },
      cleaned);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(Log(), ::testing::EndsWith("exiting on interrupt [event:timeout] [extra:clean]\n"));
  gate->open.set_value();
  gate->finished.wait();
}

// The event is sent at once but the clean-up hangs after marking its progress, so the closing line
// must show the marker as text, as a rendered value, as a failed rendering or as empty.
TEST_F(ShutdownHandlerTest, StuckCleanupReportsItsProgress) {
  struct Case {
    const char* label;
    std::function<void(ProgressMarker&)> mark;
    const char* word;
  };
  const Case cases[] = {
      {"text", [](ProgressMarker& p) { p.Set("sendToAggrExited"); },
       "[extra:timeout:sendToAggrExited]"},
      {"rendered value",
       [](ProgressMarker& p) {
         p.SetRenderer([] { return std::string("ticker{subscribers:3}"); });
       },
       "[extra:timeout:ticker{subscribers:3}]"},
      {"render fails",
       [](ProgressMarker& p) {
         // Thrown on the handler's thread inside Render, which has to turn it into a word rather
         // than let it stop the shutdown.
         p.SetRenderer([]() -> std::string { throw FatalError("nil ticker"); });
       },
       "[extra:timeout:panic]"},
      {"nothing marked", [](ProgressMarker&) {}, "[extra:timeout:<nil>]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    auto gate = std::make_shared<Gate>();
    auto marked = std::make_shared<std::promise<void>>();
    auto sent = std::make_shared<std::promise<void>>();
    auto mark = c.mark;
    int code = RunToLimit(
        SIGTERM, [sent](const std::string&) { sent->set_value(); },
        [gate, mark, marked](int, ProgressMarker& p) {
          mark(p);
          // Signalled after the mark, so the clock cannot reach the limit before the marker is
          // set.
          marked->set_value();
          gate->opened.wait();
          gate->done.set_value();
          return true;
        },
        TaskEnded({marked->get_future().share(), sent->get_future().share()}, "shutdown-event"));
    EXPECT_EQ(code, 0);
    EXPECT_THAT(Log(),
                ::testing::EndsWith("terminated [event:sent] " + std::string(c.word) + "\n"));
    // Released only after the checks, because the clean-up has to stay pending past the limit.
    gate->open.set_value();
    gate->finished.wait();
  }
}

TEST(SignalTextTest, Names) {
  EXPECT_EQ(SignalText(SIGHUP), "hangup");
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  // SIGUSR1 has no name of its own here and takes the numeric fallback; it is 10 on x86 and Arm
  // Linux.
  EXPECT_EQ(SignalText(SIGUSR1), "signal 10");
}

}  // namespace
}  // namespace qn::runtime
