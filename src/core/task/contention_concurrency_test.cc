#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/task/contention.h"
#include "core/task/mutex.h"
#include "core/task/queue.h"
#include "core/task/select.h"

namespace qn::task {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// One row of a written profile.
struct Row {
  uint64_t count = 0;
  std::string total, longest, what, where;
};

std::vector<Row> Rows(const std::string& profile) {
  std::vector<Row> rows;
  std::istringstream in(profile);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    std::istringstream f(line);
    Row r;
    f >> r.count >> r.total >> r.longest >> r.what;
    std::getline(f >> std::ws, r.where);
    rows.push_back(r);
  }
  return rows;
}

const Row* Find(const std::vector<Row>& rows, const std::string& what, const std::string& where) {
  for (const Row& r : rows) {
    if (r.what == what && r.where.starts_with(where)) return &r;
  }
  return nullptr;
}

// Seconds from a duration text such as "1.5s", "30.2ms", "850µs".
double Seconds(const std::string& d) {
  std::smatch m;
  if (!std::regex_match(d, m, std::regex(R"(([0-9.]+)(ns|µs|us|ms|s))"))) {
    ADD_FAILURE() << "not a duration: " << d;
    return -1;
  }
  const double v = std::stod(m[1]);
  const std::string unit = m[2];
  if (unit == "s") return v;
  if (unit == "ms") return v / 1e3;
  if (unit == "ns") return v / 1e9;
  return v / 1e6;
}

std::string Here(int line) {
  return fmt::format("src/core/task/contention_concurrency_test.cc:{}", line);
}

// The scheduler state of thread `tid` of this process ('S' while it sleeps in a wait).
char ThreadState(pid_t tid) {
  std::ifstream f(fmt::format("/proc/self/task/{}/stat", tid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Runs `wait` on a thread of its own; once that thread sleeps in the wait, lets `hold` more
// pass (so the wait is at least that long) and ends it with `release`.
void BlockThenRelease(const std::function<void()>& wait, const std::function<void()>& release,
                      std::chrono::milliseconds hold) {
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    wait();
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tid.load() == 0 || ThreadState(tid.load()) != 'S') {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the waiting thread never went to sleep";
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(hold);
  release();
  t.join();
}

class ContentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBlockProfile();
    ResetMutexProfile();
  }
  void TearDown() override {
    SetBlockProfileRate(0);
    SetMutexProfileFraction(0);
  }
};

TEST_F(ContentionTest, ContendedLockShowsItsWaitAndSite) {
  for (int fraction : {0, 1}) {
    SCOPED_TRACE(fraction);
    ResetMutexProfile();
    SetMutexProfileFraction(fraction);
    Mutex mu("test-lock");
    mu.lock();
    const int line = __LINE__ + 1;
    BlockThenRelease([&] { MutexLock lock(mu); }, [&] { mu.unlock(); }, 30ms);
    {
      MutexLock uncontended(mu);  // taken at once: never recorded
    }
    const std::string profile = WriteMutexProfile();
    const std::vector<Row> rows = Rows(profile);
    if (fraction == 0) {
      EXPECT_TRUE(rows.empty()) << profile;
      EXPECT_THAT(profile, HasSubstr("recording is off"));
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << profile;
    const Row* r = Find(rows, "test-lock", Here(line));
    ASSERT_NE(r, nullptr) << profile;
    EXPECT_EQ(r->count, 1u);
    EXPECT_GE(Seconds(r->longest), 0.030) << profile;
    EXPECT_LT(Seconds(r->longest), 10.0) << profile;
    EXPECT_EQ(r->total, r->longest);
    EXPECT_THAT(r->where, HasSubstr("ContentionTest_ContendedLockShowsItsWaitAndSite"));
  }
}

TEST_F(ContentionTest, BlockedQueueOperationsShowTheirWaits) {
  SetBlockProfileRate(10);
  Queue<int> q(1);

  // A receive from an empty queue, until an item arrives.
  const int get_line = __LINE__ + 1;
  BlockThenRelease([&] { EXPECT_EQ(q.Get(), 7); }, [&] { q.Put(7); }, 30ms);

  // A send into a full queue, until room is made.
  q.Put(1);
  const int put_line = __LINE__ + 1;
  BlockThenRelease([&] { EXPECT_TRUE(q.Put(2)); }, [&] { (void)q.Get(); }, 30ms);

  // A select over the queue and a far timer, until the queue is closed.
  (void)q.Get();
  int select_line = 0;
  BlockThenRelease(
      [&] {
        Recv recv(q);
        Timer far(RealClock(), 1h);
        // clang-format off
        const int chosen = Select(recv, far); select_line = __LINE__;
        // clang-format on
        EXPECT_EQ(chosen, 0);
        EXPECT_TRUE(recv.closed());
      },
      [&] { q.Close(); }, 30ms);

  // Operations that find what they need at once are not waits.
  Queue<int> ready(2);
  ready.Put(1);
  const int quick_line = __LINE__ + 1;
  (void)ready.Get();

  const std::string profile = WriteBlockProfile();
  const std::vector<Row> rows = Rows(profile);
  struct Want {
    const char* op;
    int line;
  };
  for (const Want& w :
       {Want{"receive", get_line}, Want{"send", put_line}, Want{"select", select_line}}) {
    SCOPED_TRACE(w.op);
    const Row* r = Find(rows, w.op, Here(w.line));
    ASSERT_NE(r, nullptr) << profile;
    EXPECT_EQ(r->count, 1u);
    EXPECT_GE(Seconds(r->longest), 0.030) << profile;
    EXPECT_LT(Seconds(r->longest), 10.0) << profile;
  }
  EXPECT_EQ(Find(rows, "receive", Here(quick_line)), nullptr) << profile;
  EXPECT_THAT(profile, HasSubstr("recording every wait of 10ns or more"));

  // Off: waits go unrecorded.
  SetBlockProfileRate(0);
  ResetBlockProfile();
  BlockThenRelease([&] { (void)ready.Get(); }, [&] { ready.Put(3); }, 1ms);
  EXPECT_TRUE(Rows(WriteBlockProfile()).empty()) << WriteBlockProfile();
}

// Profiles switched on and off and written while many threads contend for a lock and a queue:
// nothing is torn (ThreadSanitizer checks the record itself), and every row stays readable.
TEST_F(ContentionTest, RecordingUnderLoadWhileSwitchingAndWriting) {
  Mutex mu("hot-lock");
  Queue<int> q(4);
  int counter = 0;  // guarded by mu
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        MutexLock lock(mu);
        ++counter;
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < 2000; ++n) q.Put(n);
    q.Close();
  });
  threads.emplace_back([&] {
    while (q.Get()) {
    }
  });
  std::thread switcher([&] {
    for (int n = 0; !stop.load(); ++n) {
      SetBlockProfileRate(n % 2 == 0 ? 10 : 0);
      SetMutexProfileFraction(n % 3);
      for (const Row& r : Rows(WriteMutexProfile())) EXPECT_GT(r.count, 0u);
      for (const Row& r : Rows(WriteBlockProfile())) EXPECT_GT(r.count, 0u);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  switcher.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(counter, 4 * 2000);
}

}  // namespace
}  // namespace qn::task
