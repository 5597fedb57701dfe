/*
 * Checks the status words, time stamps, callbacks and exits of the check-in registry without a
 * running watcher. The fixture joins a fake clock, which moves only when a test advances it, with
 * a registry of its own, so a Ts can be compared exactly. Tests write through a State or straight
 * through Registry::Update and read the result back from the registry or a subscriber. The last
 * test uses the process-wide registry, whose entries outlive it.
 */
#include "checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "base/fatal_error.h"

namespace qn::checkin {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

constexpr uint32_t kStart = 1'700'000'000;

class CheckinTest : public ::testing::Test {
 protected:
  AgentTaskStatus Entry(std::string_view name) {
    for (auto& e : registry.GetTaskStatuses()) {
      if (e.Name == name) return e;
    }
    return {};
  }

  // Declared before registry, which keeps a reference to it, so it is destroyed after it.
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
    // Each case has its own name, as entries stay in the registry after the State is gone.
    auto s = registry.Start(c.name);
    for (const auto& op : c.ops) op(*s);
    EXPECT_EQ(Entry(c.name), (AgentTaskStatus{c.name, c.status, c.event, kStart})) << c.name;
    // Get reads the stored word, so after Exit it is the mapped one, such as "ExitedWarn".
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
    // Writing through Update sets up words that State has no method for, such as "Timeout" or
    // "anything"; the nullptr case leaves the name without an entry.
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
  // setState checks for an earlier exit before it looks at the word, so a second Exit fails as
  // well.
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
  // "Started" is missing because Start stores it before Subscribe can be called. The exit maps to
  // "ExitedOK" since only the word just before it counts: the earlier "Warn" was replaced by "OK".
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
  // The mapping sees the "Error" that a wrote, so b's exit is stored as "Exited" although b itself
  // reported no failure.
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
  // Both were written 5 s after the start; the later 2 s step changes no entry. "other" is first
  // because the copy follows name order, not start order.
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

  // Lives outside the throwing block because the guard's reports reach the callback during
  // unwinding.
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
  // The guard's Error call throws on the exited State, and its destructor catches that, so only
  // the runtime_error leaves the block.
  EXPECT_THROW(
      {
        auto s = registry.Start("guard.twice.unwinding");
        ExitGuard exit(s);
        s->Exit();
        throw std::runtime_error("first");
      },
      std::runtime_error);
}

TEST(ProcessRegistryTest, FreeFunctionsUseOneRegistry) {
  auto s = Start("process.task");
  s->Warn("w");
  EXPECT_EQ(getState("process.task"), "Warn");
  // Writes the entry by name and bypasses s, which therefore does not count as exited.
  EXPECT_EQ(Update("process.task", "Exited", ""), "ExitedWarn");
  auto all = GetTaskStatuses();
  // Looks for one entry instead of comparing the size, since other code in the process may use
  // this registry too.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto& e) {
    return e.Name == "process.task" && e.Status == "ExitedWarn";
  }));
  EXPECT_EQ(&ProcessRegistry(), &ProcessRegistry());
}

}  // namespace
}  // namespace qn::checkin
