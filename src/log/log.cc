#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/fatal_error.h"
#include "core/task/mutex.h"
#include "log/logfile.h"
#include "log/syslog.h"

namespace qn::log {
namespace {

class FdWriter : public LineWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a failed write of a line is ignored
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

class LogfileLineWriter : public LineWriter {
 public:
  explicit LogfileLineWriter(std::unique_ptr<logfile::logFileWriter> w) : w_(std::move(w)) {}
  // An error of opening or writing drops the line; the next line tries again. The first error
  // after a good write is noted once on standard error (when captured, that is the file that
  // was written last), so that a gap in the log has a stated cause.
  void WriteLine(std::string_view line) override {
    auto n = w_->Write(line);
    if (n.ok()) {
      failing_ = false;
      return;
    }
    if (failing_) return;
    failing_ = true;
    std::string note = "log file: " + n.error().message() + "; lines are dropped until it works\n";
    FdWriter(STDERR_FILENO).WriteLine(note);
  }

 private:
  std::unique_ptr<logfile::logFileWriter> w_;
  bool failing_ = false;  // the last write failed
};

// The current level and the source-location flag are read on every call without a lock; SetLevel
// writes them under g_level_mu so that the pair changes together for writers.
std::atomic<int> g_level{kInfo};
std::atomic<bool> g_source{false};
std::mutex g_level_mu;
// Dates the lines; read on every dated line without a lock.
std::atomic<task::Clock*> g_clock{&task::RealClock()};

struct Output {
  task::Mutex mu{"log output"};  // serialises whole lines and guards the members below
  std::unique_ptr<LineWriter> writer = std::make_unique<FdWriter>(STDERR_FILENO);
  std::atomic<bool> date_time{true};  // written under mu, read without it
};

Output& out() {
  static Output* o = new Output();  // never destroyed: logging may happen during exit
  return *o;
}

std::string_view BaseName(const char* path) {
  std::string_view s(path);
  auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

void ReplaceWriter(std::unique_ptr<LineWriter> writer, std::optional<bool> date_time) {
  Output& o = out();
  std::unique_ptr<LineWriter> old;
  {
    std::lock_guard lock(o.mu);
    old = std::exchange(o.writer, std::move(writer));
    if (date_time) o.date_time.store(*date_time);
  }
}

}  // namespace

std::string_view LevelString(LogLevel level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) throw FatalError(fmt::format("invalid log level {}", level));
  return kNames[level];
}

void SetLevel(LogLevel level) {
  if (level < kDisabled) level = kDisabled;
  if (level > kSource) level = kSource;
  std::lock_guard lock(g_level_mu);
  if (level == kSource) {
    g_source.store(true);
    g_level.store(kDebug);
  } else {
    g_source.store(false);
    g_level.store(level);
  }
}

LogLevel GetLevel() { return g_level.load(); }

void UseClock(task::Clock& clock) { g_clock.store(&clock); }

void UseWriter(std::unique_ptr<LineWriter> writer, bool date_time) {
  if (!writer) writer = std::make_unique<FdWriter>(STDERR_FILENO);
  ReplaceWriter(std::move(writer), date_time);
}

const std::vector<std::string>& DefaultSyslogPaths() {
  static const auto* paths =
      new std::vector<std::string>{"/dev/log", "/var/run/syslog", "/var/run/log"};
  return *paths;
}

Error UseSyslog(std::string tag) { return UseSyslog(std::move(tag), DefaultSyslogPaths()); }

Error UseSyslog(std::string tag, std::vector<std::string> paths) {
  ASSIGN_OR_RETURN(auto w, SyslogWriter::Dial(std::move(tag), std::move(paths)));
  ReplaceWriter(std::move(w), false);
  return Error();
}

Error UseLogfile(const std::string& path, int64_t max_size, int max_backups, bool capture_stderr,
                 bool capture_stdout) {
  ASSIGN_OR_RETURN(auto w,
                   logfile::New(path, max_size, max_backups, capture_stderr, capture_stdout));
  ReplaceWriter(std::make_unique<LogfileLineWriter>(std::move(w)), std::nullopt);
  return Error();
}

namespace internal {

bool Enabled(LogLevel gate) { return g_level.load(std::memory_order_relaxed) >= gate; }

std::string RenderLine(LogLevel tag, std::string_view message, const qn::SourceLocation& loc,
                       bool force_pid) {
  std::string_view tag_name = LevelString(tag);
  std::string line;
  line.reserve(message.size() + 64);
  auto it = std::back_inserter(line);
  if (out().date_time.load()) {
    const time_t now = std::chrono::system_clock::to_time_t(g_clock.load()->Now());
    struct tm tm;
    localtime_r(&now, &tm);
    fmt::format_to(it, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  if (g_source.load()) fmt::format_to(it, "{}:{}: ", BaseName(loc.file_name()), loc.line());
  if (!force_pid && g_level.load() < kInfo) {
    fmt::format_to(it, "[{}] {}", tag_name, message);
  } else {
    fmt::format_to(it, "[{}] pid[{}] {}", tag_name, ::getpid(), message);
  }
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void Emit(LogLevel tag, std::string_view message, const qn::SourceLocation& loc, bool force_pid) {
  std::string line = RenderLine(tag, message, loc, force_pid);
  Output& o = out();
  o.mu.Lock(loc);  // a wait for the output is the logging call's
  std::lock_guard lock(o.mu, std::adopt_lock);
  o.writer->WriteLine(line);
}

void EndFatal() { std::_Exit(1); }

void RaisePanic(std::string message) { throw FatalError(std::move(message)); }

}  // namespace internal

}  // namespace qn::log
