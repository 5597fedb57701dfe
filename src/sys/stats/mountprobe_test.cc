#include "sys/stats/mountprobe.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "eventually.h"
#include "sys/stats/diskusage.h"

namespace qn::sys::stats {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFakeMountsArg = "--fake-mounts";

// The helper of a pretend host (this test program started with kFakeMountsArg and a directory):
// every mount point answers at once except "/srv/nfs", whose statfs blocks, like a network mount
// whose server is gone, for as long as the file "hang" exists in the directory. Each statfs of
// "/srv/nfs" adds a line to the file "calls" there.
int FakeMountsHelper(const std::string& dir) {
  const std::map<std::string, dev_t> devices = {{"/", 1}, {"/srv/nfs", 2}, {"/home", 3}};
  return ServeMountProbes(
      STDIN_FILENO,
      [&](const char* path, struct ::stat* st) {
        auto it = devices.find(path);
        if (it == devices.end()) return -1;
        st->st_dev = it->second;
        return 0;
      },
      [&](const char* path, struct ::statfs* fs) {
        if (std::string(path) == "/srv/nfs") {
          std::ofstream(dir + "/calls", std::ios::app) << "statfs\n";
          while (::access((dir + "/hang").c_str(), F_OK) == 0) ::usleep(5000);
        }
        fs->f_blocks = 100;
        fs->f_bsize = fs->f_frsize = 4096;
        return 0;
      });
}

std::vector<std::string> points(const MountTable& t) {
  std::vector<std::string> out;
  for (const mountInfo& mi : t) out.push_back(mi.Parts[1]);
  return out;
}

// The helpers (children named qn-mount-probe, or this program's own name) of this process.
std::vector<pid_t> Helpers() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    std::getline(f, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

class MountProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qn-mountprobe-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> FakeHelper() const {
    return {"/proc/self/exe", kFakeMountsArg, dir_.string()};
  }
  int NfsCalls() const {
    std::ifstream f(dir_ / "calls");
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  fs::path dir_;
};

TEST_F(MountProberTest, HungMountIsLeftOutUntilItsCallReturns) {
  std::ofstream(dir_ / "hang") << "";
  MountProber prober(100ms, FakeHelper());
  const std::string mounts =
      "/dev/vda1 / ext4 rw 0 0\n"
      "/dev/vdb1 /srv/nfs ext4 rw 0 0\n"  // a local type, so that it is not filtered out
      "/dev/vdc1 /home ext4 rw 0 0\n"
      "/dev/vdd1 /gone ext4 rw 0 0\n";

  // The first tick waits out the deadline on the hung mount and reports the others.
  Result<MountTable> first = getMountStatsLinux(mounts, &prober);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(points(*first), (std::vector<std::string>{"/", "/home"}));
  EXPECT_EQ(prober.Hung(), std::vector<std::string>{"/srv/nfs"});

  // Later ticks do not try it again while its call hangs.
  for (int i = 0; i < 3; ++i) {
    Result<MountTable> again = getMountStatsLinux(mounts, &prober);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(points(*again), (std::vector<std::string>{"/", "/home"}));
  }
  EXPECT_EQ(NfsCalls(), 1);

  // Once the call returns, the mount is reported again.
  fs::remove(dir_ / "hang");
  ASSERT_TRUE(testing::Eventually([&] { return prober.Hung().empty(); }, "the hung call's return"));
  Result<MountTable> back = getMountStatsLinux(mounts, &prober);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(points(*back), (std::vector<std::string>{"/", "/srv/nfs", "/home"}));
  EXPECT_EQ(NfsCalls(), 2);
}

// The calls run in a child process that holds none of this process's descriptors (such as the
// single-instance lock) and ends with its prober; a helper that died is replaced.
TEST_F(MountProberTest, RealCallsInAHelperThatHoldsNothingOfOurs) {
  // A descriptor without close-on-exec, as a lock file might be.
  const int held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  {
    MountProber prober;
    std::vector<MountProber::Probe> probes(2);
    probes[0].point = "/";
    probes[1].point = "/no/such/mount/point";
    ASSERT_TRUE(prober.Run(probes).ok());
    EXPECT_TRUE(probes[0].statOk);
    EXPECT_TRUE(probes[0].statfsOk);
    struct ::statfs direct {};
    ASSERT_EQ(::statfs("/", &direct), 0);
    EXPECT_EQ(probes[0].fs.f_blocks, direct.f_blocks);
    EXPECT_FALSE(probes[1].statOk);
    EXPECT_FALSE(probes[1].hung);
    EXPECT_TRUE(prober.Hung().empty());

    const std::vector<pid_t> helpers = Helpers();
    ASSERT_EQ(helpers.size(), 1u);
    std::vector<std::string> fds;
    for (const auto& e :
         fs::directory_iterator(fs::path("/proc") / std::to_string(helpers[0]) / "fd")) {
      fds.push_back(e.path().filename());
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    std::ifstream comm(fs::path("/proc") / std::to_string(helpers[0]) / "comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "qn-mount-probe");

    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    ASSERT_TRUE(testing::Eventually(
        [&] {
          std::ifstream stat(fs::path("/proc") / std::to_string(helpers[0]) / "stat");
          std::string line;
          std::getline(stat, line);
          return line.find(") Z ") != std::string::npos;
        },
        "the killed helper's end"));
    probes[0].statOk = false;
    ASSERT_TRUE(prober.Run(probes).ok());
    EXPECT_TRUE(probes[0].statfsOk);
  }
  EXPECT_TRUE(Helpers().empty());
  ::close(held);

  MountProber broken(100ms, {"/nonexistent/helper"});
  std::vector<MountProber::Probe> one(1);
  one[0].point = "/";
  EXPECT_EQ(broken.Run(one).message(),
            "mount-probe helper: posix_spawn /nonexistent/helper: No such file or directory");
  EXPECT_FALSE(one[0].statOk);
}

}  // namespace
}  // namespace qn::sys::stats

// This program also serves as the fake helper.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], qn::sys::stats::kFakeMountsArg) == 0) {
    return qn::sys::stats::FakeMountsHelper(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
