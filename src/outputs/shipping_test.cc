#include "outputs/shipping.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "core/task/go.h"
#include "eventually.h"

namespace qn::outputs {
namespace {

using namespace std::chrono_literals;

// Records every call in one shared log, as "<name> <call>". Its own metric, when it has one, is
// "self.<name>" with the number of values the sample held when it was added.
class RecOutput final : public Output {
 public:
  RecOutput(std::string name, std::vector<std::string>& log, std::mutex& mu,
            task::Clock* clock = nullptr, std::chrono::nanoseconds period = {})
      : name_(std::move(name)), log_(log), mu_(mu), clock_(clock), period_(period) {
    if (clock_ != nullptr) next_ = clock_->Monotonic() + period_;
  }
  bool Start(const StartInfo& info) override {
    Note("start " + std::to_string(info.others));
    return start_;
  }
  void AddSelfMetrics(telemetry::Sample& s) override {
    if (self_) s.Put("self." + name_, static_cast<double>(s.GetNumMetrics()), 'c');
  }
  void Put(const telemetry::Sample& s) override { Note("put " + Describe(s)); }
  void Take(telemetry::Sample&& s) override {
    Note("take " + Describe(s));
    telemetry::Recycle(s);
  }
  std::optional<task::MonoTime> NextTick() const override {
    if (clock_ == nullptr) return std::nullopt;
    return next_;
  }
  void Tick() override {
    Note("tick");
    next_ += period_;
  }
  void Flush() override { Note("flush"); }
  void Close(task::MonoTime deadline) override {
    Note("close");
    deadline_ = deadline;
  }
  task::MonoTime deadline_;
  bool start_ = true;
  bool self_ = false;

 private:
  // The host, then each self metric with its value.
  static std::string Describe(const telemetry::Sample& s) {
    std::string out = std::to_string(s.Host);
    for (const char* name : {"self.a", "self.b"}) {
      if (s.Has(name)) out += fmt::format(" {}={}", name, s.Get(name).Value);
    }
    return out;
  }
  void Note(const std::string& what) {
    std::lock_guard l(mu_);
    log_.push_back(name_ + " " + what);
  }
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
  task::Clock* clock_;
  std::chrono::nanoseconds period_;
  task::MonoTime next_;
};

telemetry::Sample One(uint64_t host, bool empty = false) {
  telemetry::Sample s;
  s.Host = host;
  if (!empty) s.Add("os.x", 1, 'g');
  return s;
}

// Each output is started, told how many others there are; each sample goes to the outputs in
// order, the last one taking it over; a sample without values goes nowhere; the samples queued
// together are handed over before one flush of every output; each output's timed work runs
// when due; at the end every output is closed once with the deadline of the close budget, the
// exit queue gets its value and the check-in state ends well.
TEST(ShippingTest, OrderTicksAndClose) {
  task::FakeClock clock;
  checkin::Registry registry(clock);
  std::mutex mu;
  std::vector<std::string> log;
  RecOutput a("a", log, mu, &clock, 1s), b("b", log, mu);
  telemetry::SampleQueue q(10);
  ExitQueue exit_q(1);
  Output* list[] = {&a, &b};
  ASSERT_TRUE(q.Put(One(1)));
  ASSERT_TRUE(q.Put(One(2, true)));
  ASSERT_TRUE(q.Put(One(3)));
  std::atomic<bool> done{false};
  task::Thread t = task::Go("ship", [&] {
    Ship(q, list, &exit_q, {.registry = &registry, .clock = &clock, .close_budget = 2s});
    done = true;
  });
  auto lines = [&] {
    std::lock_guard l(mu);
    return log;
  };
  ASSERT_TRUE(qn::testing::Eventually([&] { return lines().size() == 8; }, "eight calls"));
  EXPECT_EQ(registry.getState(kCheckinName), "Started");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  ASSERT_TRUE(qn::testing::Eventually([&] { return lines().size() == 9; }, "the tick"));
  ASSERT_TRUE(q.Put(One(4)));
  ASSERT_TRUE(qn::testing::Eventually([&] { return lines().size() == 13; }, "one more"));
  const task::MonoTime closed_at = clock.Monotonic();
  q.Close();
  ASSERT_TRUE(qn::testing::Eventually([&] { return done.load(); }, "the end"));
  t.Join();
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"a start 1", "b start 1", "a put 1", "b take 1", "a put 3",
                                      "b take 3", "a flush", "b flush", "a tick", "a put 4",
                                      "b take 4", "a flush", "b flush", "a close", "b close"}));
  EXPECT_EQ(a.deadline_, closed_at + 2s);
  EXPECT_TRUE(exit_q.TryGet().has_value());
  EXPECT_EQ(registry.getState(kCheckinName), "ExitedOK");
}

// Every output's own metrics are in the sample before any output is handed it, added in output
// order (so the second counts the first's); an output whose start says no gets neither samples
// nor Close, and adds nothing.
TEST(ShippingTest, SelfMetricsReachEveryOutputAndDeclinedOutputsAreLeftOut) {
  checkin::Registry registry;
  std::mutex mu;
  std::vector<std::string> log;
  RecOutput a("a", log, mu), b("b", log, mu), c("c", log, mu);
  a.self_ = b.self_ = c.self_ = true;
  c.start_ = false;
  telemetry::SampleQueue q(10);
  ASSERT_TRUE(q.Put(One(1)));
  q.Close();
  Output* list[] = {&a, &b, &c};
  Ship(q, list, nullptr, {.registry = &registry});
  EXPECT_EQ(log, (std::vector<std::string>{
                     "a start 2", "b start 2", "c start 2", "a put 1 self.a=1 self.b=2",
                     "b take 1 self.a=1 self.b=2", "a flush", "b flush", "a close", "b close"}));
}

// A fatal error out of a start (an output that cannot make its client) ends the task with its
// exit signal and the check-in state exited, and a later run starts the outputs again.
TEST(ShippingTest, FatalStartEndsTheTaskAndARestartStartsAgain) {
  struct Failing final : Output {
    int starts = 0;
    bool Start(const StartInfo&) override {
      if (++starts == 1) throw qn::FatalError("unable to create client");
      return true;
    }
    void Put(const telemetry::Sample&) override {}
    void Close(task::MonoTime) override {}
  } out;
  checkin::Registry registry;
  telemetry::SampleQueue q(1);
  ExitQueue exit_q(1);
  Output* list[] = {&out};
  EXPECT_THROW(Ship(q, list, &exit_q, {.registry = &registry}), qn::FatalError);
  EXPECT_TRUE(exit_q.TryGet().has_value());
  EXPECT_EQ(registry.getState(kCheckinName), "Exited");
  q.Close();
  Ship(q, list, &exit_q, {.registry = &registry});
  EXPECT_EQ(out.starts, 2);
  EXPECT_EQ(registry.getState(kCheckinName), "ExitedOK");
}

// The default Take shows the sample to Put and hands it back to its pool.
TEST(ShippingTest, DefaultTakeRecycles) {
  struct PutOnly final : Output {
    int puts = 0;
    void Put(const telemetry::Sample&) override { ++puts; }
    void Close(task::MonoTime) override {}
  } out;
  auto pool = telemetry::SamplePool::New(1);
  telemetry::Sample s = pool->Take(1, ts::Ts(1));
  s.Put("os.x", 1, 'g');
  out.Take(std::move(s));
  EXPECT_EQ(out.puts, 1);
  EXPECT_EQ(pool->size(), 1u);
}

}  // namespace
}  // namespace qn::outputs
