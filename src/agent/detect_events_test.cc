/*
 * Runs the event-detection task on in-memory queues, with a detector that marks samples and
 * posters that stand in for the API. The first test holds the posts at a gate, to show that
 * samples flow on while sends wait and that the task returns only after them. The others cover an
 * empty detector list and how failed and successful answers change the check-in state.
 */
#include "agent/detect_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/task/go.h"

namespace qn::agent {
namespace {

using SampleQueue = task::Queue<telemetry::Sample>;

// Adds a value to every sample and raises one event for each sample holding "raise".
class MarkingDetector : public Detector {
 public:
  void detect(telemetry::Sample& s, EventQueue& events) override {
    s.Add("seen.by.detector", 1, telemetry::kTypeGauge);
    if (s.Has("raise")) {
      api::Event e;
      e.UUID = "uuid-" + std::to_string(static_cast<int>(s.Get("raise").Value));
      (void)events.Put(std::move(e));
    }
  }
};

// A poster that holds every post until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> posted;  // guarded by mu
  EventPoster poster() {
    return [this](api::Event& e) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      posted.push_back(e.UUID);
      return api::Answer{};
    };
  }
  void Open() {
    std::lock_guard lock(mu);
    // Stays true, so a post that reaches the wait after the notification passes at once instead of
    // sleeping forever.
    open = true;
    cv.notify_all();
  }
};

telemetry::Sample sampleOf(uint32_t second, bool raise) {
  telemetry::Sample s;
  s.Host = 1;
  s.Timestamp = ts::Ts(second);
  s.Add("os.mem.bytes_total", second, telemetry::kTypeGauge);
  if (raise) s.Add("raise", second, telemetry::kTypeGauge);
  return s;
}

// Every sample goes on, in order, with what the detectors added; the task returns only after
// the sends in flight have finished.
TEST(DetectEventsTest, PassesEverySampleOnAndWaitsForSends) {
  SampleQueue in(10), out(10);
  auto state = checkin::Start("detectEvents.test");
  Gate gate;
  std::vector<std::unique_ptr<Detector>> detectors;
  detectors.push_back(std::make_unique<MarkingDetector>());
  std::atomic<bool> returned{false};
  task::Thread t = task::Go("detect", [&] {
    detectEvents(in, out, *state, std::move(detectors), gate.poster());
    returned = true;
  });
  // Only seconds 101 and 103 carry "raise", so the detector makes "uuid-101" and "uuid-103". Both
  // queues have room for all five samples.
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(in.Put(sampleOf(100 + i, i == 1 || i == 3)));
  in.Close();
  for (uint32_t i = 0; i < 5; ++i) {
    std::optional<telemetry::Sample> s = out.Get();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Timestamp, ts::Ts(100 + i));
    EXPECT_TRUE(s->Has("seen.by.detector"));
  }
  EXPECT_EQ(state->Get(), "OK");
  // Two sends are held: the task has not returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The samples have all come through already, so only the two posts waiting at the gate can hold
  // the task back.
  EXPECT_FALSE(returned.load());
  gate.Open();
  t.Join();
  // Each event is posted from its own task, so the order of arrival is open and is sorted away. No
  // lock is needed: detectEvents joined the sends before t.Join() returned.
  std::sort(gate.posted.begin(), gate.posted.end());
  EXPECT_EQ(gate.posted, (std::vector<std::string>{"uuid-101", "uuid-103"}));
  EXPECT_EQ(checkin::getState("sendEventToApi"), "ExitedOK");
}

TEST(DetectEventsTest, WithoutDetectorsSamplesPassUnchanged) {
  SampleQueue in(3), out(3);
  auto state = checkin::Start("detectEvents.plain");
  ASSERT_TRUE(in.Put(sampleOf(7, false)));
  // With the input closed beforehand, detectEvents can run on the test's own thread: it drains the
  // one sample and returns.
  in.Close();
  detectEvents(in, out, *state, {}, [](api::Event&) { return api::Answer{}; });
  std::optional<telemetry::Sample> s = out.TryGet();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Equal(sampleOf(7, false)));
  EXPECT_FALSE(out.TryGet().has_value());
}

TEST(DetectEventsTest, SendReportsOnTheSenderState) {
  auto state = checkin::Start("sendEventToApi.test");
  api::Event e;
  e.UUID = "abc";
  sendEventToApi(e, *state, [](api::Event&) { return api::Answer{std::nullopt, Error("down")}; });
  EXPECT_EQ(state->Get(), "Error");
  sendEventToApi(e, *state, [](api::Event&) { return api::Answer{}; });
  EXPECT_EQ(state->Get(), "OK");
}

}  // namespace
}  // namespace qn::agent
