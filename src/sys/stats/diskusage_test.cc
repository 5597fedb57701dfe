/*
 * Checks the disk-usage code from the parsing of mount lines up to the running collector, partly
 * on made-up text and partly against the machine it runs on. Made-up lines still name real mount
 * points such as "/" and "/dev", because getMountStatsLinux calls stat and statfs on them.
 * Temporary directories passed to Roots::From replace /proc and /sys, so namespaces, mount tables
 * and block devices can be arranged by creating, linking and removing files. Several tests change
 * one such directory step by step, so the order of their statements matters. Tests that need the
 * right to mount skip themselves without it.
 */
#include "sys/stats/diskusage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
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

// Returns what std::system returns, so 0 means the command succeeded. In a chain with "&&" the
// added redirection binds to the last command only; a final ": > file" still creates its file,
// since the shell opens every redirection in turn.
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(ProcMountsTest, DecodesFiltersAndKeepsHashInMountPoints) {
  Result<std::vector<MountLine>> r = parseProcMounts(FixtureText("mounts/debian12"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The parser does not look for duplicates: "/" is expected twice here, and reducing the list to
  // one entry per device is left to getMountStatsLinux.
  std::vector<std::string> points;
  for (const MountLine& m : *r) points.push_back(m.Parts[1]);
  // cgroup and cgroup2 hierarchies are left out like the other pseudo file systems.
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/srv", "/media/u/My Disk", "/media/u/a#b",
                                              "/mnt/tab\tand\\back", "/", "/home", "/swapspace"}));
  EXPECT_EQ((*r)[0].Parts[2], "ext4");
  EXPECT_EQ((*r)[2].Parts[3], "ro,relatime");

  // Three fields are one short of the required four. Such a line fails the whole text instead of
  // being skipped, so the caller gets no partial table.
  r = parseProcMounts("/dev/sda1 /boot ext4\n");
  EXPECT_EQ(r.error().message(),
            "Unexpected number of elements in line from /proc/mounts: 3 - \"/dev/sda1 /boot "
            "ext4\"");
  // The line is trimmed before its first character is examined, so an indented "#" still marks a
  // comment.
  r = parseProcMounts("  # /dev/sda1 /boot ext4\n\n/dev/sda1 /b ext4 rw");  // no final line feed
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Parts[1], "/b");
  // Exactly three digits belong to an escape: "\0401" gives a blank and then a plain "1". The
  // final "\12" has only two digits before the field ends, so the bounds check in decodeOctal
  // leaves it alone.
  r = parseProcMounts("/dev/x /a\\0401\\12 ext4 rw 0 0\n");  // a short escape stays as it is
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].Parts[1], "/a 1\\12");
}

// Mount points that exist on every machine, with device fields of our choosing.
TEST(MountTableTest, FirstMountOfDeviceWinsAndDevicePathsAreNotSummedTwice) {
  // Without a prober the calls are made right here. Only two lines survive: /proc repeats the path
  // /dev/fake, the second "/" repeats a device number, the missing directory fails stat, and sysfs
  // is already dropped by the parser. /swap goes too, whether it is absent or a plain directory on
  // the root file system.
  Result<MountTable> t = getMountStatsLinux(
      "/dev/fake / ext4 rw 0 0\n"
      "/dev/fake /proc ext4 rw 0 0\n"  // a btrfs subvolume: another device number
      "/dev/other / ext4 rw,ro 0 0\n"  // a bind mount of / : same device number
      "/dev/ro /dev ext4 ro,relatime 0 0\n"
      "/dev/missing /no/such/dir ext4 rw 0 0\n"
      "none /sys sysfs rw 0 0\n"
      "swapfs /swap ext4 rw 0 0\n");
  ASSERT_TRUE(t.ok()) << t.error().message();
  std::vector<std::string> points;
  for (const mountInfo& m : *t) points.push_back(m.Parts[1]);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/dev"}));
  // isReadOnly looks at the flags from statfs as well as the option text, so this needs a machine
  // whose real "/" is writable. For /dev the option text beginning with "ro," is enough.
  EXPECT_FALSE((*t)[0].readOnly);
  EXPECT_TRUE((*t)[1].readOnly);

  telemetry::PointMap m = parseDiskUsageLinux(*t);
  // A read-only mount loses only its percentage; its byte and inode values are still reported and
  // still enter the sums.
  EXPECT_TRUE(m.contains("os.disk.dev_fake.percent_free"));
  EXPECT_FALSE(m.contains("os.disk.dev_ro.percent_free"));
  EXPECT_TRUE(m.contains("os.disk.dev_ro.bytes_used"));
  // The two throughput points carry the same numbers as bytes_available and bytes_used but are
  // typed as counters, which T shows as 'd'.
  EXPECT_EQ(T(m, "os.disk.dev_fake.reclaim_tput"), 'd');
  EXPECT_EQ(T(m, "os.disk.dev_fake.fill_tput"), 'd');
  // Both sides come from the same table, so disk activity during the test cannot make them differ.
  // A skipped line that was counted after all would show up here.
  EXPECT_EQ(V(m, "os.disk.bytes_used"),
            V(m, "os.disk.dev_fake.bytes_used") + V(m, "os.disk.dev_ro.bytes_used"));
  EXPECT_EQ(V(m, "os.disk.inode_free"),
            V(m, "os.disk.dev_fake.inode_free") + V(m, "os.disk.dev_ro.inode_free"));
}

TEST(DiskUsageTest, NamesSwapAndEmptyTable) {
  // The table is filled by hand, bypassing the parser and stat, to reach each naming rule: "none"
  // on "/" becomes "_", "none" elsewhere takes the mount point's name, and "..." has nothing left
  // after scrubbing.
  MountTable t(4);
  t[0].Parts = {"none", "/", "ext4", "rw"};
  t[1].Parts = {"none", "/data.1", "ext4", "rw"};
  t[2].Parts = {"/dev/sda2", "/swapfile", "swap", "rw"};
  t[3].Parts = {"...", "/x", "ext4", "rw"};
  for (mountInfo& mi : t) {
    // blockSize prefers f_frsize and falls back to f_bsize when that is not positive. With these
    // counts, used is 100 - 30 = 70 blocks, while available is 20 because it comes from f_bavail
    // and not from f_bfree.
    mi.Data.f_bsize = 4096;
    mi.Data.f_frsize = 4096;
    mi.Data.f_blocks = 100;
    mi.Data.f_bfree = 30;
    mi.Data.f_bavail = 20;
    mi.Data.f_ffree = 7;
  }
  // getMountStatsLinux would derive this flag from the type or the mount point; a table made by
  // hand has to set it. parseDiskUsageLinux reads only the flag.
  t[2].swap = true;
  testing::LogCapture cap;
  telemetry::PointMap m = parseDiskUsageLinux(t);
  EXPECT_EQ(V(m, "os.disk._.bytes_available"), 20 * 4096);
  // The mount point "/data.1" loses its leading slash and its dot turns into an underscore, so the
  // dot cannot split the metric name.
  EXPECT_EQ(V(m, "os.disk.data_1.bytes_free"), 30 * 4096);
  EXPECT_EQ(V(m, "os.disk.data_1.bytes_used"), 70 * 4096);
  EXPECT_EQ(V(m, "os.disk.data_1.percent_free"), 20);
  EXPECT_FALSE(m.contains("os.disk.dev_sda2.percent_free"));
  // The sums take in all four rows, including the swap row and the one whose name was scrubbed
  // away: 4 * 70 blocks of 4096 bytes.
  EXPECT_EQ(V(m, "os.disk.bytes_used"), 4 * 70 * 4096);
  EXPECT_EQ(V(m, "os.disk.reclaim_tput"), 4 * 20 * 4096);
  EXPECT_NE(cap.text().find("parseDiskUsageLinux scrubbed name down to zero: "
                            "stats.mountInfo{Parts:[]string{\"...\", \"/x\", \"ext4\", \"rw\"}"),
            std::string::npos);

  // With no mounts the loop adds nothing, but the six host-wide sums are still written, each as
  // zero.
  m = parseDiskUsageLinux({});
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(V(m, "os.disk.bytes_available"), 0);
}

// A small ext4 file system on a loop device: its values agree with statvfs, when empty, when
// filled, and once remounted read-only.
class LoopMount {
 public:
  // mkdtemp replaces the X characters in place, so the other paths can be built from dir_ only
  // afterwards. The image lies beside the directory, not in it, which is why the destructor
  // removes it separately.
  LoopMount() {
    dir_ = "/tmp/qn-loop-XXXXXX";
    if (::mkdtemp(dir_.data()) == nullptr) std::abort();
    image_ = dir_ + ".img";
    point_ = dir_ + "/mnt";
    ::mkdir(point_.c_str(), 0755);
    // The steps stop at the first failure, so ok_ is true only when the file system is really
    // mounted. The destructor relies on that to decide whether to unmount.
    ok_ = Shell("truncate -s 16M " + image_) == 0 && Shell("mkfs.ext4 -q -F " + image_) == 0 &&
          Shell("mount -o loop " + image_ + " " + point_) == 0;
  }
  ~LoopMount() {
    // Unmounting has to come before the directory is removed, or rm would descend into the mounted
    // file system. The lazy form is tried when the plain one fails, for instance because the mount
    // is busy.
    if (ok_ && Shell("umount " + point_) != 0) (void)Shell("umount -l " + point_);
    ::unlink(image_.c_str());
    (void)Shell("rm -rf " + dir_);
  }
  bool ok() const { return ok_; }
  const std::string& point() const { return point_; }

 private:
  std::string dir_, image_, point_;
  bool ok_ = false;
};

// Gives the first mount at that point, or null. The pointer refers into the table, so it is valid
// only as long as the table exists and is not changed.
const mountInfo* find(const MountTable& t, const std::string& point) {
  for (const mountInfo& m : t) {
    if (m.Parts[1] == point) return &m;
  }
  return nullptr;
}

// Runs the live mount table through the same path as the collector, only without a prober, and
// compares one mount with statvfs. A failed ASSERT leaves this helper but not the test that called
// it.
void ExpectAgreesWithStatvfs(const std::string& point, bool read_only) {
  ReadBuffer buf;
  ASSERT_TRUE(ReadKernelFile("/proc/mounts", buf).ok());
  Result<MountTable> t = getMountStatsLinux(buf.view());
  ASSERT_TRUE(t.ok()) << t.error().message();
  const mountInfo* mi = find(*t, point);
  ASSERT_NE(mi, nullptr) << point;
  EXPECT_EQ(mi->Parts[2], "ext4");
  EXPECT_EQ(mi->readOnly, read_only);
  telemetry::PointMap m = parseDiskUsageLinux(*t);
  // The loop device's number differs from run to run, so the metric name is worked out from the
  // device field instead of being written down.
  const std::string name = "os.disk." + telemetry::ScrubMetricNameComponent(mi->Parts[0]);
  struct ::statvfs vfs {};
  ASSERT_EQ(::statvfs(point.c_str(), &vfs), 0);
  const double b = static_cast<double>(vfs.f_frsize);
  // Exact equality is possible because both sides multiply the same block counts by the fragment
  // size, and nothing but the test writes to this file system between the two calls.
  EXPECT_EQ(V(m, name + ".bytes_available"), static_cast<double>(vfs.f_bavail) * b);
  EXPECT_EQ(V(m, name + ".bytes_free"), static_cast<double>(vfs.f_bfree) * b);
  EXPECT_EQ(V(m, name + ".bytes_used"), static_cast<double>(vfs.f_blocks - vfs.f_bfree) * b);
  EXPECT_EQ(V(m, name + ".inode_free"), static_cast<double>(vfs.f_ffree));
  if (read_only) {
    EXPECT_FALSE(m.contains(name + ".percent_free"));
  } else {
    EXPECT_DOUBLE_EQ(V(m, name + ".percent_free"),
                     static_cast<double>(vfs.f_bavail) * 100 / static_cast<double>(vfs.f_blocks));
  }
}

TEST(DiskUsageTest, LoopMountedExt4AgreesWithStatvfs) {
  LoopMount loop;
  if (!loop.ok()) GTEST_SKIP() << "cannot mount a loop device here (needs root)";
  ExpectAgreesWithStatvfs(loop.point(), false);

  {
    // Eight chunks of 1 MiB fill about half of the 16 MiB image, enough to move the used and free
    // counts clearly without running out of space.
    int fd = ::open((loop.point() + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), 1 << 20);
    // ext4 may put off allocating blocks until data is written back. Syncing first keeps the
    // counts from shifting between the statfs and the statvfs call.
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  ExpectAgreesWithStatvfs(loop.point(), false);

  ASSERT_EQ(Shell("mount -o remount,ro " + loop.point()), 0);
  ExpectAgreesWithStatvfs(loop.point(), true);
}

TEST(DiskUsageCollectorTest, LiveFilesAndBrokenMounts) {
  checkin::Registry registry;
  auto live = testing::RunTicks(registry, "stats.GetDisksUsage", 1,
                                [](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                  GetDisksUsage(out, 9, ticks, st, Roots());
                                });
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(registry.getState("stats.GetDisksUsage"), "OK");
  EXPECT_GT(live[0].Get("os.disk.bytes_used").Value, 0);

  // This directory holds only a mounts file. With no namespace files in it, hostMountView falls
  // back to the agent's own view without a note, so the log checked below contains nothing but the
  // parse warning.
  std::string root = "/tmp/qn-mounts-XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  auto write = [&](const std::string& text) { std::ofstream(root + "/mounts") << text; };
  write("/dev/fake / ext4 rw 0 0\n");
  Roots roots = Roots::From(root, root);
  testing::LogCapture cap;
  auto got = testing::RunBrokenThenMended(
      registry, "stats.GetDisksUsage", 2,
      [&](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
        // The malformed line is in place before the collector starts. The file exists and has
        // content, so the collector gets past its start check and fails only when a tick parses
        // the text.
        write("/dev/fake / ext4\n");
        GetDisksUsage(out, 9, ticks, st, roots);
      },
      [&] { write("/dev/fake / ext4 rw 0 0\n"); });
  // A tick that fails to parse sets the error state and sends no sample, so the broken and the
  // mended tick together yield one.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Has("os.disk.dev_fake.percent_free"));
  EXPECT_EQ(registry.getState("stats.GetDisksUsage"), "OK");
  EXPECT_EQ(cap.text(), fmt::format("[WARN] pid[{}] proc-mounts/parse: Unexpected number of "
                                    "elements in line from /proc/mounts: 3 - \"/dev/fake / "
                                    "ext4\"\n",
                                    ::getpid()));

  ::unlink((root + "/mounts").c_str());
  // With the file gone, GetDisksUsage returns before it asks for its first tick. GetMountVars
  // makes the same check but hands the failure to its caller as an error.
  auto none = testing::RunTicks(registry, "stats.GetDisksUsage", 1,
                                [&](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                  GetDisksUsage(out, 9, ticks, st, roots);
                                });
  EXPECT_TRUE(none.empty());
  Result<std::vector<MountVar>> vars = GetMountVars(roots, 200);
  EXPECT_EQ(vars.error().message(), "Invalid stat filename: " + root + "/mounts");
  ::rmdir(root.c_str());
}

TEST(MountViewTest, HostViewOnlyWhenTheNamespacesDifferAndItsFilesCanBeRead) {
  std::string root = "/tmp/qn-mview-XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  ASSERT_EQ(Shell("mkdir -p " + root + "/self/ns " + root + "/1/ns"), 0);
  // Namespaces are told apart by device and inode number alone. Two separately created files
  // therefore count as two namespaces, whatever they contain.
  std::ofstream(root + "/self/ns/mnt") << "";
  std::ofstream(root + "/1/ns/mnt") << "";
  std::ofstream(root + "/1/mounts") << "/dev/fake / ext4 rw 0 0\n";
  // The link resembles the real /proc/1/root: stat follows it to a directory, as hostMountView
  // requires, and paths below the prefix reach the real file system.
  ASSERT_EQ(::symlink("/", (root + "/1/root").c_str()), 0);
  const Roots roots = Roots::From(root, root);

  MountView v = hostMountView(roots);
  EXPECT_TRUE(v.host);
  EXPECT_EQ(v.mounts, root + "/1/mounts");
  EXPECT_EQ(v.prefix, root + "/1/root");
  // Mount points are stat'ed below the prefix and keep their own names.
  Result<MountTable> t = getMountStatsLinux("/dev/fake / ext4 rw 0 0\n", nullptr, v.prefix);
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].Parts[1], "/");

  struct Case {
    const char* what;
    std::string change;
  };
  // The changes build on one another in the same tree, and each one makes hostMountView return at
  // an earlier check: first the unreachable root, then equal inode numbers through a hard link,
  // then the missing file for the agent's own namespace.
  for (const Case& c : {
           Case{"the first process's root cannot be reached", "rm " + root + "/1/root"},
           Case{"one namespace", "ln -f " + root + "/1/ns/mnt " + root + "/self/ns/mnt"},
           Case{"no namespace files", "rm -r " + root + "/1/ns " + root + "/self"},
       }) {
    ASSERT_EQ(Shell(c.change), 0) << c.what;
    v = hostMountView(roots);
    EXPECT_FALSE(v.host) << c.what;
    EXPECT_EQ(v.mounts, root + "/mounts") << c.what;
    EXPECT_EQ(v.prefix, "") << c.what;
  }
  (void)Shell("rm -rf " + root);
}

// When the first process's namespace or its mounts cannot be read, the agent's own view is used
// and the collector says so once, at information level, naming what is known of both
// namespaces.
TEST(MountViewTest, OwnViewForWantOfTheHostsIsLoggedOnce) {
  std::string root = "/tmp/qn-mview-XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  // There is no ns directory under 1, so the first stage fails at the stat of that process's
  // namespace file.
  ASSERT_EQ(Shell("mkdir -p " + root + "/self/ns " + root + "/1"), 0);
  std::ofstream(root + "/self/ns/mnt") << "";
  std::ofstream(root + "/mounts") << "/dev/fake / ext4 rw 0 0\n";
  struct ::stat self_ns {};
  ASSERT_EQ(::stat((root + "/self/ns/mnt").c_str(), &self_ns), 0);
  const std::string own = fmt::format("mnt:[{}]", self_ns.st_ino);
  const Roots roots = Roots::From(root, root);
  checkin::Registry registry;
  // Runs the collector over one tick, `runs` times, and returns what it logged.
  auto logged = [&](int runs) {
    // Each call has its own capture, so the text covers only these runs. All runs share one
    // process because the collector keeps the last note it logged in a static variable; that is
    // what silences a repeat.
    testing::LogCapture cap;
    for (int run = 0; run < runs; ++run) {
      auto got = testing::RunTicks(registry, "stats.GetDisksUsage", 1,
                                   [&](SampleQueue& out, TickQueue& ticks, checkin::State& st) {
                                     GetDisksUsage(out, 9, ticks, st, roots);
                                   });
      EXPECT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].Has("os.disk.dev_fake.bytes_free"));
    }
    return cap.text();
  };
  const std::string info = fmt::format("[INFO] pid[{}] GetDisksUsage: ", ::getpid());

  // PID 1's namespace cannot be looked at. A restarted collector does not say it again.
  EXPECT_EQ(logged(2), info + "the mount namespace of PID 1 cannot be read (stat " + root +
                           "/1/ns/mnt: No such file or directory); disk usage shows the "
                           "agent's own mount namespace " +
                           own + "\n");

  // Another namespace, whose mounts cannot be read.
  ASSERT_EQ(Shell("mkdir -p " + root + "/1/ns && : > " + root + "/1/ns/mnt"), 0);
  struct ::stat pid_ns {};
  ASSERT_EQ(::stat((root + "/1/ns/mnt").c_str(), &pid_ns), 0);
  // The new file has its own inode number, so the namespaces now differ, and the missing 1/mounts
  // stops the host's view. The note's text is no longer the one logged last, so it is written
  // again.
  EXPECT_EQ(logged(1), info + fmt::format("PID 1 is in mount namespace mnt:[{}] and the agent in "
                                          "{}, but the host's mounts cannot be read (access "
                                          "{}/1/mounts: No such file or directory); disk usage "
                                          "shows the agent's own mount namespace {}\n",
                                          pid_ns.st_ino, own, root, own));

  // The same namespace: nothing to say.
  ASSERT_EQ(Shell("ln -f " + root + "/self/ns/mnt " + root + "/1/ns/mnt"), 0);
  // The hard link gives both paths one inode number, so the agent's own view is already the host's
  // and the note stays empty. The lambda still checks that a sample arrives.
  EXPECT_EQ(logged(1), "");

  (void)Shell("rm -rf " + root);
}

// A private mount namespace whose "/" is remounted read-only, as a service unit with a
// read-only system has it: the agent's own view shows "/" read-only (no free percentage, no
// disk-full event), the host's view through the first process shows it as it is.
TEST(MountViewTest, ReadOnlySystemInAPrivateNamespace) {
  // Taken before the fork: the parent, which stays in the original namespace, plays the part of
  // the host's first process for the child.
  const pid_t host = ::getpid();
  struct ::statvfs vfs {};
  ASSERT_EQ(::statvfs("/", &vfs), 0);
  // The host's view is expected to be writable, which cannot be shown where "/" already is
  // read-only.
  if ((vfs.f_flag & ST_RDONLY) != 0) GTEST_SKIP() << "/ is read-only on this machine";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // Sends the child's single result and ends the process at once, so the child does not run on
    // into the parent's checks or exit handlers. Code after a call to it is not reached.
    auto answer = [&](const std::string& s) {
      (void)!::write(fds[1], s.data(), s.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) answer("skip: unshare: " + std::string(strerror(errno)));
    // The mounts are made private first so that mount changes here do not spread to the parent's
    // namespace. MS_BIND together with MS_REMOUNT then makes only this mount read-only, not the
    // file system behind it, which the parent still sees as writable.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      answer("skip: mount: " + std::string(strerror(errno)));
    }
    const Roots roots;
    auto rootReadOnly = [&](const MountView& v) -> std::string {
      Result<std::string> text = ReadFile(v.mounts);
      if (!text.ok()) return "unreadable";
      Result<MountTable> t = getMountStatsLinux(*text, nullptr, v.prefix);
      if (!t.ok()) return t.error().message();
      for (const mountInfo& m : *t) {
        if (m.Parts[1] == "/") return m.readOnly ? "ro" : "rw";
      }
      return "missing";
    };
    // Asking for the child's own process finds equal namespaces and so gives its own view. Asking
    // for the parent finds different ones and goes through /proc/<pid>/root.
    const MountView own = hostMountView(roots, ::getpid());
    const MountView seen = hostMountView(roots, host);
    answer(
        fmt::format("{} {} {}", rootReadOnly(own), seen.host ? "host" : "own", rootReadOnly(seen)));
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Reading ends when every write end of the pipe is closed. The parent has closed its copy, so
  // the child's exit ends the loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (got.starts_with("skip: ")) GTEST_SKIP() << got;
  // In order: "/" in the child's own view, which view was chosen for the parent, and "/" in that
  // view.
  EXPECT_EQ(got, "ro host rw");
}

TEST(MountVarsTest, SchedulerReadAheadOptionsAndType) {
  // A sys tree where the partition vda1 lacks queue settings and takes its disk's.
  std::string root = "/tmp/qn-mvars-XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  // GetMountVars looks a device up by the number stat gives for the mount point, so the made-up
  // sys tree must use the number of the real "/". Major 0 would be skipped and leave nothing to
  // test.
  struct ::stat st {};
  ASSERT_EQ(::stat("/", &st), 0);
  ASSERT_NE(major(st.st_dev), 0u) << "/ has no block device here";
  const std::string disk = root + "/sys/devices/virtual/block/vda";
  ASSERT_EQ(Shell("mkdir -p " + disk + "/vda1 " + root + "/sys/dev/block " + root + "/proc"), 0);
  ASSERT_EQ(Shell("mkdir -p " + disk + "/queue"), 0);
  std::ofstream(disk + "/queue/scheduler") << "none [mq-deadline] kyber\n";
  std::ofstream(disk + "/queue/read_ahead_kb") << std::string(300, '1') << "\n";
  const std::string entry =
      fmt::format("{}/sys/dev/block/{}:{}", root, major(st.st_dev), minor(st.st_dev));
  // The relative target is resolved from sys/dev/block, so realpath ends in vda/vda1. That
  // directory has no queue entry, and cutting off the last component leads to vda, which has one.
  ASSERT_EQ(::symlink("../../devices/virtual/block/vda/vda1", entry.c_str()), 0);
  // Beside it, file systems without a block device (their mount points, /proc, /sys and /dev,
  // have device numbers of major 0 here): normal, and no cause for a warning.
  std::ofstream(root + "/proc/mounts") << "/dev/vda1 / ext4 rw,relatime 0 0\n"
                                       << "tracefs /proc tracefs rw,nosuid,nodev 0 0\n"
                                       << "qnfuse /sys fuse.qnfuse rw,user_id=0 0 0\n"
                                       << "/dev/fake /dev ext4 rw 0 0\n";
  const Roots roots = Roots::From(root + "/proc", root + "/sys");
  testing::LogCapture cap;
  Result<std::vector<MountVar>> vars = GetMountVars(roots, 200);
  ASSERT_TRUE(vars.ok()) << vars.error().message();
  // The read-ahead value of 301 bytes is longer than 200 and dropped.
  EXPECT_EQ(*vars, (std::vector<MountVar>{{"/", "queue/scheduler", "none [mq-deadline] kyber"},
                                          {"/", "config", "rw,relatime"},
                                          {"/", "fs_type", "ext4"}}));
  EXPECT_EQ(cap.text(), "");

  // A block device missing from the sys tree is worth a warning (and gives no variables).
  ::unlink(entry.c_str());
  // When realpath fails, the whole mount is passed over, including its options and type, yet the
  // call as a whole succeeds. The earlier check found the capture empty, so this one warning is
  // its entire text.
  vars = GetMountVars(roots, 200);
  (void)Shell("rm -rf " + root);
  ASSERT_TRUE(vars.ok()) << vars.error().message();
  EXPECT_TRUE(vars->empty());
  EXPECT_EQ(cap.text(), fmt::format("[WARN] pid[{}] GetMountVars() lstat {}: No such file or "
                                    "directory\n",
                                    ::getpid(), entry));

  // This machine.
  vars = GetMountVars(Roots(), 200);
  ASSERT_TRUE(vars.ok()) << vars.error().message();
  // Schedulers and read-ahead values vary between machines, so only the type of "/" is required,
  // which is added once its block device has been found.
  bool root_type = false;
  for (const MountVar& v : *vars) root_type |= v.DevPath == "/" && v.VarPath == "fs_type";
  EXPECT_TRUE(root_type);
}

}  // namespace
}  // namespace qn::sys::stats
