// Helpers of the collector tests: fixture paths, value look-ups, a collector run over a few
// ticks, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "checkin/checkin.h"
#include "log/log.h"
#include "sys/stats/collector.h"

namespace qn::sys::stats::testing {

inline std::string Fixture(const std::string& rel) {
  const char* src = std::getenv("QN_SOURCE_DIR");
  return std::string(src != nullptr ? src : "../..") + "/tests/fixtures/" + rel;
}

// The text of a fixture file below tests/fixtures; a missing or unreadable one fails the test
// (and gives "").
inline std::string FixtureText(const std::string& rel) {
  Result<std::string> r = ReadFile(Fixture(rel));
  EXPECT_TRUE(r.ok()) << rel;
  return r.value_or("");
}

// The roots of a fixture tree below tests/fixtures ("proc" and "sys" by default).
inline Roots FixtureRoots(const std::string& proc = "proc", const std::string& sys = "sys") {
  return Roots::From(Fixture(proc), Fixture(sys));
}

// The value of `name`, or -1 when it is absent.
inline double V(const telemetry::PointMap& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? -1 : it->second.Value;
}
inline uint8_t T(const telemetry::PointMap& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second.Type;
}

struct Capture : log::LineWriter {
  std::string* out;
  explicit Capture(std::string* o) : out(o) {}
  void WriteLine(std::string_view line) override { out->append(line); }
};

// Captures the agent's log for the life of the object.
class LogCapture {
 public:
  LogCapture() { log::UseWriter(std::make_unique<Capture>(&text_), false); }
  ~LogCapture() { log::UseWriter(nullptr, true); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

inline const polytick::Time kT0 = polytick::Time(std::chrono::seconds(1'700'000'000));

// Runs `collector` (out, ticks, state) over `n` ticks one second apart from kT0 and returns the
// samples it sent; `state` is a fresh entry `name` of `registry`.
inline std::vector<telemetry::Sample> RunTicks(
    checkin::Registry& registry, const std::string& name, int n,
    const std::function<void(SampleQueue&, TickQueue&, checkin::State&)>& collector,
    int first_tick = 0) {
  auto state = registry.Start(name);
  SampleQueue out(static_cast<size_t>(3 * n + 3));
  TickQueue ticks(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) (void)ticks.Put(kT0 + std::chrono::seconds(first_tick + i));
  ticks.Close();
  collector(out, ticks, *state);
  std::vector<telemetry::Sample> got;
  while (auto s = out.TryGet()) got.push_back(std::move(*s));
  return got;
}

// Runs `collector` over `bad` ticks, waits until it has reported each of them on its state,
// calls `mend` and gives it one more tick; returns the samples it sent. Shows that a collector
// keeps running through failures and recovers.
inline std::vector<telemetry::Sample> RunBrokenThenMended(
    checkin::Registry& registry, const std::string& name, int bad,
    const std::function<void(SampleQueue&, TickQueue&, checkin::State&)>& collector,
    const std::function<void()>& mend) {
  auto state = registry.Start(name);
  std::mutex mu;
  std::condition_variable cv;
  int reports = 0;
  state->Subscribe([&](const std::string&) {
    std::lock_guard lock(mu);
    ++reports;
    cv.notify_all();
  });
  SampleQueue out(static_cast<size_t>(3 * bad + 3));
  TickQueue ticks(static_cast<size_t>(bad + 1));
  for (int i = 0; i < bad; ++i) (void)ticks.Put(kT0 + std::chrono::seconds(i));
  std::thread t([&] { collector(out, ticks, *state); });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return reports >= bad; })) {
      ADD_FAILURE() << name << ": the failing ticks were not reported within 30 s";
    }
  }
  mend();
  (void)ticks.Put(kT0 + std::chrono::seconds(bad));
  ticks.Close();
  t.join();
  state->Subscribe(nullptr);
  std::vector<telemetry::Sample> got;
  while (auto s = out.TryGet()) got.push_back(std::move(*s));
  return got;
}

}  // namespace qn::sys::stats::testing
