#include "sys/ps/psdata.h"

#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <set>
#include <string>

namespace qn::sys::ps {
namespace {

std::set<std::string> trackedNames(const processStatusTracker& t) {
  std::set<std::string> out;
  for (const auto& [name, p] : t.GetTrackedPrograms()) out.insert(std::string(name));
  return out;
}

TEST(PsData, RatesPurgeAndCatchall) {
  PsData d;
  ioStats io{100, 0, 0, 0, 0, 0, 0};
  d.AddVal("postgres", 10, 1, 100, 50, 1000, 400, &io, ts::Ts(1000));
  d.AddVal("postgres", 11, 1, 10, 5, 2000, 600, nullptr, ts::Ts(1000));
  d.AddVal("sshd", 20, 1, 7, 7, 300, 200, nullptr, ts::Ts(1000));
  auto first = d.GetCatchall();
  EXPECT_EQ(first.second, 3);
  EXPECT_EQ(first.first.userTime, 0);  // the first pass has no rates
  EXPECT_EQ(first.first.virtualMem, 3300);
  EXPECT_EQ(first.first.residentMem, 1200);
  EXPECT_TRUE(d.Purge().empty());

  // Two seconds later; pid 11 and sshd are gone.
  io.Rchar = 300;
  d.AddVal("postgres", 10, 1, 160, 54, 1000, 400, &io, ts::Ts(1002));
  std::vector<std::string> gone = d.Purge();
  EXPECT_EQ(gone, std::vector<std::string>{"sshd"});
  programData* pg = d.GetProgram("postgres");
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->Count(), 1u);
  EXPECT_EQ(pg->UserTicks(), 30);
  EXPECT_EQ(pg->SystemTicks(), 2);
  EXPECT_EQ(pg->CharsRead(), 100);
  EXPECT_EQ(d.GetProgram("sshd"), nullptr);

  auto second = d.GetCatchall();
  EXPECT_EQ(second.second, 1);
  EXPECT_EQ(second.first.userTime, 30);
  EXPECT_EQ(second.first.charsRead, 100);
  auto third = d.GetCatchall();
  EXPECT_EQ(third.second, 1);
  EXPECT_EQ(third.first.userTime, 0);
  EXPECT_EQ(third.first.virtualMem, 0);

  // A counter that went backwards (pid reused) gives 0; without I/O the rates are kept.
  d.AddVal("postgres", 10, 1, 5, 54, 1000, 400, nullptr, ts::Ts(1003));
  EXPECT_EQ(pg->UserTicks(), 0);
  EXPECT_EQ(pg->CharsRead(), 100);
}

// Records move when others go and are found by pid through the rebuilt index; each program lists
// exactly its own processes; a pid that comes back as another program starts over there.
TEST(PsData, RecordsSurvivePurgesAndProgramChanges) {
  PsData d;
  const char* names[] = {"a", "b", "c"};
  auto nameOf = [&](uint32_t pid) { return names[pid % 3]; };
  auto pass = [&](uint32_t t, auto alive) {
    for (uint32_t pid = 1; pid <= 3000; ++pid) {
      if (alive(pid)) d.AddVal(nameOf(pid), pid, 1, pid + t, 0, 0, 4096, nullptr, ts::Ts(t));
    }
    return d.Purge();
  };
  EXPECT_TRUE(pass(100, [](uint32_t) { return true; }).empty());
  EXPECT_EQ(d.GetCatchall().second, 3000);
  // Every third pid is one of "a": dropping the pids divisible by 3 ends that program.
  EXPECT_EQ(pass(101, [](uint32_t pid) { return pid % 3 != 0 && pid % 4 != 0; }),
            std::vector<std::string>{"a"});
  for (uint32_t pid = 1; pid <= 3000; ++pid) {
    auto [prog, p] = d.FindProcess(pid);
    const bool alive = pid % 3 != 0 && pid % 4 != 0;
    ASSERT_EQ(p != nullptr, alive) << pid;
    if (!alive) continue;
    EXPECT_EQ(prog->Name, nameOf(pid));
    EXPECT_EQ(p->pid, pid);
    EXPECT_EQ(d.Usage(*p).userTime, 1);
    EXPECT_EQ(d.Usage(*p).residentMem, 4096);
  }
  for (const char* name : {"b", "c"}) {
    programData* prog = d.GetProgram(name);
    ASSERT_NE(prog, nullptr);
    size_t n = 0;
    d.ForEachProcess(*prog, [&](processData& p) {
      EXPECT_EQ(nameOf(p.pid), std::string(name));
      ++n;
    });
    EXPECT_EQ(n, prog->Count());
    EXPECT_EQ(n, 750u);
    EXPECT_EQ(prog->UserTicks(), 750);
    EXPECT_EQ(prog->ResidentMem(), 750.0 * 4096);
  }

  // pid 1 comes back as "z": a new process there (no rate), and gone from "b".
  d.AddVal("z", 1, 1, 500, 0, 0, 0, nullptr, ts::Ts(102));
  d.AddVal("b", 7, 1, 7 + 102, 0, 0, 0, nullptr, ts::Ts(102));
  EXPECT_EQ(d.Purge(), std::vector<std::string>{"c"});
  EXPECT_EQ(d.FindProcess(1).first, d.GetProgram("z"));
  EXPECT_EQ(d.FindProcess("b", 1), nullptr);
  EXPECT_EQ(d.GetProgram("z")->UserTicks(), 0);
  EXPECT_EQ(d.GetProgram("b")->Count(), 1u);
  EXPECT_EQ(d.GetProgram("b")->UserTicks(), 1);
  EXPECT_EQ(d.GetCatchall().second, 2);
}

TEST(PsData, GetTop) {
  PsData d;
  for (int i = 0; i < 25; ++i) {
    uint32_t pid = 100 + static_cast<uint32_t>(i);
    d.AddVal("p" + std::to_string(i), pid, 1, 0, 0, 0, static_cast<uint64_t>((i * 7) % 25), nullptr,
             ts::Ts(1));
  }
  std::vector<programData*> top = d.GetTop(10, CompResidentMem);
  ASSERT_EQ(top.size(), 10u);
  for (size_t i = 0; i < top.size(); ++i) EXPECT_EQ(top[i]->ResidentMem(), 24.0 - i);
  EXPECT_TRUE(d.GetTop(0, CompResidentMem).empty());

  PsData small;
  const uint64_t rss[] = {5, 9, 1, 7};
  for (int i = 0; i < 4; ++i) {
    small.AddVal("s" + std::to_string(i), static_cast<uint32_t>(i + 1), 1, 0, 0, 0, rss[i], nullptr,
                 ts::Ts(1));
  }
  std::vector<programData*> four = small.GetTop(10, CompResidentMem);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_TRUE(std::is_sorted(four.begin(), four.end(), [](programData* a, programData* b) {
    return a->ResidentMem() > b->ResidentMem();
  }));
}

TEST(Tracker, LeastRecentlyRefreshedIsPushedOut) {
  programData a{"A"}, b{"B"}, c{"C"}, d{"D"};
  processStatusTracker t(3);
  t.AddTrackedProgram(&a);
  t.AddTrackedProgram(&b);
  t.AddTrackedProgram(&c);
  t.AddTrackedProgram(&a);  // refresh
  t.AddTrackedProgram(&d);
  EXPECT_EQ(trackedNames(t), (std::set<std::string>{"A", "C", "D"}));
  t.RemoveTrackedProgram("C");
  t.RemoveTrackedProgram("nope");
  EXPECT_EQ(trackedNames(t), (std::set<std::string>{"A", "D"}));
  t.AddTrackedProgram(&b);  // room again: nothing pushed out
  t.AddTrackedProgram(&c);  // A is the oldest now
  EXPECT_EQ(trackedNames(t), (std::set<std::string>{"B", "C", "D"}));
  EXPECT_EQ(t.GetNumTracked(), 3u);

  processStatusTracker one(1);
  one.AddTrackedProgram(&a);
  one.AddTrackedProgram(&b);
  EXPECT_EQ(trackedNames(one), (std::set<std::string>{"B"}));
}

// The collector forgets a tracked program only after the purge has freed its record.
TEST(Tracker, ForgetsAProgramWhoseRecordIsFreed) {
  processStatusTracker t(3);
  auto gone = std::make_unique<programData>(programData{"gone"});
  programData kept{"kept"};
  t.AddTrackedProgram(gone.get());
  t.AddTrackedProgram(&kept);
  gone.reset();
  t.RemoveTrackedProgram("gone");
  EXPECT_EQ(t.GetNumTracked(), 1u);
  t.AddTrackedProgram(&kept);  // a refresh still finds its node
  EXPECT_EQ(t.GetNumTracked(), 1u);
}

TEST(Tracker, CapacityBelowOneIsRefused) {
  EXPECT_TRUE(ValidateMaxProcesses(1).ok());
  EXPECT_EQ(ValidateMaxProcesses(0).message(),
            "Illegal value for --max-processes: 0 (must be at least 1)");
  EXPECT_FALSE(ValidateMaxProcesses(-3).ok());
}

}  // namespace
}  // namespace qn::sys::ps
