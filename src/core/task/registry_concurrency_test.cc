#include "core/task/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/task/go.h"
#include "core/task/mutex.h"
#include "core/task/queue.h"
#include "core/task/select.h"

namespace qn::task {
namespace {

const TaskRecord* Find(const std::vector<TaskRecord>& tasks, const std::string& name) {
  for (const TaskRecord& t : tasks) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Tasks are listed under their full names from start to end, with the task that started them
// and the line that did.
TEST(RegistryTest, ListsTasksFromStartToEnd) {
  const uint64_t before = TasksStarted();
  Queue<int> q(1);
  const unsigned line = __LINE__ + 1;
  Thread outer = Go("registry-outer-task-long-name", [&] {
    Thread inner = Go("registry-inner", [&] { (void)q.Get(); });
    (void)q.Get();
  });
  std::vector<TaskRecord> tasks;
  for (int i = 0; i < 5000; ++i) {
    tasks = RunningTasks();
    const TaskRecord* outer_rec = Find(tasks, "registry-outer-task-long-name");
    const TaskRecord* inner_rec = Find(tasks, "registry-inner");
    if (outer_rec != nullptr && inner_rec != nullptr && outer_rec->waitOp != nullptr &&
        inner_rec->waitOp != nullptr) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const TaskRecord* outer_rec = Find(tasks, "registry-outer-task-long-name");
  const TaskRecord* inner_rec = Find(tasks, "registry-inner");
  ASSERT_NE(outer_rec, nullptr);
  ASSERT_NE(inner_rec, nullptr);
  EXPECT_EQ(outer_rec->origin.line(), line);
  EXPECT_EQ(inner_rec->parent, "registry-outer-task-long-name");
  EXPECT_EQ(inner_rec->origin.line(), line + 1);
  ASSERT_NE(inner_rec->waitOp, nullptr);
  EXPECT_STREQ(inner_rec->waitOp, "receive");
  EXPECT_EQ(inner_rec->waitLine, line + 1);
  EXPECT_GE(TasksStarted(), before + 2);

  q.Close();
  outer.Join();
  tasks = RunningTasks();
  EXPECT_EQ(Find(tasks, "registry-outer-task-long-name"), nullptr);
  EXPECT_EQ(Find(tasks, "registry-inner"), nullptr);
}

// Readers take consistent copies while tasks start, end and move between waits: each wait's
// operation always comes with its own line.
TEST(RegistryConcurrencyTest, ReadersSeeWholeWaitsWhileTasksChurn) {
  std::atomic<bool> stop{false};
  Mutex mu{"registry test"};
  std::vector<Thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.push_back(Go("registry-worker", [&] {
      Done never;
      while (!stop) {
        Thread brief = Go("registry-brief", [] {});
        brief.Join();
        Recv stopped(never);
        Timer soon(RealClock(), std::chrono::microseconds(50));
        (void)Select(stopped, soon);
        MutexLock lock(mu);
      }
    }));
  }
  std::map<std::string, unsigned> lineOf;  // the first line seen for each operation
  int seen_waits = 0;
  // At least 2000 reads, and on until a wait has been seen: on a loaded machine the workers may
  // not have run yet when the first reads are done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 2000 || (seen_waits == 0 && std::chrono::steady_clock::now() < deadline);
       ++i) {
    for (const TaskRecord& t : RunningTasks()) {
      if (t.name != "registry-worker" || t.waitOp == nullptr) continue;
      ++seen_waits;
      EXPECT_TRUE(std::string_view(t.waitFile).ends_with("registry_concurrency_test.cc"));
      auto it = lineOf.emplace(t.waitOp, t.waitLine).first;
      EXPECT_EQ(it->second, t.waitLine) << t.waitOp;
    }
  }
  stop = true;
  workers.clear();
  EXPECT_GT(seen_waits, 0);
  for (const auto& [op, line] : lineOf) {
    EXPECT_TRUE(op == "select" || op == "lock") << op;
  }
  if (lineOf.size() == 2) {
    EXPECT_NE(lineOf["select"], lineOf["lock"]);
  }
}

}  // namespace
}  // namespace qn::task
