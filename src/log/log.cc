#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/fatal_error.h"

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

std::atomic<int> g_level{kInfo};
std::atomic<bool> g_source{false};
std::mutex g_level_mu;

struct Output {
  std::mutex mu;  // serialises whole lines
  std::unique_ptr<LineWriter> writer = std::make_unique<FdWriter>(2);
  bool date_time = true;  // guarded by mu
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

}  // namespace

std::string_view LevelString(LogLevel level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) throw FatalError(fmt::format("invalid log level {}", level));
  return kNames[level];
}

void SetLevel(LogLevel level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  std::lock_guard lock(g_level_mu);
  if (level == kSource) {
    g_level.store(kDebug);
    g_source.store(true);
  } else {
    g_level.store(level);
    g_source.store(false);
  }
}

LogLevel GetLevel() { return g_level.load(); }

void UseWriter(std::unique_ptr<LineWriter> writer, bool date_time) {
  Output& o = out();
  std::lock_guard lock(o.mu);
  o.writer = std::move(writer);
  o.date_time = date_time;
}

namespace internal {

bool Enabled(LogLevel gate) { return g_level.load(std::memory_order_relaxed) >= gate; }

void Emit(LogLevel tag, std::string_view message, const std::source_location& loc) {
  Output& o = out();
  std::string line;
  line.reserve(message.size() + 64);
  bool date_time;
  {
    std::lock_guard lock(o.mu);
    date_time = o.date_time;
  }
  if (date_time) {
    time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    fmt::format_to(std::back_inserter(line), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  if (g_source.load()) {
    fmt::format_to(std::back_inserter(line), "{}:{}: ", BaseName(loc.file_name()), loc.line());
  }
  if (g_level.load() < kInfo) {
    fmt::format_to(std::back_inserter(line), "[{}] {}", LevelString(tag), message);
  } else {
    fmt::format_to(std::back_inserter(line), "[{}] pid[{}] {}", LevelString(tag), ::getpid(),
                   message);
  }
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(o.mu);
  o.writer->WriteLine(line);
}

void EndFatal() { std::_Exit(1); }

void RaisePanic(std::string message) { throw FatalError(std::move(message)); }

}  // namespace internal

Error UseSyslog(std::string) { return Error("Unix syslog delivery error"); }

Error UseLogfile(const std::string&, int64_t, int, bool, bool) {
  return Error("log file output is not available");
}

}  // namespace qn::log
