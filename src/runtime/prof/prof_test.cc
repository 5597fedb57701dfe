#include "runtime/prof/prof.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api-sink/sink.h"
#include "api/client.h"
#include "base/file.h"
#include "base/text.h"
#include "core/task/contention.h"
#include "core/task/go.h"
#include "core/task/mutex.h"
#include "core/task/queue.h"
#include "core/task/registry.h"
#include "eventually.h"
#include "log/log.h"

namespace qn::prof {
namespace {

using namespace std::chrono_literals;

std::string FromBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

// Collects the logger's lines.
class Lines : public log::LineWriter {
 public:
  explicit Lines(std::shared_ptr<std::vector<std::string>> lines, std::shared_ptr<std::mutex> mu)
      : lines_(std::move(lines)), mu_(std::move(mu)) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(*mu_);
    lines_->emplace_back(line);
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<std::mutex> mu_;
};

class ProfTest : public ::testing::Test {
 protected:
  void SetUp() override { log::UseWriter(std::make_unique<Lines>(lines_, mu_), false); }

  bool Logged(std::string_view text) {
    std::lock_guard lock(*mu_);
    for (const std::string& l : *lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t CountLogged(std::string_view text) {
    std::lock_guard lock(*mu_);
    size_t n = 0;
    for (const std::string& l : *lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

TEST_F(ProfTest, MalformedOptionsAreRefused) {
  struct Case {
    std::string option, error;
  };
  const std::vector<Case> cases = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/1s/2", "prof: option 'cpu/1s/2' isn't type/duration"},
      {"cpu/abc", "prof: bad duration in option 'cpu/abc': "},
      {"heap/0s", "prof: bad duration in option 'heap/0s': the interval must be at least 1s"},
      {"heap/-1s", "prof: bad duration in option 'heap/-1s': the interval must be at least 1s"},
      {"heap/1ns", "prof: bad duration in option 'heap/1ns': the interval must be at least 1s"},
      {"cpu/999ms", "prof: bad duration in option 'cpu/999ms': the interval must be at least 1s"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
  };
  int uploads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Error e =
        Profile([&](std::string_view, std::string_view) { return ++uploads, Error(); }, c.option);
    EXPECT_EQ(e.message().substr(0, c.error.size()), c.error);
  }
  EXPECT_EQ(uploads, 0);
  EXPECT_FALSE(Logged("will send"));
}

// One upload per interval on the injected clock; a failed upload is a warning and the loop goes
// on.
TEST_F(ProfTest, HeapProfileEveryIntervalAndUploadErrorsDoNotStopIt) {
  task::FakeClock clock;
  task::Done stop;
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
  auto upload = [&](std::string_view type, std::string_view bytes) {
    std::lock_guard lock(mu);
    got.emplace_back(std::string(type) + ":" + std::string(bytes));
    return got.size() == 1 ? Error("API answered 500") : Error();
  };
  Error result = Error("not returned");
  task::Thread t = task::Go(
      "profile", [&] { result = Profile(upload, "heap/1m", {.clock = &clock, .stop = &stop}); });
  for (int cycle = 1; cycle <= 2; ++cycle) {
    ASSERT_TRUE(clock.WaitForSleepers(1, 10s)) << "the loop did not wait for its interval";
    clock.Advance(1min);
    ASSERT_TRUE(qn::testing::Eventually(
        [&] {
          std::lock_guard lock(mu);
          return got.size() >= static_cast<size_t>(cycle);
        },
        "the upload of cycle " + std::to_string(cycle)));
  }
  stop.Close();
  t.Join();
  EXPECT_TRUE(result.ok()) << result.message();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 5), "heap:");
  EXPECT_NE(got[0].find("<malloc version="), std::string::npos) << got[0];
  EXPECT_TRUE(Logged("will send heap profile every 1m0s"));
  EXPECT_TRUE(Logged("error sending heap profile: API answered 500"));
  EXPECT_EQ(CountLogged("sent heap profile"), 1u);
}

// The scheduler state of thread `tid` of this process ('S' while it sleeps in a wait).
char ThreadState(pid_t tid) {
  std::string stat;
  if (!ReadFileInto("/proc/self/task/" + std::to_string(tid) + "/stat", stat).ok()) return '?';
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Runs `wait` on a thread that is named `name`; once it sleeps in the wait, ends it with
// `release`.
void BlockThenRelease(const char* name, const std::function<void()>& wait,
                      const std::function<void()>& release) {
  std::atomic<pid_t> tid{0};
  task::Thread t = task::Go(name, [&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    wait();
  });
  ASSERT_TRUE(
      qn::testing::Eventually([&] { return tid.load() != 0 && ThreadState(tid.load()) == 'S'; },
                              "the waiting thread going to sleep"));
  std::this_thread::sleep_for(5ms);  // a wait long enough to read as one
  release();
  t.Join();
}

// The "block" and "mutex" types record waits in the task queues and locks while the loop runs
// (and only then) and upload them as text naming the place that waited.
TEST_F(ProfTest, BlockAndMutexProfilesShowWaitsInQueuesAndLocks) {
  struct Case {
    const char* option;
    std::function<int()> recording;
    // Makes one wait; returns the text its row shows.
    std::function<std::string()> wait;
  };
  task::Mutex mu("prof-test-lock");
  const std::vector<Case> cases = {
      {"block/1m", [] { return static_cast<int>(task::BlockProfileRate()); },
       [] {
         task::Queue<int> q(1);
         BlockThenRelease(
             "prof-blocked", [&] { (void)q.Get(); }, [&] { q.Put(1); });
         return std::string("receive");
       }},
      {"mutex/1m", [] { return task::MutexProfileFraction(); },
       [&mu] {
         mu.lock();
         BlockThenRelease(
             "prof-blocked", [&] { task::MutexLock l(mu); }, [&] { mu.unlock(); });
         return std::string("prof-test-lock");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    task::FakeClock clock;
    task::Done stop;
    std::mutex got_mu;
    std::vector<std::string> got;  // guarded by got_mu
    auto upload = [&](std::string_view type, std::string_view bytes) {
      std::lock_guard lock(got_mu);
      got.emplace_back(std::string(type) + ":" + std::string(bytes));
      return Error();
    };
    Error result = Error("not returned");
    task::Thread t = task::Go(
        "profile", [&] { result = Profile(upload, c.option, {.clock = &clock, .stop = &stop}); });
    ASSERT_TRUE(clock.WaitForSleepers(1, 10s)) << "the loop did not wait for its interval";
    EXPECT_EQ(c.recording(), 10);
    // One lock wait in ten is sampled: wait until one was.
    std::string row;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const std::string type = std::string(c.option).substr(0, 5);
    do {
      row = c.wait();
    } while ((type == "block" ? task::WriteBlockProfile() : task::WriteMutexProfile())
                     .find("prof_test.cc") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    clock.Advance(1min);
    ASSERT_TRUE(qn::testing::Eventually(
        [&] {
          std::lock_guard lock(got_mu);
          return !got.empty();
        },
        "the first upload"));
    stop.Close();
    t.Join();
    EXPECT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(c.recording(), 0) << "recording was left on after the loop";
    std::lock_guard lock(got_mu);
    const std::string& profile = got[0];
    EXPECT_TRUE(profile.starts_with(std::string(type == "block" ? "block" : "mutex") + ":# "))
        << profile;
    // The row of the wait: its kind, then the line of this file that waited.
    bool found = false;
    for (std::string_view line : Split(profile, '\n')) {
      found |= line.find(" " + row + " ") != std::string_view::npos &&
               line.find("src/runtime/prof/prof_test.cc:") != std::string_view::npos;
    }
    EXPECT_TRUE(found) << profile;
    EXPECT_TRUE(Logged("will send " + type + " profile every 1m0s"));
  }
}

// The thread listing and the task stacks name this test's own task in full, with the line that
// started it and the queue receive it is blocked in.
TEST_F(ProfTest, ThreadProfilesNameTheTasksAndWhereTheyWait) {
  task::Queue<int> q(1);
  const uint64_t before = task::TasksStarted();
  const std::string line = fmt::format("src/runtime/prof/prof_test.cc:{}", __LINE__ + 1);
  task::Thread t = task::Go("prof-sleeper-with-a-long-name", [&] { (void)q.Get(); });
  Result<std::string> threads = Error("not read");
  Result<std::string> stacks = Error("not read");
  // Until both listings were read after the new task went to sleep in its receive.
  (void)qn::testing::WaitUntil([&] {
    stacks = stacksProfile();
    threads = threadsProfile();
    return stacks.ok() && stacks->find(" in receive at ") != std::string::npos && threads.ok() &&
           threads->find("\"prof-sleeper-with-a-long-name\"") != std::string::npos;
  });
  q.Close();
  t.Join();
  ASSERT_TRUE(threads.ok());
  ASSERT_TRUE(stacks.ok());
  EXPECT_GE(task::TasksStarted(), before + 1);
  EXPECT_TRUE(threads->starts_with("# ")) << *threads;
  EXPECT_NE(threads->find("\"prof-sleeper-with-a-long-name\""), std::string::npos) << *threads;
  EXPECT_NE(threads->find(line), std::string::npos) << *threads;

  // The task's block of the stacks profile.
  const size_t at = stacks->find("\"prof-sleeper-with-a-long-name\" state S\n");
  ASSERT_NE(at, std::string::npos) << *stacks;
  const size_t next = stacks->find("\nthread ", at);
  const std::string block = stacks->substr(at, next == std::string::npos ? next : next - at);
  EXPECT_NE(block.find("  started "), std::string::npos) << block;
  EXPECT_NE(block.find(line), std::string::npos) << block;
  EXPECT_NE(block.find(" s in receive at "), std::string::npos) << block;
  EXPECT_NE(block.find("system call"), std::string::npos) << block;
  // An ended task is no longer listed.
  Result<std::string> after = stacksProfile();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->find("prof-sleeper-with-a-long-name"), std::string::npos) << *after;
}

// A CPU profile is gperftools' legacy format, uploaded as base64 through the profile endpoint,
// and google-pprof reads it.
TEST_F(ProfTest, CpuProfileThroughTheApiReadsWithPprof) {
#if defined(__SANITIZE_THREAD__)
  // gperftools' profiler is not built for ThreadSanitizer: its own signal-mask calls race.
  GTEST_SKIP() << "the CPU profiler library is not instrumented for ThreadSanitizer";
#endif
  auto sink = apisink::Server::Start({.token = "prof-token"});
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  api::SetBaseURL((*sink)->BaseURL());
  std::shared_ptr<api::Client> client = api::NewClient("prof-token");

  task::Done stop;
  std::atomic<bool> spin{true};
  task::Thread busy = task::Go("prof-busy", [&] {
    volatile double x = 0;
    while (spin) x = x + 1;
  });
  Error result;
  task::Thread t = task::Go(
      "profile", [&] { result = Profile(*client, 7, "qn-os-metrics", "cpu/1s", {.stop = &stop}); });
  ASSERT_GE((*sink)->WaitForRecords(1, 20s), 1u);
  stop.Close();
  t.Join();
  spin = false;
  busy.Join();
  if (!result.ok() && result.message().find("libprofiler") != std::string::npos) {
    GTEST_SKIP() << result.message();
  }
  ASSERT_TRUE(result.ok()) << result.message();

  api::Json rec = (*sink)->Records().front();
  EXPECT_EQ(rec["path"], "/api/v2/hosts/7/agents/qn-os-metrics/profiles/cpu");
  ASSERT_TRUE(rec["body"].is_string());
  const std::string profile = FromBase64(rec["body"].get<std::string>());
  const std::string* bytes = &profile;
  // The header: zero, three header words, version zero, the sampling period, zero.
  ASSERT_GE(bytes->size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  std::memcpy(words, bytes->data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);

  const std::string path = ::testing::TempDir() + "/qn-cpu.prof";
  std::ofstream(path, std::ios::binary) << *bytes;
  const std::string cmd = "google-pprof --raw /proc/" + std::to_string(::getpid()) + "/exe " +
                          path + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qn::prof
