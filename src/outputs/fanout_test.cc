#include "outputs/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/task/go.h"
#include "eventually.h"

namespace qn::outputs {
namespace {

using namespace std::chrono_literals;

// Records every call in one shared log, as "<name> <call>".
class RecOutput final : public Output {
 public:
  RecOutput(std::string name, std::vector<std::string>& log, std::mutex& mu,
            task::Clock* clock = nullptr, std::chrono::nanoseconds period = {})
      : name_(std::move(name)), log_(log), mu_(mu), clock_(clock), period_(period) {
    if (clock_ != nullptr) next_ = clock_->Monotonic() + period_;
  }
  void Put(const telemetry::Sample& s) override { Note("put " + std::to_string(s.Host)); }
  void Take(telemetry::Sample&& s) override {
    Note("take " + std::to_string(s.Host));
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

 private:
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

// Each sample goes to the outputs in order, the last one taking it over; a sample without
// values goes nowhere; the samples queued together are handed over before one flush of every
// output; each output's timed work runs when due; at the end every output is closed once with
// the deadline of the close budget.
TEST(FanoutTest, OrderTicksAndClose) {
  task::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> log;
  RecOutput a("a", log, mu, &clock, 1s), b("b", log, mu);
  telemetry::SampleQueue q(10);
  Output* list[] = {&a, &b};
  ASSERT_TRUE(q.Put(One(1)));
  ASSERT_TRUE(q.Put(One(2, true)));
  ASSERT_TRUE(q.Put(One(3)));
  std::atomic<bool> done{false};
  task::Thread t = task::Go("ship", [&] {
    Ship(q, list, clock, 2s);
    done = true;
  });
  auto lines = [&] {
    std::lock_guard l(mu);
    return log;
  };
  ASSERT_TRUE(qn::testing::Eventually([&] { return lines().size() == 6; }, "six calls"));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  ASSERT_TRUE(qn::testing::Eventually([&] { return lines().size() == 7; }, "the tick"));
  ASSERT_TRUE(q.Put(One(4)));
  ASSERT_TRUE(qn::testing::Eventually([&] { return lines().size() == 11; }, "one more"));
  const task::MonoTime closed_at = clock.Monotonic();
  q.Close();
  ASSERT_TRUE(qn::testing::Eventually([&] { return done.load(); }, "the end"));
  t.Join();
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"a put 1", "b take 1", "a put 3", "b take 3", "a flush",
                                      "b flush", "a tick", "a put 4", "b take 4", "a flush",
                                      "b flush", "a close", "b close"}));
  EXPECT_EQ(a.deadline_, closed_at + 2s);
}

// The default Take shows the sample to Put and hands it back to its pool.
TEST(FanoutTest, DefaultTakeRecycles) {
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
