/*
 * Checks the life of an event from registration to delivery, using real detectors and hand-made
 * observations. The registry tests rely on the pile-up detector staying quiet for 59 high seconds
 * and reporting on the next, so they prime it first and then place faulty and clean seconds
 * exactly. The forwarding tests make events directly and use a fake clock, which lets them measure
 * waiting without spending the time.
 */
#include "afd/fault_detector.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/task/go.h"

namespace qn::afd {
namespace {

using namespace std::chrono_literals;

telemetry::LittleObservation Obs(double c, uint32_t ts) {
  return {.Throughput = 1, .Concurrency = c, .Timestamp = ts::Ts(ts)};
}

// Feeds 59 seconds of high concurrency: the pile-up detector's next high second is a fault.
uint32_t PrimePileUp(FaultDetector& fd, uint32_t ts) {
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(fd.AddObservation(Obs(150, ts++)));
  return ts;
}

TEST(FaultDetectorTest, RegisterNames) {
  FaultDetector fd;
  // An unknown configuration after a single colon, as in "stall:other", is still accepted.
  EXPECT_TRUE(fd.Register({"stall:disk", "stall", "stall:other", "pile-up"}).ok());
  struct Case {
    std::string name, error;
  };
  for (const Case& c : {Case{"nope", "afd: unknown detector \"nope\""},
                        Case{"stall:disk:x", "afd: unknown detector \"stall:disk:x\""},
                        Case{"pile-up:x:y", "afd: unknown detector \"pile-up:x:y\""},
                        Case{"", "afd: unknown detector \"\""}}) {
    // The valid first name shows that one bad name is enough to fail the whole call.
    Error e = fd.Register({"pile-up", c.name});
    EXPECT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.message(), c.error);
  }
}

TEST(FaultDetectorTest, FailedRegisterKeepsTheDetectors) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}).ok());
  // "stall" is built before "bad" fails, so this would catch a half-applied replacement.
  ASSERT_FALSE(fd.Register({"stall", "bad"}).ok());
  uint32_t ts = PrimePileUp(fd, 1000);
  EXPECT_TRUE(fd.AddObservation(Obs(150, ts)));
  std::vector<EventPtr> events = fd.UnrecordedFaults();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Category, "pile-up");
}

// Three faulty seconds and a clean one: one event, taken as new at its first second, and the
// same event ended with the length and the worst severity.
TEST(FaultDetectorTest, OneEventPerEpisode) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}).ok());
  uint32_t ts = PrimePileUp(fd, 5000);
  const uint32_t start = ts;
  EXPECT_TRUE(fd.AddObservation(Obs(160, ts++)));
  std::vector<EventPtr> started = fd.UnrecordedFaults();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(fd.UnrecordedFaults().empty()) << "taking empties the list";
  const EventPtr e = started[0];
  EXPECT_EQ(e->Start, start);
  EXPECT_EQ(e->Duration, 1);
  // The expected score is a tenth of the concurrency here: 160 gives 16, and the later peak of 170
  // gives 17.
  EXPECT_EQ(e->Score, 16);
  EXPECT_EQ(e->Category, "pile-up");
  EXPECT_EQ(e->UUID.size(), 32u);

  EXPECT_TRUE(fd.AddObservation(Obs(170, ts++)));
  EXPECT_TRUE(fd.AddObservation(Obs(155, ts++)));
  EXPECT_TRUE(fd.UnrecordedFaults().empty()) << "an ongoing fault is not new again";
  EXPECT_TRUE(fd.EndedFaults().empty());
  EXPECT_EQ(e->Duration, 3) << "updates are visible through the shared event";

  EXPECT_FALSE(fd.AddObservation(Obs(50, ts++)));
  std::vector<EventPtr> ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  // Compares pointers, so an equal copy would not pass.
  EXPECT_EQ(ended[0], e);
  EXPECT_EQ(ended[0]->Duration, 3);
  EXPECT_EQ(ended[0]->Score, 17);
  EXPECT_EQ(ended[0]->Start, start);
  EXPECT_TRUE(fd.EndedFaults().empty());
}

TEST(FaultDetectorTest, ListsKeepTheFifteenNewest) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}).ok());
  uint32_t ts = 100;
  std::vector<uint32_t> starts;
  // An episode takes 61 timestamps: 59 quiet, one faulty and one at concurrency 0 that closes the
  // event. The first fault is therefore at 159 and the second at 220.
  for (int episode = 0; episode < 16; ++episode) {
    ts = PrimePileUp(fd, ts);
    starts.push_back(ts);
    EXPECT_TRUE(fd.AddObservation(Obs(150, ts++)));
    EXPECT_FALSE(fd.AddObservation(Obs(0, ts++)));
  }
  for (std::vector<EventPtr> list : {fd.UnrecordedFaults(), fd.EndedFaults()}) {
    ASSERT_EQ(list.size(), 15u);
    // Sixteen episodes overflow each list by one. The event from 159 is dropped, so index 0 must
    // match starts[1], which is 220.
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->Start, starts[i + 1]);
  }
}

std::vector<EventPtr> Events(int n) {
  std::vector<EventPtr> out;
  for (int i = 0; i < n; ++i) {
    auto e = std::make_shared<api::Event>();
    e->UUID = "uuid" + std::to_string(i);
    out.push_back(e);
  }
  return out;
}

TEST(ForwardFaultsTest, FillsAndDeliversCopies) {
  EventQueue q(5);
  int filled = 0;
  // With nothing to send the call succeeds without running the fill function.
  EXPECT_TRUE(ForwardFaults({}, q, "tracker", [&](api::Event&) { ++filled; }));
  EXPECT_EQ(filled, 0);
  std::vector<EventPtr> events = Events(2);
  EXPECT_TRUE(ForwardFaults(events, q, "tracker", [&](api::Event& e) {
    e.Host = 42;
    e.Type = "Disk Device Stall";
    ++filled;
  }));
  EXPECT_EQ(filled, 2);
  EXPECT_EQ(events[0]->Host, 42u) << "fill works on the shared event";
  std::optional<api::Event> got = q.TryGet();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->UUID, "uuid0");
  EXPECT_EQ(got->Type, "Disk Device Stall");
  got->Type = "changed";
  EXPECT_EQ(events[0]->Type, "Disk Device Stall") << "the queue holds a copy";
  EXPECT_EQ(q.TryGet()->UUID, "uuid1");
}

// Each of n events waits at most 500 ms / n for room; the whole call at most 500 ms.
TEST(ForwardFaultsTest, FullQueueCostsAtMostHalfASecond) {
  task::FakeClock clock;
  EventQueue q(1);
  // Takes the only slot, so the first forwarded event has to wait.
  ASSERT_TRUE(q.Put(api::Event{}));
  std::vector<EventPtr> events = Events(4);
  bool result = true;
  const task::MonoTime begin = clock.Monotonic();
  task::Thread t = task::Go("forward", [&] {
    result = ForwardFaults(
        events, q, "API", [](api::Event&) {}, clock);
  });
  for (int i = 0; i < 4; ++i) {
    // The forwarding thread must be asleep before the clock is read or moved; otherwise its wait
    // could begin after the advance and the deadlines would shift.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(*clock.NextDeadline() - clock.Monotonic(), 125ms) << "event " << i;
    if (i == 2) {
      // Room appears: the third event gets in without using its budget.
      (void)q.TryGet();
      while (q.Size() == 0) std::this_thread::sleep_for(1ms);
      // The clock stays put for this event, so the fourth still starts with a full 125 ms of its
      // own. In all, three waits run out, which makes 375 ms.
      continue;
    }
    clock.Advance(125ms);
  }
  // The thread writes the result, so it is read only after the join.
  t.Join();
  // One delivery out of four is not enough for true.
  EXPECT_FALSE(result);
  EXPECT_LE(clock.Monotonic() - begin, 500ms);
  EXPECT_EQ(q.TryGet()->UUID, "uuid2");
}

}  // namespace
}  // namespace qn::afd
