/*
 * Turns a received signal into a bounded shutdown. The handler starts a time limit, then launches
 * the event sender and the optional clean-up as detached tasks that report back by closing a Done
 * in a shared state block. It selects over whichever results are still pending plus the limit,
 * turns the outcome into two words for the closing log line, and calls the exit function. The
 * shared block is reference-counted because a task may still be using it after the handler has
 * stopped waiting.
 */
#include "runtime/signals.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/fatal_error.h"
#include "core/signals/signals.h"
#include "core/task/go.h"
#include "core/task/select.h"
#include "log/log.h"

namespace qn::runtime {
namespace {

// Shared by the handler and its two tasks; the tasks may outlive the handler when they are
// abandoned at the time limit.
struct Shutdown {
  task::Done event_sent;    // closed when the shutdown event went out
  task::Done cleanup_done;  // closed when the clean-up returned or failed
  // Written by the clean-up task before it closes cleanup_done; read only after that close
  // was seen (the queue's lock orders the two).
  bool cleanup_failed = false;
  bool cleanup_result = false;
  ProgressMarker progress;
};

// The handler does not wait for its tasks beyond its time limit, so they run detached.
void startTask(const char* name, std::function<void()> body) {
  task::Go(name, std::move(body)).Detach();
}

// Catches everything the clean-up throws, so a failure becomes a reported outcome and the handler
// can still log its closing line and exit with 0. The stack is logged before cleanup_done closes,
// which puts it ahead of the closing line unless the limit passes first.
void runCleanup(const std::shared_ptr<Shutdown>& st, const Cleanup& cleanup, int sig) {
  bool failed = false;
  bool result = false;
  try {
    result = cleanup(sig, st->progress);
  } catch (const FatalError& e) {
    failed = true;
    log::Printf("EXIT CLEANUP PANIC: {}\n{}", e.message(), e.StackTrace());
  } catch (const std::exception& e) {
    failed = true;
    log::Printf("EXIT CLEANUP PANIC: {}\n{}", e.what(), CurrentStackTrace());
  } catch (...) {
    failed = true;
    log::Printf("EXIT CLEANUP PANIC: {}\n{}", "unknown exception", CurrentStackTrace());
  }
  // Both results must be stored before the close, since the handler reads them without a lock once
  // it sees cleanup_done closed.
  st->cleanup_failed = failed;
  st->cleanup_result = result;
  st->cleanup_done.Close();
}

void defaultExit(int code) {
  // _Exit skips atexit handlers and static destructors, so abandoned tasks do not see globals
  // destroyed under them; buffered stdio output therefore has to be flushed by hand.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

void ProgressMarker::Set(std::string text) {
  SetRenderer([text = std::move(text)] { return text; });
}

void ProgressMarker::SetRenderer(std::function<std::string()> render) {
  std::lock_guard lock(mu_);
  render_ = std::move(render);
}

std::string ProgressMarker::Render() const {
  std::function<std::string()> render;
  {
    // Copying the callable lets it run without the lock, so a slow renderer does not block the
    // clean-up's next Set. It runs on the handler's thread, possibly while the clean-up is still
    // working.
    std::lock_guard lock(mu_);
    render = render_;
  }
  if (!render) return "<nil>";
  try {
    return render();
  } catch (...) {
    return "panic";
  }
}

std::function<void(int)> MakeShutdownHandler(ShutdownEventSender send_event, std::string name,
                                             std::string version, Cleanup cleanup,
                                             ShutdownOptions options) {
  if (!options.exit) options.exit = defaultExit;
  return [send_event = std::move(send_event), name = std::move(name), version = std::move(version),
          cleanup = std::move(cleanup), options = std::move(options)](int sig) {
    task::Clock& clock = options.clock != nullptr ? *options.clock : task::RealClock();
    // Started before the tasks and shared by every Select below, so the limit covers the whole
    // wait and does not restart when one task finishes.
    task::Timer limit(clock, options.limit);
    auto st = std::make_shared<Shutdown>();

    std::string message =
        fmt::format("{} {} stopped: signal received ({})", name, version, SignalText(sig));
    // Captures are copies because this task can outlive the handler's locals.
    startTask("shutdown-event", [st, send_event, message] {
      send_event(message);
      st->event_sent.Close();
    });
    if (cleanup) startTask("shutdown-clean", [st, cleanup, sig] { runCleanup(st, cleanup, sig); });

    std::string event_word = "[event:timeout]";
    std::string extra_word;
    bool event_pending = true;
    // Without a clean-up nothing closes cleanup_done, so counting it as pending would hold the
    // handler until the limit.
    bool cleanup_pending = static_cast<bool>(cleanup);
    task::Recv event(st->event_sent);
    task::Recv cleaned(st->cleanup_done);
    auto eventSent = [&] {
      event_word = "[event:sent]";
      event_pending = false;
    };
    auto cleanupEnded = [&] {
      // Failure is tested first because a failed clean-up also leaves cleanup_result false and
      // would otherwise read as dirty.
      extra_word = st->cleanup_failed   ? "[extra:panic]"
                   : st->cleanup_result ? "[extra:clean]"
                                        : "[extra:dirty]";
      cleanup_pending = false;
    };
    // The order matches the arguments of the three-way Select, whose index is used directly; the
    // two-way calls have to map theirs.
    enum { kEvent, kCleanup, kLimit };
    while (event_pending || cleanup_pending) {
      int ready;
      if (event_pending && cleanup_pending) {
        ready = task::Select(event, cleaned, limit);
      } else if (event_pending) {
        ready = task::Select(event, limit) == 0 ? kEvent : kLimit;
      } else {
        ready = task::Select(cleaned, limit) == 0 ? kCleanup : kLimit;
      }
      if (ready == kEvent) {
        eventSent();
      } else if (ready == kCleanup) {
        cleanupEnded();
      } else {
        // The limit has passed; a task that finished at the same moment still counts.
        if (event_pending && st->event_sent.Closed()) eventSent();
        if (cleanup_pending && st->cleanup_done.Closed()) cleanupEnded();
        // event_word already starts as the timeout text, so only an unfinished clean-up needs a
        // word here, with its last marked step.
        if (cleanup_pending) extra_word = "[extra:timeout:" + st->progress.Render() + "]";
        break;
      }
    }
    log::Println(name, "version", version, "exiting on", SignalText(sig), event_word, extra_word);
    options.exit(0);
  };
}

void HandleStandardSignals(ShutdownEventSender send_event, std::string name, std::string version,
                           Cleanup cleanup) {
  core_signals::HandleStandardSignals(MakeShutdownHandler(std::move(send_event), std::move(name),
                                                          std::move(version), std::move(cleanup)));
}

}  // namespace qn::runtime
