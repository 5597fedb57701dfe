/*
 * Exercises the out-of-memory watch at two levels. The parsing functions are called directly with
 * single records, kill messages and a stored report. The loop then runs on its own thread over a
 * socket pair: a test writes records at one end, the loop reads them at the other, and its sender
 * appends events to a list that the test polls under a mutex. The loop's waits run on a fake
 * clock, so a test decides when the second given to an unfinished report has passed.
 */
#include "agent/oom/oom.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task/go.h"

namespace qn::agent::oom {
namespace {

using namespace std::chrono_literals;

// Reads the stored report, one record per line. QN_SOURCE_DIR must be set, since its value goes
// straight into a std::string. getline strips the line end, so it is put back to give each record
// the form a device read has. A file that can't be opened gives an empty list, which the
// invocation count in FixtureReport then catches.
std::vector<std::string> FixtureRecords() {
  std::ifstream in(std::string(std::getenv("QN_SOURCE_DIR")) +
                   "/src/agent/oom/testdata/memcg_oom_kill.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
  return out;
}

TEST(OomParseTest, RecordMessage) {
  EXPECT_EQ(recordMessage("6,1,2,-;hello world\n"), "hello world");
  // Only the first semicolon ends the prefix, so "a;b" stays whole, and the continuation lines
  // after the first line end are dropped.
  EXPECT_EQ(recordMessage("6,1,2,-;a;b\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n"), "a;b");
  EXPECT_EQ(recordMessage("no separator"), "");
}

TEST(OomParseTest, KilledProcessRecords) {
  struct Case {
    std::string message;
    bool ok;
    std::string pid, name;
  };
  // A process name may itself hold parentheses: "(a) (b)" must give "a) (b", so parsing can't stop
  // at the first closing one. The doubled backslashes put the literal text \xc3\xa9 in the
  // message, which must come back as the two bytes it stands for. A missing or non-numeric pid, an
  // empty name and an unclosed name are all refused.
  const std::vector<Case> cases = {
      {"Memory cgroup out of memory: Killed process 17141 (python3) total-vm:43292kB, "
       "anon-rss:32512kB, file-rss:6624kB, shmem-rss:0kB, UID:0 pgtables:124kB oom_score_adj:0",
       true, "17141", "python3"},
      {"Out of memory: Killed process 4242 (mysqld) total-vm:1kB, anon-rss:1kB", true, "4242",
       "mysqld"},
      {"Killed process 4242 (mysqld) with further details", true, "4242", "mysqld"},
      {"Killed process 4242 (mysqld)", true, "4242", "mysqld"},
      {"Out of memory: Killed process 7 (my.app) total-vm:1kB", true, "7", "my.app"},
      {"Out of memory: Killed process 8 (a) (b) total-vm:1kB", true, "8", "a) (b"},
      {"Out of memory: Killed process 9 (caf\\xc3\\xa9) total-vm:1kB", true, "9", "caf\xc3\xa9"},
      {"Out of memory: Killed process 10 (back\\x5cslash) total-vm:1kB", true, "10", "back\\slash"},
      {"Killed process", false, "", ""},
      {"Killed process 12 (unterminated total-vm:1kB", false, "", ""},
      {"Killed process abc (x) total-vm", false, "", ""},
      {"Killed process (x) total-vm", false, "", ""},
      {"Killed process 5 () total-vm", false, "", ""},
      {"oom_reaper: reaped process 17141 (python3), now anon-rss:0kB", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<KilledProcess> k = parseKilledProcess(c.message);
    ASSERT_EQ(k.has_value(), c.ok);
    if (!k) continue;
    EXPECT_EQ(k->pid, c.pid);
    EXPECT_EQ(k->name, c.name);
  }
}

TEST(OomParseTest, FixtureReport) {
  int invocations = 0;
  std::vector<std::string> names;
  // The report has many records but must count as one invocation and one victim; a looser match in
  // either function would raise these numbers.
  for (const std::string& r : FixtureRecords()) {
    std::string_view m = recordMessage(r);
    if (isOomInvocation(m)) ++invocations;
    if (auto k = parseKilledProcess(m)) names.push_back(k->name);
  }
  EXPECT_EQ(invocations, 1);
  EXPECT_EQ(names, std::vector<std::string>{"python3"});
}

TEST(OomParseTest, Event) {
  api::Event e = oomEvent(ts::Ts(1700000000), 42, "my.app");
  EXPECT_EQ(e.Start, 1700000000u);
  EXPECT_EQ(e.Host, 42u);
  EXPECT_EQ(e.Type, "Out of Memory Killer");
  EXPECT_EQ(e.Level, "crit");
  // The dot in "my.app" becomes an underscore here, because dots separate the parts of a metric
  // name; the message keeps the name as it was.
  EXPECT_EQ(e.Metric, "os.ps.my_app.bytes_resident_mem");
  EXPECT_EQ(e.Message, "OOM killed process my.app");
  EXPECT_EQ(e.UUID.size(), 32u);
  api::Event nameless = oomEvent(ts::Ts(1), 42, "");
  EXPECT_EQ(nameless.Metric, "");
  EXPECT_EQ(nameless.Message, "OOM killed process");
}

// The watch loop over a socket pair that, like the kernel device, hands out one record per read.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SOCK_SEQPACKET keeps message boundaries, so each write comes out as exactly one read.
    // Non-blocking mode is what watchRecords requires of its descriptor.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds_), 0);
    loop_ = task::Go("oom-watch", [this] {
      // Stored before started_ is set, so a test that has seen started_ true can read the thread
      // id without a lock.
      loopThread_ = pthread_self();
      started_ = true;
      watchRecords(
          fds_[0], 42,
          [this](api::Event& e) {
            std::lock_guard<std::mutex> lock(mu_);
            events_.push_back(e);
            return Error();
          },
          clock_);
      done_ = true;
    });
  }
  void TearDown() override {
    ::close(fds_[1]);  // the loop reads the end and returns
    // A loop still waiting for the rest of a report waits on the fake clock.
    for (int i = 0; i < 5000 && !done_; ++i) {
      if (clock_.Sleepers() > 0) clock_.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    // The join comes before the loop's own descriptor is closed, as the loop may use it until it
    // returns.
    loop_.Join();
    ::close(fds_[0]);
  }
  void Write(const std::string& record) {
    ASSERT_EQ(::write(fds_[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
  }
  // Waits for `n` events. With `advance`, a loop that read a report's first record before the
  // test wrote the rest waits for it on the fake clock: that second passes here.
  std::vector<api::Event> WaitForEvents(size_t n, bool advance = true) {
    // Polls for about five seconds of real time. On a timeout it returns what has arrived, so the
    // caller's size check fails instead of the test hanging.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (events_.size() >= n) return events_;
      }
      // Fake time moves only on every 50th round (i = 49, 99 and so on), which leaves the loop
      // real time to read records already written before its wait runs out.
      if (advance && i % 50 == 49 && clock_.Sleepers() > 0) clock_.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

  int fds_[2] = {-1, -1};
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  pthread_t loopThread_{};
  task::FakeClock clock_;
  std::mutex mu_;
  std::vector<api::Event> events_;  // guarded by mu_
  // Declared last and so destroyed first, ahead of the clock, mutex and list that its thread uses.
  task::Thread loop_;
};

TEST_F(WatchTest, RealReportInOneBurst) {
  // Another kernel message first: the report is still found.
  Write("6,300,1,-;usb 1-1: new high-speed USB device number 2\n");
  for (const std::string& r : FixtureRecords()) Write(r);
  std::vector<api::Event> events = WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Metric, "os.ps.python3.bytes_resident_mem");
  EXPECT_EQ(events[0].Message, "OOM killed process python3");
  EXPECT_EQ(events[0].Host, 42u);
}

TEST_F(WatchTest, SeveralKillsInOneBurstAndUnparsableRecords) {
  Write("4,1,1,-;a invoked oom-killer: gfp_mask=0xcc0\n");
  Write("3,2,1,-;Out of memory: Killed process 1 (first) total-vm:1kB\n");
  // Holds the words of a kill but no valid pid: it is skipped without an event and doesn't stop
  // the records after it from being read.
  Write("3,3,1,-;Killed process x (broken\n");
  Write("4,4,1,-;b invoked oom-killer: gfp_mask=0xcc0\n");
  Write("3,5,1,-;Out of memory: Killed process 2 (second) total-vm:1kB\n");
  std::vector<api::Event> events = WaitForEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message, "OOM killed process first");
  EXPECT_EQ(events[1].Message, "OOM killed process second");
  EXPECT_NE(events[0].UUID, events[1].UUID);
}

TEST_F(WatchTest, WaitsASecondForTheKillRecord) {
  Write("4,1,1,-;a invoked oom-killer: gfp_mask=0xcc0\n");
  // Once the loop sleeps it has read the first record alone, so the kill record below is sure to
  // arrive during the wait and not in the first burst.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  Write("3,2,1,-;Out of memory: Killed process 3 (late) total-vm:1kB\n");
  clock_.Advance(1s);
  std::vector<api::Event> events = WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Metric, "os.ps.late.bytes_resident_mem");
}

TEST_F(WatchTest, ReportWithoutVictimAfterTheWait) {
  Write("4,1,1,-;a invoked oom-killer: gfp_mask=0xcc0\n");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1s);
  std::vector<api::Event> events = WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Metric, "");
  EXPECT_EQ(events[0].Message, "OOM killed process");
  // Other messages raise nothing.
  Write("6,2,1,-;eth0: link up\n");
  // A kill record without an invocation record before it raises no event.
  Write("3,3,1,-;Killed process 5 (stray) total-vm:1kB\n");
  std::this_thread::sleep_for(50ms);
  // The second event must not come, so this call polls through all its rounds and takes about five
  // seconds.
  EXPECT_EQ(WaitForEvents(2).size(), 1u);
}

// A signal that interrupts the wait (a debugger attaching stops and continues the process) does
// not end the watch.
TEST_F(WatchTest, InterruptedWaitGoesOn) {
  struct sigaction sa {};
  // An empty handler is needed, because the default action of SIGUSR1 would end the test process.
  sa.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);  // no SA_RESTART
  while (!started_) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // into epoll_wait
  // Aimed at the loop's thread; a signal sent to the whole process could be taken by another
  // thread and leave the wait undisturbed.
  ASSERT_EQ(::pthread_kill(loopThread_, SIGUSR1), 0);
  std::this_thread::sleep_for(20ms);
  Write("4,1,1,-;a invoked oom-killer: gfp_mask=0xcc0\n");
  Write("3,2,1,-;Out of memory: Killed process 3 (after) total-vm:1kB\n");
  std::vector<api::Event> events = WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "OOM killed process after");
}

TEST(OomDetectTest, MissingDeviceEndsTheTask) {
  int sends = 0;
  detectOomEvents("/nonexistent/kmsg", 1, [&](api::Event&) {
    ++sends;
    return Error();
  });
  EXPECT_EQ(sends, 0);
}

}  // namespace
}  // namespace qn::agent::oom
