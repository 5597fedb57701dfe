/*
 * Runs a callable in a loop, restarting it after each exception Run catches and returning the
 * failure count once it ends normally. The time since the previous failure becomes a rate sample
 * for a moving average, and Run throws instead of restarting when that average has stayed over the
 * limit for the permitted time. Intervals and pauses use the same clock, so a fake one can drive
 * the whole loop.
 */
#include "runtime/robustly.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

#include "base/fatal_error.h"
#include "core/ewma/ewma.h"

namespace qn::robustly {
namespace {

// "2006-01-02 15:04:05.123456789 +0000 UTC": local time, trailing zeros of the fraction dropped.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -0.5 s
  // gives secs 0 and frac -500000000, which the borrow turns into -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  char zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string out = date;
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    // 11 ms is padded to 011000000 and cut to 011; frac is not zero here, so a digit remains.
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  out += " ";
  out += zone;
  return out;
}

void StandardErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int Run(const std::function<void()>& body, const RunOptions& options) {
  task::Clock& clock = options.TimeSource != nullptr ? *options.TimeSource : task::RealClock();
  const double rate_limit = options.RateLimit == 0 ? 1.0 : options.RateLimit;
  const std::chrono::nanoseconds timeout = options.Timeout == std::chrono::nanoseconds::zero()
                                               ? std::chrono::seconds(1)
                                               : options.Timeout;
  const auto& logger = options.Logger ? options.Logger : StandardErrorLine;

  int count = 0;
  auto last = clock.Monotonic();
  auto rate = ewma::NewMovingAverage(std::chrono::duration<double>(timeout).count());
  task::MonoTime over_since{};
  task::WallTime over_since_wall{};
  bool below_limit = true;
  bool within_timeout = true;

  for (;;) {
    // Symbolising a stack is costly: done only when it is logged.
    std::string what;
    std::string stack;
    try {
      body();
      return count;
    } catch (const FatalError& e) {
      what = e.message();
      if (options.PrintStack) stack = e.StackTrace();
    } catch (const std::exception& e) {
      what = e.what();
      if (options.PrintStack) stack = CurrentStackTrace();
    }

    ++count;
    const auto now = clock.Monotonic();
    const double since_last = std::chrono::duration<double>(now - last).count();
    // Two failures at the same clock reading would give an infinite rate, so the sample is skipped
    // and both flags keep their values.
    if (since_last > 0) {
      rate->Add(1 / since_last);
      if (rate->Value() > rate_limit) {
        // Stamped only on crossing the limit; restamping at each failure would keep the timeout
        // from running out. With failures every 100 ms and a 1 s timeout, a period starting at 1.1
        // s ends at 2.1 s, on failure 21.
        if (below_limit) {
          over_since = now;
          over_since_wall = clock.Now();
        }
        within_timeout = now < over_since + timeout;
        below_limit = false;
      } else {
        below_limit = true;
      }
    }
    last = now;

    if (!below_limit && !within_timeout) {
      throw FatalError(fmt::format("giving up after {} errors at {:.2f}/sec since {}", count,
                                   rate->Value(), FormatTime(over_since_wall)));
    }
    if (options.PrintStack) logger(fmt::format("[robustly] {}\n{}", what, stack));
    if (options.RetryDelay > std::chrono::nanoseconds::zero()) clock.Sleep(options.RetryDelay);
  }
}

}  // namespace qn::robustly
