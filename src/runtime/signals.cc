#include "runtime/signals.h"

#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/fatal_error.h"
#include "core/signals/signals.h"
#include "core/task/go.h"
#include "log/log.h"

namespace qn::runtime {
namespace {

// Shared by the handler and its two tasks; the tasks may outlive the handler when they are
// abandoned at the time limit.
struct Shutdown {
  std::mutex mu;
  std::condition_variable cv;
  bool event_sent = false;      // guarded by mu
  bool cleanup_done = false;    // guarded by mu
  bool cleanup_failed = false;  // guarded by mu
  bool cleanup_result = false;  // guarded by mu
  ProgressMarker progress;
};

// The handler does not wait for its tasks beyond its time limit, so they run detached.
void startTask(const char* name, std::function<void()> body) {
  task::Go(name, std::move(body)).Detach();
}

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
  std::lock_guard lock(st->mu);
  st->cleanup_failed = failed;
  st->cleanup_result = result;
  st->cleanup_done = true;
  st->cv.notify_all();
}

void defaultExit(int code) {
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
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    auto st = std::make_shared<Shutdown>();

    std::string message =
        fmt::format("{} {} stopped: signal received ({})", name, version, SignalText(sig));
    startTask("shutdown-event", [st, send_event, message] {
      send_event(message);
      std::lock_guard lock(st->mu);
      st->event_sent = true;
      st->cv.notify_all();
    });
    if (cleanup) startTask("shutdown-clean", [st, cleanup, sig] { runCleanup(st, cleanup, sig); });

    std::string event_word = "[event:timeout]";
    std::string extra_word;
    bool event_pending = true;
    bool cleanup_pending = static_cast<bool>(cleanup);
    {
      std::unique_lock lock(st->mu);
      while (event_pending || cleanup_pending) {
        if (cleanup_pending && st->cleanup_done) {
          extra_word = st->cleanup_failed   ? "[extra:panic]"
                       : st->cleanup_result ? "[extra:clean]"
                                            : "[extra:dirty]";
          cleanup_pending = false;
          continue;
        }
        if (event_pending && st->event_sent) {
          event_word = "[event:sent]";
          event_pending = false;
          continue;
        }
        if (st->cv.wait_until(lock, deadline) == std::cv_status::timeout &&
            !(cleanup_pending && st->cleanup_done) && !(event_pending && st->event_sent)) {
          if (cleanup_pending) {
            lock.unlock();
            extra_word = "[extra:timeout:" + st->progress.Render() + "]";
          }
          break;
        }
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
