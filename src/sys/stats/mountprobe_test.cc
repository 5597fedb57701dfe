#include "sys/stats/mountprobe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "eventually.h"
#include "sys/stats/diskusage.h"

namespace qn::sys::stats {
namespace {

using namespace std::chrono_literals;

// File-system calls of a pretend host: every mount point answers at once except "/srv/nfs",
// whose statfs blocks (like a network mount whose server is gone) until the test lets it go.
class FakeMounts {
 public:
  MountProber::StatFn Stat() {
    return [this](const char* path, struct ::stat* st) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = devices_.find(path);
      if (it == devices_.end()) return -1;
      st->st_dev = it->second;
      return 0;
    };
  }
  MountProber::StatfsFn Statfs() {
    return [this](const char* path, struct ::statfs* fs) {
      std::unique_lock<std::mutex> lock(mu_);
      if (std::string(path) == "/srv/nfs") {
        ++nfs_calls_;
        cv_.wait(lock, [&] { return released_; });
      }
      fs->f_blocks = 100;
      fs->f_bsize = fs->f_frsize = 4096;
      return 0;
    };
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int NfsCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return nfs_calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, dev_t> devices_ = {{"/", 1}, {"/srv/nfs", 2}, {"/home", 3}};
  bool released_ = false;
  int nfs_calls_ = 0;
};

std::vector<std::string> points(const MountTable& t) {
  std::vector<std::string> out;
  for (const mountInfo& mi : t) out.push_back(mi.Parts[1]);
  return out;
}

TEST(MountProberTest, HungMountIsLeftOutUntilItsCallReturns) {
  FakeMounts host;
  MountProber prober(100ms, host.Stat(), host.Statfs());
  const std::string mounts =
      "/dev/vda1 / ext4 rw 0 0\n"
      "/dev/vdb1 /srv/nfs ext4 rw 0 0\n"  // a local type, so that it is not filtered out
      "/dev/vdc1 /home ext4 rw 0 0\n"
      "/dev/vdd1 /gone ext4 rw 0 0\n";

  // The first tick waits out the deadline on the hung mount and reports the others.
  Result<MountTable> first = getMountStatsLinux(mounts, &prober);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(points(*first), (std::vector<std::string>{"/", "/home"}));
  EXPECT_EQ(prober.Hung(), std::vector<std::string>{"/srv/nfs"});

  // Later ticks do not try it again while its call hangs.
  for (int i = 0; i < 3; ++i) {
    Result<MountTable> again = getMountStatsLinux(mounts, &prober);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(points(*again), (std::vector<std::string>{"/", "/home"}));
  }
  EXPECT_EQ(host.NfsCalls(), 1);

  // Once the call returns, the mount is reported again.
  host.Release();
  ASSERT_TRUE(testing::Eventually([&] { return prober.Hung().empty(); }, "the hung call's return"));
  Result<MountTable> back = getMountStatsLinux(mounts, &prober);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(points(*back), (std::vector<std::string>{"/", "/srv/nfs", "/home"}));
  EXPECT_EQ(host.NfsCalls(), 2);
}

TEST(MountProberTest, RealCallsAgreeWithDirectOnes) {
  MountProber prober;
  std::vector<MountProber::Probe> probes(2);
  probes[0].point = "/";
  probes[1].point = "/no/such/mount/point";
  prober.Run(probes);
  EXPECT_TRUE(probes[0].statOk);
  EXPECT_TRUE(probes[0].statfsOk);
  EXPECT_GT(probes[0].fs.f_blocks, 0u);
  EXPECT_FALSE(probes[1].statOk);
  EXPECT_FALSE(probes[1].hung);
  EXPECT_TRUE(prober.Hung().empty());
}

}  // namespace
}  // namespace qn::sys::stats
