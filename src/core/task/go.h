// Starting tasks: every task is a named, owned thread. A qn::FatalError (or any other
// exception) that escapes a task ends the process through qn::DieOfUncaught, as for
// an error no supervisor caught.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/source_location.h"

namespace qn::task {

// An owned thread: joined by Join, by move-assignment over it and by its destructor, so no
// thread outlives the object that started it.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::thread t) : t_(std::move(t)) {}
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  // Waits for the thread to end. Joining a thread from itself is a programming error
  // (qn::FatalError).
  void Join();
  // Lets the thread run on its own; it is no longer joined. Only for tasks that may be abandoned
  // at the end of the process (the shutdown handler's helpers, exit watchdogs).
  void Detach();
  bool Joinable() const { return t_.joinable(); }
  std::thread::id Id() const { return t_.get_id(); }

 private:
  std::thread t_;
};

// Starts `fn` on a new thread named `name` (the first 15 bytes, as the kernel keeps them),
// listed in the task registry (core/task/registry.h) under its full name with the calling task
// and `origin` as who started it.
[[nodiscard]] Thread Go(std::string name, std::function<void()> fn,
                        SourceLocation origin = SourceLocation::current());

// Names the calling thread (the first 15 bytes).
void SetThreadName(const std::string& name);

}  // namespace qn::task
