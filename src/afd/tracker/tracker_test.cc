/*
 * Exercises the tracker on a real temporary directory. Most tests call recordFault or watchOnce
 * directly with invented tick times, so waits of several seconds cost no real time. File ages
 * still come from real modification times, so those ticks start near the system clock's time and
 * SetMtime moves a file's age where needed. The last test runs both tasks on a ticker with a fake
 * clock and polls for their effects.
 */
#include "afd/tracker/tracker.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "afd/tracker/fault_file.h"
#include "base/file.h"

namespace qn::afd::tracker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using std::chrono::system_clock;

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable string.
    std::string t = "/tmp/qn-tracker-XXXXXX";
    dir_ = ::mkdtemp(t.data());
    // The trailing slash takes joinPath's branch that adds no separator.
    tracker_.NotifyDir = dir_ + "/";
    tracker_.Interlude = 120s;
    tracker_.FaultFileName = "qn-os-metrics-%s.fault";
    tracker_.Host = 42;
    tracker_.AgentName = "qn-os-metrics";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next call.
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name)) << text;
  }
  // Sets a link's own time, not its target's, and in whole seconds only.
  void SetMtime(const std::string& name, system_clock::time_point t) const {
    timeval tv[2] = {};
    tv[0].tv_sec = tv[1].tv_sec = system_clock::to_time_t(t);
    ASSERT_EQ(::lutimes(Path(name).c_str(), tv), 0);
  }
  static api::Event Event(std::string uuid, uint32_t start) {
    api::Event e;
    e.Start = start;
    e.UUID = std::move(uuid);
    e.Host = 42;
    e.Type = "Disk Device Stall";
    e.Category = "stall:disk";
    e.Level = "warn";
    // The markup characters make the escaping visible in the encoded file.
    e.Message = "Disk Stall - Device <sda> & co";
    e.Duration = 1;
    // 7.5 has an exact binary form, so the round trip can be compared with ==.
    e.Score = 7.5;
    return e;
  }
  static system_clock::time_point At(uint32_t secs) {
    return system_clock::time_point(std::chrono::seconds(secs));
  }

  std::string dir_;
  Tracker tracker_;
};

TEST_F(TrackerTest, WritesRecentFaultsOnly) {
  const uint32_t now = 1'800'000'000;
  struct Case {
    std::string uuid;
    uint32_t start;
    system_clock::time_point tick;
    bool written;
  };
  // With an interlude of 120 s, "old" expires at now - 1 and is dropped, while "recent" expires at
  // now + 1. The first case expires at 1120, which is not before a tick time of zero, so it is
  // written.
  const std::vector<Case> cases = {
      {"before-first-tick", 1000, system_clock::time_point{}, true},
      {"old", now - 121, At(now), false},
      {"recent", now - 119, At(now), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    tracker_.recordFault(Event(c.uuid, c.start), c.tick);
    const std::string path = Path("qn-os-metrics-" + c.uuid + ".fault");
    EXPECT_EQ(fs::exists(path), c.written);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(Path("qn-os-metrics-recent.fault").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  Result<std::string> text = ReadFile(Path("qn-os-metrics-recent.fault"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->back(), '\n');
  // The raw text must hold the escapes; decoding below must give the plain characters back.
  EXPECT_NE(text->find(R"("message":"Disk Stall - Device \u003csda\u003e \u0026 co")"),
            std::string::npos)
      << *text;
  Result<api::Event> back = DecodeFaultFile(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Message, "Disk Stall - Device <sda> & co");
  EXPECT_EQ(back->Start, now - 119);
  EXPECT_EQ(back->Category, "stall:disk");
  EXPECT_EQ(back->Score, 7.5);
}

// Links planted at the temporary or the final name are replaced, never written through.
TEST_F(TrackerTest, PlantedLinksAreNotFollowed) {
  const std::string victim = Path("victim");
  WriteText("victim", "precious");
  ASSERT_EQ(::symlink(victim.c_str(), Path("qn-os-metrics-a.fault.tmp").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), Path("qn-os-metrics-b.fault").c_str()), 0);
  // The empty time is the epoch, so a start of 1000 counts as recent.
  tracker_.recordFault(Event("a", 1000), {});
  tracker_.recordFault(Event("b", 1000), {});
  EXPECT_EQ(*ReadFile(victim), "precious");
  // symlink_status looks at the name itself, so a link left in place would not pass as a regular
  // file.
  for (const char* name : {"qn-os-metrics-a.fault", "qn-os-metrics-b.fault"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path(name)))) << name;
  }
  // An id that would leave the directory is refused.
  tracker_.recordFault(Event("../escape", 1000), {});
  EXPECT_FALSE(fs::exists(dir_ + "/../qn-os-metrics-..fault"));
  EXPECT_FALSE(tracker_.faultFilePath("../x").ok());
}

TEST_F(TrackerTest, AcknowledgesForeignFaultsOnceAndRemovesThem) {
  auto state = checkin::Start("test.tracker.ack");
  EventQueue out(5);
  // Taken before the files are written, which keeps their modification times well within the
  // interlude.
  const system_clock::time_point t0 = system_clock::now();
  Result<std::string> text = EncodeFaultFile(Event("f1", 1234));
  ASSERT_TRUE(text.ok());
  WriteText("qn-mysql-f1.fault", *text);
  WriteText("qn-os-metrics-own.fault", *text);
  WriteText("unrelated.txt", "x");

  tracker_.watchOnce(t0, out, *state);
  EXPECT_EQ(state->Get(), "OK");
  std::optional<api::Event> got = out.TryGet();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->UUID, "f1");
  EXPECT_EQ(got->Start, 1234u);
  EXPECT_EQ(tracker_.FaultsSeen.count("qn-mysql-f1.fault"), 1u);
  // At t0 + 5 s the age equals kRemoveAfter, and removal needs more than that, so the file
  // outlasts this loop.
  for (int s = 1; s <= 5; ++s) tracker_.watchOnce(t0 + std::chrono::seconds(s), out, *state);
  EXPECT_FALSE(out.TryGet().has_value()) << "acknowledged once";
  EXPECT_TRUE(fs::exists(Path("qn-mysql-f1.fault")));
  // Six seconds after first sight is past the limit: the file and its entry both go.
  tracker_.watchOnce(t0 + 6s, out, *state);
  EXPECT_FALSE(fs::exists(Path("qn-mysql-f1.fault")));
  EXPECT_TRUE(tracker_.FaultsSeen.empty());
  // Thirteen more passes would show a late removal of the files that watchOnce filters out.
  for (int s = 7; s < 20; ++s) tracker_.watchOnce(t0 + std::chrono::seconds(s), out, *state);
  EXPECT_TRUE(fs::exists(Path("qn-os-metrics-own.fault"))) << "own files are left alone";
  EXPECT_TRUE(fs::exists(Path("unrelated.txt")));
  EXPECT_FALSE(out.TryGet().has_value());
}

// Files that are not JSON, too large, or links are never acknowledged (a link is never
// followed) and are removed like any other.
TEST_F(TrackerTest, BadForeignFilesAreRemovedUnread) {
  auto state = checkin::Start("test.tracker.bad");
  EventQueue out(5);
  Result<std::string> good = EncodeFaultFile(Event("target", 1));
  ASSERT_TRUE(good.ok());
  // Holds a valid event under a name the watcher skips, so an event in `out` could only have come
  // through the link.
  WriteText("target.json", *good);
  ASSERT_EQ(::symlink(Path("target.json").c_str(), Path("qn-x-link.fault").c_str()), 0);
  WriteText("qn-x-garbage.fault", "this is not json {");
  WriteText("qn-x-array.fault", "[1,2]");
  WriteText("qn-x-types.fault", R"({"start":"soon"})");
  WriteText("qn-x-deep.fault", std::string(1000, '[') + std::string(1000, ']'));
  // Leading blanks are legal JSON, so the size limit is the only ground for refusing this one.
  WriteText("qn-x-huge.fault", std::string(kMaxFaultFileSize + 1, ' ') + *good);
  // Opening a FIFO for reading normally blocks until a writer appears; this pass has to return
  // without one.
  ASSERT_EQ(::mkfifo(Path("qn-x-fifo.fault").c_str(), 0600), 0);

  const system_clock::time_point t0 = system_clock::now();
  for (int s = 0; s <= 5; ++s) tracker_.watchOnce(t0 + std::chrono::seconds(s), out, *state);
  EXPECT_FALSE(out.TryGet().has_value());
  // All seven keep their entries after the failed reads, which is what lets the next tick remove
  // them.
  EXPECT_EQ(tracker_.FaultsSeen.size(), 7u);
  tracker_.watchOnce(t0 + 6s, out, *state);
  for (const char* name :
       {"qn-x-link.fault", "qn-x-garbage.fault", "qn-x-array.fault", "qn-x-types.fault",
        "qn-x-huge.fault", "qn-x-fifo.fault", "qn-x-deep.fault"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path(name)))) << name;
  }
  EXPECT_EQ(*ReadFile(Path("target.json")), *good) << "the link's target is untouched";
}

// A file older than the interlude is removed without being acknowledged; with the outbound
// queue full a recent file is read again each tick until it is too old.
TEST_F(TrackerTest, StaleFilesAndFullQueue) {
  auto state = checkin::Start("test.tracker.stale");
  tracker_.Interlude = 10s;
  EventQueue out(1);
  Result<std::string> text = EncodeFaultFile(Event("s", 1));
  // Cut to whole seconds to match what SetMtime stores; otherwise the check at exactly 10 s below
  // would be off by a fraction.
  const system_clock::time_point t0 =
      std::chrono::time_point_cast<std::chrono::seconds>(system_clock::now());
  WriteText("qn-a-stale.fault", *text);
  // One second past the 10 s interlude, so the first pass enters the file without reading it.
  SetMtime("qn-a-stale.fault", t0 - 11s);
  tracker_.watchOnce(t0, out, *state);
  EXPECT_FALSE(out.TryGet().has_value());
  tracker_.watchOnce(t0 + 6s, out, *state);
  EXPECT_FALSE(fs::exists(Path("qn-a-stale.fault")));

  // Fills the only slot, so each later TryPut reports a full queue.
  ASSERT_TRUE(out.Put(api::Event{}));
  WriteText("qn-a-busy.fault", *text);
  SetMtime("qn-a-busy.fault", t0);
  // Each pass enters the name, finds the queue full and erases it again. At s = 10 the file is
  // exactly 10 s old, which still counts as recent.
  for (int s = 0; s <= 10; ++s) {
    tracker_.watchOnce(t0 + std::chrono::seconds(s), out, *state);
    EXPECT_EQ(tracker_.FaultsSeen.count("qn-a-busy.fault"), 0u) << "forgotten to retry, " << s;
  }
  // At 11 s the file is too old to acknowledge, so its entry stays and the removal wait starts
  // from this tick.
  tracker_.watchOnce(t0 + 11s, out, *state);
  EXPECT_EQ(tracker_.FaultsSeen.count("qn-a-busy.fault"), 1u) << "too old now: kept to remove";
  // 17 - 11 = 6 s since the entry that stayed, past the 5 s limit.
  tracker_.watchOnce(t0 + 17s, out, *state);
  EXPECT_FALSE(fs::exists(Path("qn-a-busy.fault")));
  // Only the filler event is left; the busy file never reached the queue.
  EXPECT_EQ(out.Size(), 1u);
}

TEST_F(TrackerTest, ForgetsFilesRemovedByOthersAndReportsAMissingDirectory) {
  auto state = checkin::Start("test.tracker.gone");
  EventQueue out(5);
  WriteText("qn-b-1.fault", "{}");
  const system_clock::time_point t0 = system_clock::now();
  tracker_.watchOnce(t0, out, *state);
  EXPECT_EQ(tracker_.FaultsSeen.size(), 1u);
  fs::remove(Path("qn-b-1.fault"));
  // The name is no longer listed, so its entry goes at once, without the removal wait.
  tracker_.watchOnce(t0 + 1s, out, *state);
  EXPECT_TRUE(tracker_.FaultsSeen.empty());

  tracker_.NotifyDir = dir_ + "/missing";
  for (int i = 0; i < 2; ++i) {
    tracker_.watchOnce(t0 + 2s, out, *state);
    EXPECT_EQ(state->Get(), "Error");
  }
}

// The two tasks on a ticker: the writer writes, the watcher acknowledges, and stopping the
// ticker ends both, each leaving its check-in state exited.
TEST_F(TrackerTest, StartRunsBothTasksOnTheTicker) {
  // Starts at real time so that the foreign file's real modification time looks recent to the fake
  // ticks.
  task::FakeClock clock(system_clock::now());
  auto ticker = polytick::New(1s, 1s, clock);
  auto in = std::make_shared<EventQueue>(5);
  auto out = std::make_shared<EventQueue>(5);
  Result<std::string> text = EncodeFaultFile(Event("other", 1));
  WriteText("qn-mysql-other.fault", *text);
  tracker_.Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"), in, out);
  ASSERT_TRUE(in->Put(Event("mine", static_cast<uint32_t>(system_clock::to_time_t(clock.Now())))));
  std::optional<api::Event> acked;
  // At most 100 fake seconds pass, less than the 120 s interlude, so neither the foreign file nor
  // the queued event can grow too old while waiting.
  for (int i = 0; i < 100 && !acked; ++i) {
    clock.Advance(1s);
    // Gives the watcher up to about 200 ms of real time for each fake second.
    for (int j = 0; j < 100 && !acked; ++j) {
      acked = out->TryGet();
      if (!acked) std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_TRUE(acked.has_value());
  EXPECT_EQ(acked->UUID, "other");
  // The writer runs on its own thread, so its file may appear after the acknowledgement; the wait
  // is about one second at most.
  for (int i = 0; i < 500 && !fs::exists(Path("qn-os-metrics-mine.fault")); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(fs::exists(Path("qn-os-metrics-mine.fault")));
  ticker->Stop();
  // An empty result means the finish queue has closed, with no value left in it.
  ASSERT_TRUE(ticker->FinishCh()->Get() == std::nullopt);
  // Each task exits its state right after leaving the ticker.
  for (int i = 0; i < 500 && (checkin::getState("tracker.recordFaults") != "ExitedOK" ||
                              checkin::getState("tracker.detectFaults") != "ExitedOK");
       ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(checkin::getState("tracker.recordFaults"), "ExitedOK");
  EXPECT_EQ(checkin::getState("tracker.detectFaults"), "ExitedOK");
}

}  // namespace
}  // namespace qn::afd::tracker
