#include "collect/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fatal_error.h"
#include "eventually.h"

namespace qn::collect {
namespace {

using namespace std::chrono_literals;
using qn::testing::Eventually;

// A collector that counts its passes and sends one value a pass; it can be told to block in a
// pass until released, or to fail one pass with a fatal error.
struct Probe {
  std::atomic<int> passes{0};
  std::atomic<int> made{0};
  std::atomic<int> blockAt{-1};  // the pass that blocks
  std::atomic<int> failAt{-1};   // the pass that raises a fatal error
  std::atomic<bool> blocked{false};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu

  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

class ProbeCollector final : public Collector {
 public:
  explicit ProbeCollector(Probe& p) : p_(p) { ++p_.made; }
  bool Pass(polytick::Time tick, SampleQueue& out, checkin::State& state) override {
    const int n = ++p_.passes;
    if (n == p_.failAt) throw FatalError("probe failed");
    if (n == p_.blockAt) {
      p_.blocked = true;
      std::unique_lock<std::mutex> lock(p_.mu);
      p_.cv.wait(lock, [&] { return p_.released; });
    }
    telemetry::Sample s;
    s.Timestamp = ts::Ts(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count()));
    s.Put("probe", n, telemetry::kTypeGauge);
    if (!out.Put(std::move(s))) return false;
    state.Ok();
    return true;
  }

 private:
  Probe& p_;
};

// Takes every sample off a queue so that producers never wait on it.
class Drain {
 public:
  explicit Drain(std::shared_ptr<SampleQueue> q)
      : q_(std::move(q)), t_([this] {
          while (q_->Get()) {
          }
        }) {}
  ~Drain() {
    q_->Close();
    t_.join();
  }

 private:
  std::shared_ptr<SampleQueue> q_;
  std::thread t_;
};

GroupMember member(const std::string& name, Probe& p, std::shared_ptr<SampleQueue> out) {
  return {.checkinName = "test." + name, .subscription = name, .out = std::move(out), .make = [&p] {
            return std::make_unique<ProbeCollector>(p);
          }};
}

struct Fixture {
  std::shared_ptr<polytick::Ticker> ticker = polytick::New(50ms, 0ns);
  std::shared_ptr<SampleQueue> out = std::make_shared<SampleQueue>(64);
  Drain drain{out};
  GroupOptions options() {
    GroupOptions o;
    o.period = 50ms;
    o.budget = 20ms;
    o.run.RateLimit = 100;
    o.run.Timeout = 10s;
    o.run.Logger = [](std::string_view) {};
    return o;
  }
};

TEST(CollectorGroupTest, BlockedMemberMovesOutAndTheOthersKeepTheirTicks) {
  Fixture f;
  Probe a, stuck, c;
  stuck.blockAt = 3;
  CollectorGroup group(f.ticker, f.options());
  group.Add(member("a", a, f.out));
  group.Add(member("stuck", stuck, f.out));
  group.Add(member("c", c, f.out));
  std::thread run([&] { group.Run(); });

  ASSERT_TRUE(Eventually([&] { return stuck.blocked.load(); }, "the blocking pass"));
  const int a0 = a.passes, c0 = c.passes;
  // Twenty ticks go by while the member is stuck: the others are served all along.
  ASSERT_TRUE(Eventually([&] { return a.passes >= a0 + 20 && c.passes >= c0 + 20; },
                         "passes of the other members while one is stuck"));
  EXPECT_EQ(group.Moved(), 1u);
  const auto dropped = f.ticker->DroppedDetails();
  EXPECT_LE(dropped.at("a"), 2);
  EXPECT_LE(dropped.at("c"), 2);

  // Released, it goes on with its own ticks on the thread it kept, and back in the group once
  // its passes have been short for a while.
  const int s0 = stuck.passes;
  stuck.Release();
  ASSERT_TRUE(Eventually([&] { return stuck.passes >= s0 + 3; }, "the moved member's passes"));
  ASSERT_TRUE(Eventually([&] { return group.Moved() == 0; }, "the member back in the group"));
  const int back = stuck.passes;
  ASSERT_TRUE(Eventually([&] { return stuck.passes >= back + 3; }, "passes in the group"));

  f.ticker->Stop();
  run.join();
  EXPECT_TRUE(f.ticker->FinishCh()->Closed()) << "every member unsubscribed";
  EXPECT_EQ(stuck.made, 1);
}

TEST(CollectorGroupTest, FatalErrorMakesThatCollectorAgainOnly) {
  Fixture f;
  Probe failing, other;
  failing.failAt = 2;
  CollectorGroup group(f.ticker, f.options());
  group.Add(member("failing", failing, f.out));
  group.Add(member("other", other, f.out));
  std::thread run([&] { group.Run(); });
  ASSERT_TRUE(Eventually([&] { return failing.passes >= 5 && other.passes >= 5; }, "passes"));
  EXPECT_EQ(failing.made, 2);
  EXPECT_EQ(other.made, 1);
  f.ticker->Stop();
  run.join();
}

TEST(CollectorGroupTest, LateMembersJoinAndAClosedQueueEndsOnlyItsMember) {
  Fixture f;
  Probe early, late, closing;
  auto closed = std::make_shared<SampleQueue>(4);
  closed->Close();
  CollectorGroup group(f.ticker, f.options());
  group.Add(member("early", early, f.out));
  std::thread run([&] { group.Run(); });
  ASSERT_TRUE(Eventually([&] { return early.passes >= 2; }, "the first member's passes"));
  group.Add(member("late", late, f.out));
  group.Add(member("closing", closing, closed));
  ASSERT_TRUE(Eventually([&] { return late.passes >= 3; }, "the late member's passes"));
  EXPECT_EQ(closing.passes, 1) << "a member whose queue is closed is done after one pass";
  EXPECT_FALSE(f.ticker->IsSubscribed("closing"));
  f.ticker->Stop();
  run.join();
}

// A collector slow to make (a helper process to start) serves the newest tick once made, so
// that its samples follow each other second by second from its first one.
TEST(CollectorGroupTest, SlowToMakeServesTheNewestTick) {
  Fixture f;
  std::mutex mu;
  std::vector<polytick::Time> ticks;  // guarded by mu
  class Recorder final : public Collector {
   public:
    Recorder(std::mutex& mu, std::vector<polytick::Time>& ticks) : mu_(mu), ticks_(ticks) {}
    bool Pass(polytick::Time tick, SampleQueue&, checkin::State&) override {
      std::lock_guard<std::mutex> lock(mu_);
      ticks_.push_back(tick);
      return true;
    }

   private:
    std::mutex& mu_;
    std::vector<polytick::Time>& ticks_;
  };
  CollectorGroup group(f.ticker, f.options());
  group.Add({.checkinName = "test.slow",
             .subscription = "slow",
             .out = f.out,
             .make = [&]() -> std::unique_ptr<Collector> {
               std::this_thread::sleep_for(180ms);
               return std::make_unique<Recorder>(mu, ticks);
             }});
  std::thread run([&] { group.Run(); });
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return ticks.size() >= 4;
      },
      "four passes"));
  f.ticker->Stop();
  run.join();
  std::lock_guard<std::mutex> lock(mu);
  // One period apart (a tick left out would make it two).
  for (size_t i = 1; i < 4; ++i) EXPECT_LT(ticks[i] - ticks[i - 1], 75ms) << i;
}

// A stop during the start-up: members added once the group has run its course are done at
// once, and the ticker finishes.
TEST(CollectorGroupTest, MembersAddedAfterTheStopAreDoneAtOnce) {
  Fixture f;
  Probe early, late;
  CollectorGroup group(f.ticker, f.options());
  group.Add(member("early", early, f.out));
  f.ticker->Stop();
  std::thread run([&] { group.Run(); });
  run.join();
  group.Add(member("late", late, f.out));
  EXPECT_TRUE(f.ticker->FinishCh()->Closed()) << "every member unsubscribed";
  EXPECT_EQ(late.passes, 0);
}

TEST(CollectorGroupTest, MemberThatCannotRunLeavesTheGroup) {
  Fixture f;
  Probe p;
  CollectorGroup group(f.ticker, f.options());
  group.Add({.checkinName = "test.none", .subscription = "none", .out = f.out, .make = [] {
               return std::unique_ptr<Collector>();
             }});
  group.Add(member("p", p, f.out));
  std::thread run([&] { group.Run(); });
  ASSERT_TRUE(Eventually([&] { return !f.ticker->IsSubscribed("none") && p.passes >= 2; },
                         "the member without a collector to leave"));
  f.ticker->Stop();
  run.join();
}

}  // namespace
}  // namespace qn::collect
