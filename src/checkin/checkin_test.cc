#include "checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "base/fatal_error.h"
#include "log/log.h"

namespace qn::checkin {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint32_t kStart = 1'700'000'000;

// Collects the logger's lines.
class Lines : public log::LineWriter {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  explicit Lines(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Shared> s_;
};

class CheckinTest : public ::testing::Test {
 protected:
  AgentTaskStatus Entry(std::string_view name) {
    for (auto& e : registry.GetTaskStatuses()) {
      if (e.Name == name) return e;
    }
    return {};
  }

  task::FakeClock clock{task::WallTime(seconds(kStart))};
  Registry registry{clock};
};

TEST_F(CheckinTest, StatusSequences) {
  using Op = std::function<void(State&)>;
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::string status, event;
  } cases[] = {
      {"start", {}, "Started", ""},
      {"start exit", {[](State& s) { s.Exit(); }}, "ExitedOK", ""},
      {"ok exit", {[](State& s) { s.Ok(); }, [](State& s) { s.Exit(); }}, "ExitedOK", ""},
      {"warn", {[](State& s) { s.Warn("slow disk"); }}, "Warn", "slow disk"},
      {"warn exit",
       {[](State& s) { s.Warn("slow disk"); }, [](State& s) { s.Exit(); }},
       "ExitedWarn",
       ""},
      {"error", {[](State& s) { s.Error("no file"); }}, "Error", "no file"},
      {"error exit",
       {[](State& s) { s.Error("no file"); }, [](State& s) { s.Exit(); }},
       "Exited",
       ""},
      {"unfinished exit",
       {[](State& s) { s.Unfinished("half"); }, [](State& s) { s.Exit(); }},
       "Exited",
       ""},
      {"error then ok", {[](State& s) { s.Error("x"); }, [](State& s) { s.Ok(); }}, "OK", ""},
      {"condok false", {[](State& s) { s.CondOk(false); }}, "Error", ""},
      {"condok true", {[](State& s) { s.CondOk(true); }}, "OK", ""},
  };
  for (const auto& c : cases) {
    auto s = registry.Start(c.name);
    for (const auto& op : c.ops) op(*s);
    EXPECT_EQ(Entry(c.name), (AgentTaskStatus{c.name, c.status, c.event, kStart})) << c.name;
    EXPECT_EQ(s->Get(), c.status) << c.name;
    EXPECT_EQ(s->Name(), c.name);
  }
}

TEST_F(CheckinTest, ExitMapping) {
  struct Case {
    const char* previous;  // nullptr: no entry
    const char* stored;
  } cases[] = {
      {nullptr, "ExitedOK"},    {"OK", "ExitedOK"},     {"Started", "ExitedOK"},
      {"ExitedOK", "ExitedOK"}, {"Warn", "ExitedWarn"}, {"ExitedWarn", "ExitedWarn"},
      {"Error", "Exited"},      {"Timeout", "Exited"},  {"Unfinished", "Exited"},
      {"anything", "Exited"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "map" + std::to_string(i++);
    if (c.previous != nullptr) registry.Update(name, c.previous, "e");
    EXPECT_EQ(registry.Update(name, "Exited", ""), c.stored) << (c.previous ? c.previous : "-");
    EXPECT_EQ(registry.getState(name), c.stored);
  }
  EXPECT_EQ(registry.getState("absent"), "");
  // A stored plain "Exited" stays so.
  registry.Update("twice", "Error", "");
  EXPECT_EQ(registry.Update("twice", "Exited", ""), "Exited");
  EXPECT_EQ(registry.Update("twice", "Exited", ""), "Exited");
}

TEST_F(CheckinTest, StatusAfterExitIsFatal) {
  auto s = registry.Start("done");
  s->Exit();
  try {
    s->Ok();
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "checkin OK for exited done");
  }
  EXPECT_THROW(s->Exit(), FatalError);
  EXPECT_EQ(registry.getState("done"), "ExitedOK");  // unchanged
}

TEST_F(CheckinTest, SubscriberSeesStoredWords) {
  auto s = registry.Start("sub");
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& w) { seen.push_back(w); });
  s->Ok();
  s->Warn("w");
  s->Ok();
  s->Exit();
  EXPECT_THAT(seen, ElementsAre("OK", "Warn", "OK", "ExitedOK"));
  // A later Subscribe replaces the callback.
  auto t = registry.Start("sub2");
  std::vector<std::string> first, second;
  t->Subscribe([&](const std::string& w) { first.push_back(w); });
  t->Subscribe([&](const std::string& w) { second.push_back(w); });
  t->Error("e");
  EXPECT_TRUE(first.empty());
  EXPECT_THAT(second, ElementsAre("Error"));
}

TEST_F(CheckinTest, SameNameSharesOneEntry) {
  auto a = registry.Start("shared");
  a->Warn("from a");
  auto b = registry.Start("shared");  // a restarted task overwrites the entry
  EXPECT_EQ(a->Get(), "Started");
  a->Error("late");
  EXPECT_EQ(b->Get(), "Error");
  b->Exit();
  EXPECT_EQ(a->Get(), "Exited");
  auto all = registry.GetTaskStatuses();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const AgentTaskStatus& e) { return e.Name == "shared"; }),
            1);
}

TEST_F(CheckinTest, EntriesCarryTheSecondOfTheirLastWrite) {
  auto s = registry.Start("ts");
  clock.Advance(seconds(5));
  s->Ok();
  auto other = registry.Start("other");
  clock.Advance(seconds(2));
  auto all = registry.GetTaskStatuses();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (AgentTaskStatus{"other", "Started", "", kStart + 5}));
  EXPECT_EQ(all[1], (AgentTaskStatus{"ts", "OK", "", kStart + 5}));
}

TEST_F(CheckinTest, ExitGuard) {
  {
    auto s = registry.Start("guard.ok");
    ExitGuard exit(s);
    s->Ok();
  }
  EXPECT_EQ(registry.getState("guard.ok"), "ExitedOK");

  std::vector<std::string> seen;
  EXPECT_THROW(
      {
        auto s = registry.Start("guard.fatal");
        s->Subscribe([&](const std::string& w) { seen.push_back(w); });
        ExitGuard exit(s);
        s->Ok();
        throw FatalError("boom");
      },
      FatalError);
  EXPECT_THAT(seen, ElementsAre("OK", "Error", "Exited"));
  EXPECT_EQ(Entry("guard.fatal"), (AgentTaskStatus{"guard.fatal", "Exited", "", kStart}));

  // A guard over an already exited State: a fatal error of its own on a normal way out; while
  // another error unwinds, that error goes on unchanged.
  EXPECT_THROW(
      {
        auto s = registry.Start("guard.twice");
        ExitGuard exit(s);
        s->Exit();
      },
      FatalError);
  EXPECT_THROW(
      {
        auto s = registry.Start("guard.twice.unwinding");
        ExitGuard exit(s);
        s->Exit();
        throw std::runtime_error("first");
      },
      std::runtime_error);
}

class TimeoutTest : public CheckinTest {
 protected:
  void SetUp() override {
    lines = std::make_shared<Lines::Shared>();
    log::UseWriter(std::make_unique<Lines>(lines), false);
  }
  void TearDown() override { log::UseWriter(nullptr, true); }

  // Moves time on and waits until the watcher has acted and sleeps again.
  void Advance(std::chrono::seconds d) {
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  int Warnings() {
    std::lock_guard<std::mutex> lock(lines->mu);
    return static_cast<int>(std::count_if(lines->lines.begin(), lines->lines.end(), [](auto& l) {
      return l.find("checkin timeout for quiet") != std::string::npos;
    }));
  }

  std::shared_ptr<Lines::Shared> lines;
};

TEST_F(TimeoutTest, SilentTaskTimesOutOncePerSilence) {
  auto s = registry.StartWithTimeout("quiet", seconds(10));
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& w) { seen.push_back(w); });
  ASSERT_TRUE(clock.WaitForSleepers(1));

  Advance(seconds(9));
  EXPECT_EQ(registry.getState("quiet"), "Started");
  Advance(seconds(1));
  EXPECT_EQ(Entry("quiet"), (AgentTaskStatus{"quiet", "Timeout", "", kStart + 10}));
  EXPECT_EQ(Warnings(), 1);
  {
    std::lock_guard<std::mutex> lock(lines->mu);
    EXPECT_THAT(lines->lines.back(), HasSubstr("[WARN]"));
  }

  // Still silent: no second write, a warning at most once a minute.
  for (int i = 0; i < 6; ++i) Advance(seconds(10));  // up to start + 70
  EXPECT_EQ(Entry("quiet").Ts, kStart + 10);
  EXPECT_EQ(Warnings(), 2);

  // A report between two wake-ups ends the silence; the next silence times out again.
  Advance(seconds(5));
  s->Ok();
  Advance(seconds(5));
  EXPECT_EQ(registry.getState("quiet"), "OK");
  Advance(seconds(5));
  EXPECT_EQ(registry.getState("quiet"), "Timeout");
  EXPECT_THAT(seen, ElementsAre("Timeout", "OK", "Timeout"));

  // Exit ends the watcher at once.
  s->Exit();
  EXPECT_EQ(registry.getState("quiet"), "Exited");
  for (int i = 0; i < 100 && clock.Sleepers() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST_F(TimeoutTest, NoTimeoutNoWatcher) {
  auto s = registry.Start("quiet");
  EXPECT_EQ(clock.Sleepers(), 0u);
  clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(registry.getState("quiet"), "Started");
  EXPECT_EQ(Warnings(), 0);
}

TEST(ProcessRegistryTest, FreeFunctionsUseOneRegistry) {
  auto s = Start("process.task");
  s->Warn("w");
  EXPECT_EQ(getState("process.task"), "Warn");
  EXPECT_EQ(Update("process.task", "Exited", ""), "ExitedWarn");
  auto all = GetTaskStatuses();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto& e) {
    return e.Name == "process.task" && e.Status == "ExitedWarn";
  }));
  EXPECT_EQ(&ProcessRegistry(), &ProcessRegistry());
}

}  // namespace
}  // namespace qn::checkin
