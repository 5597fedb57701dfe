/*
 * Starts each task on a thread whose body names itself, registers the task and then runs the
 * callable, so the registry entry covers the whole run. The handle joins a running thread before
 * dropping it.
 */
#include "core/task/go.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "base/fatal_error.h"
#include "base/fatal_exit.h"
#include "core/task/registry.h"

namespace qn::task {

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // std::thread terminates the process when assigned over while joinable, so the old thread is
    // waited for first; this can block.
    if (t_.joinable()) t_.join();
    t_ = std::move(other.t_);
  }
  return *this;
}

Thread::~Thread() {
  if (t_.joinable()) t_.join();
}

void Thread::Join() {
  if (!t_.joinable()) return;
  if (t_.get_id() == std::this_thread::get_id()) {
    throw qn::FatalError("task::Thread: a thread cannot join itself");
  }
  t_.join();
}

void Thread::Detach() {
  if (t_.joinable()) t_.detach();
}

void SetThreadName(const std::string& name) {
  // The kernel keeps 15 bytes plus the terminator; longer names are refused, not truncated.
  const std::string shortened = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), shortened.c_str());
}

Thread Go(std::string name, std::function<void()> fn, SourceLocation origin) {
  // `parent` is computed here on the calling thread; inside the body it would name the new task.
  return Thread(std::thread([name = std::move(name), fn = std::move(fn),
                             parent = internal::CurrentTaskName(), origin]() mutable {
    // Must precede the next line, which moves `name` away.
    SetThreadName(name);
    internal::TaskScope listed(std::move(name), std::move(parent), origin);
    try {
      fn();
    } catch (const qn::FatalError& err) {
      qn::DieOfUncaught(err);
    } catch (...) {
      qn::DieOfUncaught(std::current_exception());
    }
  }));
}

}  // namespace qn::task
