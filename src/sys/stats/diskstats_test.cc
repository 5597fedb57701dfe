/*
 * Tests the disk parser on fixture files and short texts, the search for physical devices on
 * scratch directory trees, and the collector on live files, broken files and a failing device
 * list. A tree stands in for /proc and /sys through Roots, so a test can remove or replace entries
 * between ticks. The totals are the main thing watched: they must follow the physical devices
 * alone and survive a failed refresh of the list. Several checks rely on messages that are logged
 * once per process, which makes them depend on what ran before in the same process.
 */
#include "sys/stats/diskstats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/file.h"
#include "sys/stats/testing.h"

namespace qn::sys::stats {
namespace {

using testing::Fixture;
using testing::FixtureText;
using testing::T;
using testing::V;

// A scratch directory tree, removed at the end.
class Tree {
 public:
  Tree() {
    root_ = "/tmp/qn-disktree-XXXXXX";
    // Without a directory of its own the tree cannot be built, so the whole test program stops
    // here.
    if (::mkdtemp(root_.data()) == nullptr) std::abort();
  }
  ~Tree() { (void)std::system(("rm -rf " + root_).c_str()); }
  const std::string& root() const { return root_; }
  // Makes parent directories as needed. The path goes to the shell unquoted, so `rel` must be a
  // plain name without spaces or special characters.
  void Dir(const std::string& rel) { (void)std::system(("mkdir -p " + root_ + "/" + rel).c_str()); }
  // Replaces an existing file. The parent directory must exist, and the stream closes at the end
  // of the statement, so a reader then sees the full text.
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel) << text;
  }
  // Removes files, links and whole directories; a missing path is no error.
  void Remove(const std::string& rel) {
    (void)std::system(("rm -rf " + root_ + "/" + rel).c_str());
  }
  // A sys tree with a block directory: `disks` have empty slaves directories, `built` are made
  // of sda.
  void Block(const std::vector<std::string>& disks, const std::vector<std::string>& built) {
    // An empty slaves directory is what makes a device physical to the search.
    for (const auto& d : disks) Dir("sys/block/" + d + "/slaves");
    for (const auto& d : built) {
      Dir("sys/block/" + d + "/slaves");
      // One entry in slaves is enough to mark the device as built on another; the file's content
      // is not read.
      Write("sys/block/" + d + "/slaves/sda", "");
    }
  }

 private:
  std::string root_;
};

TEST(DiskStatsTest, LineFormatsOfThreeKernels) {
  // This machine: 20-field lines.
  Result<telemetry::PointMap> r = parseDisksStatusLinux(FixtureText("proc/diskstats"), {"vda"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // 254 0 vda 47116 6811 2748658 11060 22193 17345 15125152 57759 0 14828 72573 ...
  EXPECT_EQ(V(*r, "os.disk.vda.read_tput"), 47116);
  // 11060 ms in the file, reported in microseconds.
  EXPECT_EQ(V(*r, "os.disk.vda.read_us"), 11060e3);
  EXPECT_EQ(V(*r, "os.disk.vda.weighted_io_us"), 72573e3);
  EXPECT_EQ(V(*r, "os.disk.vda.tput"), 47116 + 22193);
  // Only vda is named as physical, so the host total equals its own.
  EXPECT_EQ(V(*r, "os.disk.tput"), 47116 + 22193);
  EXPECT_EQ(V(*r, "os.disk.write_sectors"), 15125152);
  EXPECT_TRUE(r->contains("os.disk.loop0.tput"));
  // Ten devices with 11 counters and a tput each, plus the same 12 metrics for the host.
  EXPECT_EQ(r->size(), 10u * 12 + 12);

  // 18-field lines: only the first 11 counters; the partition and dm-0 are not in the totals.
  r = parseDisksStatusLinux(FixtureText("diskstats/kernel-4.19"), {"nvme0n1", "loop0"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(V(*r, "os.disk.nvme0n1p2.write_tput"), 1032839);
  EXPECT_EQ(V(*r, "os.disk.dm_0.tput"), 420618 + 1673923);
  // Reads and writes of nvme0n1 plus 52 operations of loop0, which counts because it is named in
  // the list.
  EXPECT_EQ(V(*r, "os.disk.tput"), 412332 + 1032841 + 52);
  // The two physical devices are added in milliseconds and then scaled.
  EXPECT_EQ(V(*r, "os.disk.total_io_us"), (601232 + 28) * 1000.0);
  EXPECT_EQ(V(*r, "os.disk.ios_in_progress"), 0);
  EXPECT_EQ(T(*r, "os.disk.ios_in_progress"), 'g');

  // 14- and 7-field lines of an old kernel.
  r = parseDisksStatusLinux(FixtureText("diskstats/kernel-2.6"), {"sda"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(V(*r, "os.disk.sda.read_us"), 30000);
  EXPECT_EQ(V(*r, "os.disk.sda.tput"), 150);
  EXPECT_EQ(V(*r, "os.disk.sda.ios_in_progress"), 0);
  EXPECT_EQ(T(*r, "os.disk.sda.ios_in_progress"), 'g');
  // sda1 is a seven-field line: reads, sectors read, writes, sectors written.
  EXPECT_EQ(V(*r, "os.disk.sda1.read_tput"), 10);
  EXPECT_EQ(V(*r, "os.disk.sda1.read_sectors"), 200);
  EXPECT_EQ(V(*r, "os.disk.sda1.write_tput"), 5);
  EXPECT_EQ(V(*r, "os.disk.sda1.write_sectors"), 80);
  EXPECT_EQ(V(*r, "os.disk.sda1.tput"), 15);
  // A short line has no times, so the metric is absent and not 0.
  EXPECT_FALSE(r->contains("os.disk.sda1.read_us"));
  // The 15 operations of sda1 stay out, since the list names just sda.
  EXPECT_EQ(V(*r, "os.disk.tput"), 150);
  EXPECT_EQ(V(*r, "os.disk.read_us"), 30000);
}

TEST(DiskStatsTest, TotalsNamesAndErrors) {
  // A short line of a physical device adds its four counters to the totals.
  Result<telemetry::PointMap> r = parseDisksStatusLinux(
      "8 1 sda1 10 200 5 80\n\n 8 0 a.b 1 0 0 0 1 0 0 0 0 0 0\n"
      "1 1 / 1 1 1 1\n",
      {"sda1"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r, "os.disk.read_sectors"), 200);
  // 10 + 5 from sda1; a.b and "/" are not in the list and add nothing.
  EXPECT_EQ(V(*r, "os.disk.tput"), 15);
  EXPECT_EQ(V(*r, "os.disk.a_b.read_tput"), 1);
  // The name "/" becomes "_", with one read and one write.
  EXPECT_EQ(V(*r, "os.disk._.tput"), 2);

  testing::LogCapture cap;
  // Dots and commas leave nothing of either name, so both lines end up under "_".
  r = parseDisksStatusLinux("1 1 ... 1 1 1 1\n1 2 ,, 1 1 1 1\n", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r, "os.disk._.tput"), 2);  // both cleaned to nothing; the later one wins
  // The scrubber lives as long as the process, so a test that ran earlier and hit the same case
  // would have used up this message.
  EXPECT_NE(cap.text().find("parseDisksStatusLinux scrubbed name down to zero: 1 1 ... 1 1 1 1"),
            std::string::npos);
  EXPECT_EQ(cap.text().find(",,"), std::string::npos);  // once in the life of the process

  struct Bad {
    std::string text, error;
  };
  // Ten fields fit neither layout. In the second text a good 14-field line comes first, yet the
  // short line after it fails the whole parse. Blank lines alone count as no data.
  for (const Bad& b : {
           Bad{"8 0 sda 1 2 3 4 5 6 7\n",
               "Unexpected number of elements in line from /proc/diskstats: 10"},
           Bad{"8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n8 0 sdb\n",
               "Unexpected number of elements in line from /proc/diskstats: 3"},
           Bad{"", "No samples to return after parsing /proc/diskstats"},
           Bad{"\n \n", "No samples to return after parsing /proc/diskstats"},
       }) {
    Result<telemetry::PointMap> e = parseDisksStatusLinux(b.text, {});
    ASSERT_FALSE(e.ok()) << b.text;
    EXPECT_EQ(e.error().message(), b.error);
  }
}

TEST(BlockDevicesTest, WithoutSlavesVanishedAndMissing) {
  Tree t;
  t.Block({"sda", "vdb"}, {"dm-0", "md0"});
  t.Dir("sys/block/gone");  // removed while listed: no slaves directory any more
  Roots roots = Roots::From(t.root() + "/proc", t.root() + "/sys");
  Result<std::vector<std::string>> list = getBlockDevicesWithoutSlaves(roots);
  ASSERT_TRUE(list.ok()) << list.error().message();
  // dm-0 and md0 have a slave, and "gone" has no slaves directory, so it is skipped without
  // failing the list.
  EXPECT_EQ(*list, (std::vector<std::string>{"sda", "vdb"}));

  EXPECT_TRUE(*isEmpty(t.root() + "/sys/block/sda/slaves"));
  EXPECT_FALSE(*isEmpty(t.root() + "/sys/block/dm-0/slaves"));
  EXPECT_EQ(isEmpty(t.root() + "/nope").error().message(),
            "open " + t.root() + "/nope: No such file or directory");

  // Another failure fails the list.
  ASSERT_EQ(::symlink("slaves", (t.root() + "/sys/block/vdb/slaves2").c_str()), 0);
  t.Remove("sys/block/vdb/slaves");
  // The link now names itself, so opening it fails with a link loop. That is neither ENOENT nor
  // ENOTDIR, the two errors taken for a vanished device.
  ASSERT_EQ(::symlink("slaves", (t.root() + "/sys/block/vdb/slaves").c_str()), 0);
  // Starts as true so that the check below proves the call resets it.
  bool missing = true;
  list = getBlockDevicesWithoutSlaves(roots, &missing);
  ASSERT_FALSE(list.ok());
  EXPECT_FALSE(missing);
  EXPECT_NE(list.error().message().find("Too many levels of symbolic links"), std::string::npos);

  // Here the block directory itself is absent, the one case that sets `missing`.
  list = getBlockDevicesWithoutSlaves(Roots::From("", t.root() + "/none"), &missing);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(missing);

  // This machine.
  list = getBlockDevicesWithoutSlaves(Roots());
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Needs a machine with at least one block device not built on another.
  EXPECT_FALSE(list->empty());
}

TEST(DiskCollectorTest, LiveFilesAndFixtureTree) {
  checkin::Registry registry;
  auto live = testing::RunTicks(registry, "stats.GetDisksStatus", 2,
                                [](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                  GetDisksStatus(out, 3, ticks, st, Roots());
                                });
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(registry.getState("stats.GetDisksStatus"), "OK");
  Result<std::vector<std::string>> physical = getBlockDevicesWithoutSlaves(Roots());
  ASSERT_TRUE(physical.ok());
  double sum = 0;
  for (const std::string& d : *physical) {
    // The list holds kernel names while metrics use scrubbed ones, so the name is converted before
    // the lookup.
    const std::string name = "os.disk." + telemetry::ScrubMetricNameComponent(d) + ".tput";
    ASSERT_TRUE(live[1].Has(name)) << name;
    sum += live[1].Get(name).Value;
  }
  // Both sides come from the same sample, so disk activity during the test does not matter. The
  // counts are whole numbers, which makes the exact comparison of doubles sound.
  EXPECT_EQ(live[1].Get("os.disk.tput").Value, sum);

  // The fixture tree: proc from an 18-field kernel, a sys tree with nvme0n1 only.
  Tree t;
  t.Dir("proc");
  t.Write("proc/diskstats", FixtureText("diskstats/kernel-4.19"));
  // dm-0 gets a slave and loop0 no entry at all, so nvme0n1 alone makes up the total.
  t.Block({"nvme0n1"}, {"dm-0"});
  Roots roots = Roots::From(t.root() + "/proc", t.root() + "/sys");
  auto got = testing::RunTicks(registry, "stats.GetDisksStatus", 1,
                               [&](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                 GetDisksStatus(out, 3, ticks, st, roots);
                               });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Get("os.disk.tput").Value, 412332 + 1032841);
}

TEST(DiskCollectorTest, BrokenFilesAndDeviceListFailures) {
  checkin::Registry registry;
  Tree t;
  t.Dir("proc");
  const std::string good = FixtureText("diskstats/kernel-4.19");
  t.Write("proc/diskstats", good);
  t.Block({"nvme0n1"}, {});
  Roots roots = Roots::From(t.root() + "/proc", t.root() + "/sys");
  auto collector = [&](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
    GetDisksStatus(out, 3, ticks, st, roots);
  };

  // A garbled file: no sample, Error, and the content logged once with the first parse error.
  {
    testing::LogCapture cap;
    auto got = testing::RunBrokenThenMended(
        registry, "stats.GetDisksStatus", 2,
        [&](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
          t.Write("proc/diskstats", "8 0 sda 1 2\n");
          collector(out, ticks, st);
        },
        [&] { t.Write("proc/diskstats", good); });
    ASSERT_EQ(got.size(), 1u);
    // The one sample carries second 2, from after the mend; the broken ticks before it left none.
    EXPECT_EQ(got[0].Timestamp, ts::Ts(1'700'000'002));
    EXPECT_EQ(registry.getState("stats.GetDisksStatus"), "OK");
    // The garbled line has five fields.
    EXPECT_NE(cap.text().find("proc-diskstats/parse: Unexpected number of elements in line from "
                              "/proc/diskstats: 5"),
              std::string::npos);
    // The 11 characters and the newline make 12. The dump happens once per process, so an earlier
    // test that caused it would leave nothing to find here.
    EXPECT_NE(cap.text().find(roots.Proc("diskstats") + " len=12:\n8 0 sda 1 2\n"),
              std::string::npos);
  }
  // Missing at start: the collector ends at once.
  {
    testing::LogCapture cap;
    t.Remove("proc/diskstats");
    auto got = testing::RunTicks(registry, "stats.GetDisksStatus", 1, collector);
    EXPECT_TRUE(got.empty());
    EXPECT_NE(
        cap.text().find("GetDisksStatus: " + roots.Proc("diskstats") + " does not exist; exiting"),
        std::string::npos);
    // The next block needs the file at start, or its collector would end at once.
    t.Write("proc/diskstats", good);
  }
  // The device list fails after a good first refresh: the previous list is kept, so the totals
  // go on; without /sys/block the totals are 0 and the per-device values still come.
  {
    testing::LogCapture cap;
    auto state = registry.Start("stats.GetDisksStatus");
    SampleQueue out(5);
    TickQueue ticks(1);
    // The collector runs on its own thread because the tree has to change between ticks.
    std::thread c([&] { collector(out, ticks, *state); });
    // Waits up to about 30 s for the sample of the tick. Once it is there, the device list for
    // that tick has been dealt with and the tree may be changed. Samples stay in the queue, so
    // `samples` is the running count.
    auto tickAndWait = [&](int second, size_t samples) {
      (void)ticks.Put(testing::kT0 + std::chrono::seconds(second));
      for (int i = 0; i < 30000 && out.Size() < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(out.Size(), samples) << "no sample for the tick at " << second;
    };
    // The first tick reads the list while it is still good, which gives the collector nvme0n1 to
    // keep.
    tickAndWait(0, 1);
    t.Remove("sys/block/nvme0n1/slaves");
    ASSERT_EQ(::symlink("slaves", (t.root() + "/sys/block/nvme0n1/slaves").c_str()), 0);
    // 601 s after the first refresh is just past the limit of 600, so the list is read again and
    // fails.
    tickAndWait(601, 2);
    // 1300 - 601 = 699 s, so a second refresh is tried and fails; the time of a failed attempt
    // counts as well.
    tickAndWait(1300, 3);
    // Must come before join: the collector runs until its tick queue is closed.
    ticks.Close();
    c.join();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(out.TryGet()->Get("os.disk.tput").Value, 412332 + 1032841);
    }
    EXPECT_NE(cap.text().find("proc-diskstats/open: open " + t.root() +
                              "/sys/block/nvme0n1/slaves: Too many levels of symbolic links"),
              std::string::npos)
        << cap.text();
    // A failed refresh is logged but leaves the state alone, because the sample itself was sent.
    EXPECT_EQ(registry.getState("stats.GetDisksStatus"), "OK");
  }
  {
    Tree bare;
    bare.Dir("proc");
    bare.Write("proc/diskstats", good);
    Roots no_sys = Roots::From(bare.root() + "/proc", bare.root() + "/sys");
    auto got = testing::RunTicks(registry, "stats.GetDisksStatus", 1,
                                 [&](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                   GetDisksStatus(out, 3, ticks, st, no_sys);
                                 });
    ASSERT_EQ(got.size(), 1u);
    // With no list, no device counts towards the total, but the point is still put.
    EXPECT_EQ(got[0].Get("os.disk.tput").Value, 0);
    EXPECT_EQ(got[0].Get("os.disk.nvme0n1.tput").Value, 412332 + 1032841);
  }
}

}  // namespace
}  // namespace qn::sys::stats
