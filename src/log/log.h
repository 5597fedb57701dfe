// The process-wide levelled logger. Eight levels, one line per call, written whole in one write
// so that lines of concurrent threads never interleave. At start it writes to standard error with
// date and time headers; UseLogfile or UseSyslog may move it once at start-up.
//
// Three forms of each operation:
//   Warn(a, b, ...)     operands' default texts concatenated, a blank between two operands only
//                       when neither is a string;
//   Warnf("fmt", ...)   an fmt format string ("{}" placeholders; use qn::Quote(s) for a quoted
//                       string and "{:.2f}" for fixed decimals);
//   Warnln(a, b, ...)   operands' default texts joined by single blanks, then a line end.
// Default texts: strings as they are, bool as true/false, floating point in the shortest form
// that reads back (qn::FormatFloat: 1e+06, 0.5), an Error as its text or "<nil>", a null
// pointer as "<nil>", anything else as fmt's "{}".
// Families: Debug (gate 6), Print (gate 4), Warn (gate 3), Fatal (gate 1, then exit code 1 even
// when the line is not written), Panic (gate 2, tag "FATAL", then throws qn::FatalError with the
// message), Write (the given level). The plain and "ln" forms are callable types so that they
// capture the call site after a variadic argument list; the "f" forms capture it through the
// format string.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/source_location.h"
#include "base/text.h"
#include "core/task/clock.h"

namespace qn::log {

using LogLevel = int;
inline constexpr LogLevel kDisabled = 0;
inline constexpr LogLevel kFatal = 1;
inline constexpr LogLevel kError = 2;
inline constexpr LogLevel kWarn = 3;
inline constexpr LogLevel kInfo = 4;
inline constexpr LogLevel kVerbose = 5;
inline constexpr LogLevel kDebug = 6;
inline constexpr LogLevel kSource = 7;

// "DISABLED", "FATAL", ... "SOURCE". A value outside 0..7 is a programming error and raises
// qn::FatalError.
std::string_view LevelString(LogLevel level);

// Clamps to 0..7; 7 stores 6 and turns the source-location header on, any other value turns it
// off.
void SetLevel(LogLevel level);
// The current level (never 7: see SetLevel).
LogLevel GetLevel();

// Line output. The writer receives whole lines (with the line end); the logger serialises calls,
// so a writer need not be thread-safe. Failures are the writer's to ignore.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// The local syslog sockets tried in this order, first as datagram sockets, then as stream sockets.
const std::vector<std::string>& DefaultSyslogPaths();

// Connects to the local syslog and makes it the output; date and time headers are turned off,
// the source-location header stays as it was. On error ("Unix syslog delivery error" when no
// socket answers) nothing changes.
Error UseSyslog(std::string tag);
// The same with other socket paths (tests, unusual hosts).
Error UseSyslog(std::string tag, std::vector<std::string> paths);
// Makes the rotating log file at `path` the output, keeping the header flags (see
// log/logfile.h). On error (opening the file) nothing changes.
Error UseLogfile(const std::string& path, int64_t max_size, int max_backups, bool capture_stderr,
                 bool capture_stdout);
// Replaces the output (null: standard error); `date_time` sets the date and time headers.
void UseWriter(std::unique_ptr<LineWriter> writer, bool date_time);
// The clock that dates the lines (the real clock until changed); it must outlive every later
// log call. Tests pass a fake clock to get fixed dates.
void UseClock(task::Clock& clock);

namespace internal {

template <typename T>
inline constexpr bool kIsString =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
void AppendDefault(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out.append("<nil>");
  } else if constexpr (std::is_pointer_v<std::decay_t<T>> &&
                       std::is_convertible_v<const T&, std::string_view>) {
    // A C string; a null one must not reach string_view.
    const char* p = v;
    out.append(p != nullptr ? std::string_view(p) : std::string_view("<nil>"));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_floating_point_v<T>) {
    out.append(FormatFloat(static_cast<double>(v)));
  } else if constexpr (requires {
                         v.message();
                         v.ok();
                       }) {
    out.append(v.ok() ? std::string_view("<nil>") : std::string_view(v.message()));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Sprint rules: a blank between two operands only when neither is a string.
template <typename... Args>
std::string Plain(const Args&... args) {
  std::string out;
  [[maybe_unused]] bool prev_string = true;
  [[maybe_unused]] bool first = true;
  (
      [&] {
        bool is_string = kIsString<std::decay_t<Args>>;
        if (!first && !is_string && !prev_string) out.push_back(' ');
        AppendDefault(out, args);
        prev_string = is_string;
        first = false;
      }(),
      ...);
  return out;
}

// Sprintln rules: always a blank between operands, and a line end.
template <typename... Args>
std::string Line(const Args&... args) {
  std::string out;
  [[maybe_unused]] bool first = true;
  (
      [&] {
        if (!first) out.push_back(' ');
        AppendDefault(out, args);
        first = false;
      }(),
      ...);
  out.push_back('\n');
  return out;
}

bool Enabled(LogLevel gate);
// Writes one line tagged with `tag` for the call site `loc`; the body carries the process id when
// the current level is 4 or above, or always when `force_pid`.
void Emit(LogLevel tag, std::string_view message, const qn::SourceLocation& loc,
          bool force_pid = false);
// Renders the line Emit would write (without writing it). Exposed for the fatal exits and tests.
std::string RenderLine(LogLevel tag, std::string_view message, const qn::SourceLocation& loc,
                       bool force_pid);
[[noreturn]] void EndFatal();
[[noreturn]] void RaisePanic(std::string message);

// A format string that remembers its call site.
template <typename... Args>
struct FormatLoc {
  template <typename S>
  consteval FormatLoc(const S& s, qn::SourceLocation l = qn::SourceLocation::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  qn::SourceLocation loc;
};

}  // namespace internal

template <typename... Args>
using FormatLoc = internal::FormatLoc<std::type_identity_t<Args>...>;

// Families that return normally.
#define QN_LOG_FAMILY_(Name, Gate, Tag)                                                          \
  template <typename... Args>                                                                    \
  struct Name {                                                                                  \
    explicit Name(const Args&... args, qn::SourceLocation loc = qn::SourceLocation::current()) { \
      if (internal::Enabled(Gate)) internal::Emit(Tag, internal::Plain(args...), loc);           \
    }                                                                                            \
  };                                                                                             \
  template <typename... Args>                                                                    \
  Name(const Args&...) -> Name<Args...>;                                                         \
  template <typename... Args>                                                                    \
  struct Name##ln {                                                                              \
    explicit Name##ln(const Args&... args,                                                       \
                      qn::SourceLocation loc = qn::SourceLocation::current()) {                  \
      if (internal::Enabled(Gate)) internal::Emit(Tag, internal::Line(args...), loc);            \
    }                                                                                            \
  };                                                                                             \
  template <typename... Args>                                                                    \
  Name##ln(const Args&...)->Name##ln<Args...>;                                                   \
  template <typename... Args>                                                                    \
  void Name##f(FormatLoc<Args...> f, Args&&... args) {                                           \
    if (internal::Enabled(Gate))                                                                 \
      internal::Emit(Tag, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);               \
  }

QN_LOG_FAMILY_(Debug, kDebug, kDebug)
QN_LOG_FAMILY_(Print, kInfo, kInfo)
QN_LOG_FAMILY_(Warn, kWarn, kWarn)
#undef QN_LOG_FAMILY_

// Families that do not return: Fatal (gate 1, then exit code 1 whether or not the line was
// written) and Panic (gate 2, tag "FATAL", then qn::FatalError carrying the message without tag).
#define QN_LOG_NORETURN_FAMILY_(Name, Gate, After)                                           \
  template <typename... Args>                                                                \
  struct Name {                                                                              \
    [[noreturn]] explicit Name(const Args&... args,                                          \
                               qn::SourceLocation loc = qn::SourceLocation::current()) {     \
      std::string m = internal::Plain(args...);                                              \
      if (internal::Enabled(Gate)) internal::Emit(kFatal, m, loc);                           \
      After(std::move(m));                                                                   \
    }                                                                                        \
  };                                                                                         \
  template <typename... Args>                                                                \
  Name(const Args&...) -> Name<Args...>;                                                     \
  template <typename... Args>                                                                \
  struct Name##ln {                                                                          \
    [[noreturn]] explicit Name##ln(const Args&... args,                                      \
                                   qn::SourceLocation loc = qn::SourceLocation::current()) { \
      std::string m = internal::Line(args...);                                               \
      if (internal::Enabled(Gate)) internal::Emit(kFatal, m, loc);                           \
      After(std::move(m));                                                                   \
    }                                                                                        \
  };                                                                                         \
  template <typename... Args>                                                                \
  Name##ln(const Args&...)->Name##ln<Args...>;                                               \
  template <typename... Args>                                                                \
  [[noreturn]] void Name##f(FormatLoc<Args...> f, Args&&... args) {                          \
    std::string m = fmt::format(f.fmt, std::forward<Args>(args)...);                         \
    if (internal::Enabled(Gate)) internal::Emit(kFatal, m, f.loc);                           \
    After(std::move(m));                                                                     \
  }

namespace internal {
[[noreturn]] inline void FatalAfter(std::string) { EndFatal(); }
}  // namespace internal

QN_LOG_NORETURN_FAMILY_(Fatal, kFatal, internal::FatalAfter)
QN_LOG_NORETURN_FAMILY_(Panic, kError, internal::RaisePanic)
#undef QN_LOG_NORETURN_FAMILY_

// Write family: gate and tag are the given level.
template <typename... Args>
struct Write {
  explicit Write(LogLevel level, const Args&... args,
                 qn::SourceLocation loc = qn::SourceLocation::current()) {
    if (internal::Enabled(level)) internal::Emit(level, internal::Plain(args...), loc);
  }
};
template <typename... Args>
Write(LogLevel, const Args&...) -> Write<Args...>;
template <typename... Args>
struct Writeln {
  explicit Writeln(LogLevel level, const Args&... args,
                   qn::SourceLocation loc = qn::SourceLocation::current()) {
    if (internal::Enabled(level)) internal::Emit(level, internal::Line(args...), loc);
  }
};
template <typename... Args>
Writeln(LogLevel, const Args&...) -> Writeln<Args...>;
template <typename... Args>
void Writef(LogLevel level, FormatLoc<Args...> f, Args&&... args) {
  if (internal::Enabled(level))
    internal::Emit(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}

// The logger as a value, for code that receives a logger (the API client needs only Warnf).
// The "f" forms keep their caller's source location; the plain and "ln" forms report this header
// as theirs at level 7.
struct Logger {
#define QN_LOGGER_FORMS_(Name)                                        \
  template <typename... Args>                                         \
  void Name(const Args&... args) const {                              \
    log::Name<Args...>{args...};                                      \
  }                                                                   \
  template <typename... Args>                                         \
  void Name##ln(const Args&... args) const {                          \
    log::Name##ln<Args...>{args...};                                  \
  }                                                                   \
  template <typename... Args>                                         \
  void Name##f(FormatLoc<Args...> f, Args&&... args) const {          \
    log::Name##f<Args...>(std::move(f), std::forward<Args>(args)...); \
  }
  QN_LOGGER_FORMS_(Debug)
  QN_LOGGER_FORMS_(Print)
  QN_LOGGER_FORMS_(Warn)
#undef QN_LOGGER_FORMS_

#define QN_LOGGER_NORETURN_FORMS_(Name)                                   \
  template <typename... Args>                                             \
  [[noreturn]] void Name(const Args&... args) const {                     \
    log::Name<Args...>{args...};                                          \
  }                                                                       \
  template <typename... Args>                                             \
  [[noreturn]] void Name##ln(const Args&... args) const {                 \
    log::Name##ln<Args...>{args...};                                      \
  }                                                                       \
  template <typename... Args>                                             \
  [[noreturn]] void Name##f(FormatLoc<Args...> f, Args&&... args) const { \
    log::Name##f<Args...>(std::move(f), std::forward<Args>(args)...);     \
  }
  QN_LOGGER_NORETURN_FORMS_(Fatal)
  QN_LOGGER_NORETURN_FORMS_(Panic)
#undef QN_LOGGER_NORETURN_FORMS_

  template <typename... Args>
  void Write(LogLevel level, const Args&... args) const {
    log::Write<Args...>{level, args...};
  }
  template <typename... Args>
  void Writeln(LogLevel level, const Args&... args) const {
    log::Writeln<Args...>{level, args...};
  }
  template <typename... Args>
  void Writef(LogLevel level, FormatLoc<Args...> f, Args&&... args) const {
    log::Writef<Args...>(level, std::move(f), std::forward<Args>(args)...);
  }
};

}  // namespace qn::log
