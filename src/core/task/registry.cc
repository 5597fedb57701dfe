#include "core/task/registry.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace qn::task {
namespace {

// The running tasks. A plain lock: it is taken only when a task starts or ends and when a
// profile is written.
struct Registry {
  std::mutex mu;
  std::vector<internal::TaskState*> tasks;  // guarded by mu, oldest first
  std::atomic<uint64_t> started{0};
};

Registry& TheRegistry() {
  static auto* r = new Registry();  // never destroyed: tasks may end during exit
  return *r;
}

thread_local internal::TaskState* t_current = nullptr;

void Add(internal::TaskState* s) {
  Registry& r = TheRegistry();
  r.started.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(r.mu);
  r.tasks.push_back(s);
}

int64_t MonoNanos(MonoTime t) {
  return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
}

}  // namespace

namespace internal {

// A sequence lock without fences: the fields are stored with release and loaded with acquire, so
// a reader that sees any field of a new wait also sees the odd count stored before it, and reads
// again.
void TaskState::BeginWait(const char* what, const SourceLocation& where) {
  const uint32_t s = seq.load(std::memory_order_relaxed);
  seq.store(s + 1, std::memory_order_relaxed);
  file.store(where.file_name(), std::memory_order_release);
  function.store(where.function_name(), std::memory_order_release);
  line.store(where.line(), std::memory_order_release);
  since.store(MonoNanos(RealClock().Monotonic()), std::memory_order_release);
  op.store(what, std::memory_order_release);
  seq.store(s + 2, std::memory_order_release);
}

void TaskState::EndWait() {
  const uint32_t s = seq.load(std::memory_order_relaxed);
  seq.store(s + 1, std::memory_order_relaxed);
  op.store(nullptr, std::memory_order_release);
  seq.store(s + 2, std::memory_order_release);
}

TaskState* CurrentTask() { return t_current; }

TaskScope::TaskScope(std::string name, std::string parent, const SourceLocation& origin)
    : state_(new TaskState()) {
  state_->tid = ::gettid();
  state_->name = std::move(name);
  state_->parent = std::move(parent);
  state_->origin = origin;
  state_->started = RealClock().Monotonic();
  t_current = state_;
  Add(state_);
}

TaskScope::~TaskScope() {
  t_current = nullptr;
  Registry& r = TheRegistry();
  {
    std::lock_guard lock(r.mu);
    r.tasks.erase(std::remove(r.tasks.begin(), r.tasks.end(), state_), r.tasks.end());
  }
  delete state_;
}

std::string CurrentTaskName() {
  if (t_current != nullptr) return t_current->name;
  char buf[16] = {};
  (void)pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace internal

std::vector<TaskRecord> RunningTasks() {
  Registry& r = TheRegistry();
  std::vector<TaskRecord> out;
  std::lock_guard lock(r.mu);  // an entry is freed only under this lock
  out.reserve(r.tasks.size());
  for (const internal::TaskState* s : r.tasks) {
    TaskRecord t;
    t.tid = s->tid;
    t.name = s->name;
    t.parent = s->parent;
    t.origin = s->origin;
    t.started = s->started;
    // A consistent copy of the wait, read again if the task changed it meanwhile.
    for (;;) {
      const uint32_t before = s->seq.load(std::memory_order_acquire);
      const char* op = s->op.load(std::memory_order_acquire);
      const char* file = s->file.load(std::memory_order_acquire);
      const char* function = s->function.load(std::memory_order_acquire);
      const uint_least32_t line = s->line.load(std::memory_order_acquire);
      const int64_t since = s->since.load(std::memory_order_acquire);
      if ((before & 1) != 0 || s->seq.load(std::memory_order_relaxed) != before) continue;
      t.waitOp = op;
      if (op != nullptr) {
        t.waitFile = file;
        t.waitFunction = function;
        t.waitLine = line;
        t.waitingSince = MonoTime(Duration(since));
      }
      break;
    }
    out.push_back(std::move(t));
  }
  return out;
}

uint64_t TasksStarted() { return TheRegistry().started.load(std::memory_order_relaxed); }

void RegisterMainThread(const std::string& name) {
  if (t_current != nullptr) return;
  (void)new internal::TaskScope(name, "", SourceLocation());  // lives as long as the process
}

}  // namespace qn::task
