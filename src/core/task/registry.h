// The tasks this process runs. Every thread started by task::Go is listed from its start to its
// end with the name it was given (in full; the kernel keeps 15 bytes of it), the task that
// started it and the line that did, and where it waits now: the queue receive, send, select or
// lock it is blocked in, with the caller's line and since when. The thread-creation and task
// profiles are written from it.
//
//   for (const task::TaskRecord& t : task::RunningTasks()) ...
//
// Marking a wait costs a few relaxed stores and a monotonic clock read, and is done only on waits
// that already block.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/source_location.h"
#include "core/task/clock.h"

namespace qn::task {

// One running task as the registry shows it.
struct TaskRecord {
  pid_t tid = 0;
  std::string name;       // as given to Go, in full
  std::string parent;     // the task (or thread name) that started it
  SourceLocation origin;  // the line that started it
  MonoTime started{};
  // Where it waits now; `waitOp` is null when it is not blocked in a queue, select or lock.
  const char* waitOp = nullptr;  // "receive", "send", "select", "lock"
  const char* waitFile = "";     // the caller's file, line and function
  unsigned waitLine = 0;
  const char* waitFunction = "";
  MonoTime waitingSince{};
};

// The tasks running now, oldest first.
std::vector<TaskRecord> RunningTasks();
// How many tasks were started since the process started (ended ones included).
uint64_t TasksStarted();

// Lists the calling thread (the process's main thread, which Go does not start) under `name`
// until the process ends.
void RegisterMainThread(const std::string& name);

namespace internal {

// The calling thread's entry; each field is written by its own thread only and read by the
// profile writers (a sequence counter makes the reading consistent).
struct TaskState {
  pid_t tid = 0;
  std::string name;
  std::string parent;
  SourceLocation origin;
  MonoTime started{};

  std::atomic<uint32_t> seq{0};  // odd while a wait is being written
  std::atomic<const char*> op{nullptr};
  std::atomic<const char*> file{nullptr};
  std::atomic<const char*> function{nullptr};
  std::atomic<uint_least32_t> line{0};
  std::atomic<int64_t> since{0};  // monotonic nanoseconds

  void BeginWait(const char* what, const SourceLocation& where);
  void EndWait();
};

// The entry of the calling thread, or null for a thread nobody registered.
TaskState* CurrentTask();

// Lists the calling thread for the life of the scope (Go's threads).
class TaskScope {
 public:
  TaskScope(std::string name, std::string parent, const SourceLocation& origin);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  TaskState* state_;
};

// The name the registry gives the calling thread: its task's, else the kernel's thread name.
std::string CurrentTaskName();

// Marks the calling task as waiting in `what` at `where` for the life of the scope. A wait
// inside a marked one (the queue's lock, taken again while receiving) leaves the outer mark.
class WaitMark {
 public:
  WaitMark(const char* what, const SourceLocation& where) : state_(CurrentTask()) {
    if (state_ != nullptr && state_->op.load(std::memory_order_relaxed) != nullptr) {
      state_ = nullptr;
    }
    if (state_ != nullptr) state_->BeginWait(what, where);
  }
  ~WaitMark() {
    if (state_ != nullptr) state_->EndWait();
  }
  WaitMark(const WaitMark&) = delete;
  WaitMark& operator=(const WaitMark&) = delete;

 private:
  TaskState* state_;
};

}  // namespace internal
}  // namespace qn::task
