// The process-wide levelled logger. Eight levels, one line per call, written whole in one write
// so that lines of concurrent threads never interleave.
//
// Three forms of each operation:
//   Warn(a, b, ...)     operands' default texts concatenated, a blank between two operands only
//                       when neither is a string;
//   Warnf("fmt", ...)   an fmt format string ("{}" placeholders; use qn::Quote(s) for a quoted
//                       string and "{:.2f}" for fixed decimals);
//   Warnln(a, b, ...)   operands' default texts joined by single blanks, then a line end.
// Families: Debug (gate 6), Print (gate 4), Warn (gate 3), Fatal (gate 1, then exit code 1),
// Panic (gate 2, tag "FATAL", then throws qn::FatalError with the message), Write (given level).
#pragma once

#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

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

// "DISABLED", "FATAL", ... "SOURCE". A value outside 0..7 is a programming error.
std::string_view LevelString(LogLevel level);

// Clamps to 0..7; 7 stores 6 and turns the source-location header on.
void SetLevel(LogLevel level);
// The current level (never 7: see SetLevel).
LogLevel GetLevel();

// Line output. The writer receives whole lines (with the line end) and must not be called
// concurrently by the logger; the logger serialises calls.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Connects to the local syslog and makes it the output; date and time headers are turned off.
Error UseSyslog(std::string tag);
// Makes the rotating log file at `path` the output (see log/logfile.h).
Error UseLogfile(const std::string& path, int64_t max_size, int max_backups, bool capture_stderr,
                 bool capture_stdout);
// Replaces the output (tests); `date_time` sets the date and time headers.
void UseWriter(std::unique_ptr<LineWriter> writer, bool date_time);

namespace internal {

template <typename T>
inline constexpr bool kIsString =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
void AppendDefault(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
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
// Writes one line tagged with `tag` for the call site `loc`.
void Emit(LogLevel tag, std::string_view message, const std::source_location& loc);
[[noreturn]] void EndFatal();
[[noreturn]] void RaisePanic(std::string message);

// A format string that remembers its call site.
template <typename... Args>
struct FormatLoc {
  template <typename S>
  consteval FormatLoc(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

}  // namespace internal

template <typename... Args>
using FormatLoc = internal::FormatLoc<std::type_identity_t<Args>...>;

// The families. Each plain and "ln" form is a callable type so that it can capture its call site
// after a variadic argument list (deduction guides below).
#define QN_LOG_FAMILY_(Name, Gate, Tag, After)                                         \
  template <typename... Args>                                                          \
  struct Name {                                                                        \
    explicit Name(const Args&... args,                                                 \
                  std::source_location loc = std::source_location::current()) {        \
      if (internal::Enabled(Gate)) internal::Emit(Tag, internal::Plain(args...), loc); \
      After(internal::Plain(args...));                                                 \
    }                                                                                  \
  };                                                                                   \
  template <typename... Args>                                                          \
  Name(const Args&...) -> Name<Args...>;                                               \
  template <typename... Args>                                                          \
  struct Name##ln {                                                                    \
    explicit Name##ln(const Args&... args,                                             \
                      std::source_location loc = std::source_location::current()) {    \
      if (internal::Enabled(Gate)) internal::Emit(Tag, internal::Line(args...), loc);  \
      After(internal::Line(args...));                                                  \
    }                                                                                  \
  };                                                                                   \
  template <typename... Args>                                                          \
  Name##ln(const Args&...)->Name##ln<Args...>;                                         \
  template <typename... Args>                                                          \
  void Name##f(FormatLoc<Args...> f, Args&&... args) {                                 \
    if (internal::Enabled(Gate)) {                                                     \
      internal::Emit(Tag, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);     \
      After(std::string());                                                            \
    } else {                                                                           \
      After(fmt::format(f.fmt, std::forward<Args>(args)...));                          \
    }                                                                                  \
  }

namespace internal {
inline void NoAfter(const std::string&) {}
[[noreturn]] inline void FatalAfter(const std::string&) { EndFatal(); }
}  // namespace internal

QN_LOG_FAMILY_(Debug, kDebug, kDebug, internal::NoAfter)
QN_LOG_FAMILY_(Print, kInfo, kInfo, internal::NoAfter)
QN_LOG_FAMILY_(Warn, kWarn, kWarn, internal::NoAfter)
QN_LOG_FAMILY_(Fatal, kFatal, kFatal, internal::FatalAfter)
#undef QN_LOG_FAMILY_

// Panic family: gate 2, tag "FATAL"; throws qn::FatalError carrying the message (no tag).
template <typename... Args>
struct Panic {
  [[noreturn]] explicit Panic(const Args&... args,
                              std::source_location loc = std::source_location::current()) {
    std::string m = internal::Plain(args...);
    if (internal::Enabled(kError)) internal::Emit(kFatal, m, loc);
    internal::RaisePanic(std::move(m));
  }
};
template <typename... Args>
Panic(const Args&...) -> Panic<Args...>;
template <typename... Args>
struct Panicln {
  [[noreturn]] explicit Panicln(const Args&... args,
                                std::source_location loc = std::source_location::current()) {
    std::string m = internal::Line(args...);
    if (internal::Enabled(kError)) internal::Emit(kFatal, m, loc);
    internal::RaisePanic(std::move(m));
  }
};
template <typename... Args>
Panicln(const Args&...) -> Panicln<Args...>;
template <typename... Args>
[[noreturn]] void Panicf(FormatLoc<Args...> f, Args&&... args) {
  std::string m = fmt::format(f.fmt, std::forward<Args>(args)...);
  if (internal::Enabled(kError)) internal::Emit(kFatal, m, f.loc);
  internal::RaisePanic(std::move(m));
}

// Write family: gate and tag are the given level.
template <typename... Args>
struct Write {
  explicit Write(LogLevel level, const Args&... args,
                 std::source_location loc = std::source_location::current()) {
    if (internal::Enabled(level)) internal::Emit(level, internal::Plain(args...), loc);
  }
};
template <typename... Args>
Write(LogLevel, const Args&...) -> Write<Args...>;
template <typename... Args>
struct Writeln {
  explicit Writeln(LogLevel level, const Args&... args,
                   std::source_location loc = std::source_location::current()) {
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
struct Logger {
  template <typename... Args>
  void Warnf(FormatLoc<Args...> f, Args&&... args) const {
    log::Warnf<Args...>(std::move(f), std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Printf(FormatLoc<Args...> f, Args&&... args) const {
    log::Printf<Args...>(std::move(f), std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(FormatLoc<Args...> f, Args&&... args) const {
    log::Debugf<Args...>(std::move(f), std::forward<Args>(args)...);
  }
};

}  // namespace qn::log
