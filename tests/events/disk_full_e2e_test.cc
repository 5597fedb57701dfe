// Events and host variables of the running agent against the API sink: a real file system on a
// loop device, filled below the warning and then the critical threshold, brings one "Disk Device
// Almost Full" and one "Disk Device Full" event (needs root and loop devices); and the host's
// variables reach the sink about five seconds after the start.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_run.h"
#include "api-sink/sink.h"
#include "child_process.h"
#include "core/telemetry/telemetry.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Proc = qn::testing::ChildProcess;
using qn::events_test::AgentArgs;
using qn::events_test::BinaryDir;
using qn::events_test::EventsOfType;
using qn::events_test::kLoopbackMetadata;
using qn::events_test::ListenerArgs;

// Runs a command to its end; its exit code and standard output.
std::pair<int, std::string> Run(std::vector<std::string> args) {
  Proc p(std::move(args));
  std::optional<int> code = p.Wait(60s);
  return {code.value_or(-1), p.Out()};
}

std::string FirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// A small ext4 file system in an image file, attached to a free loop device and mounted.
class LoopFileSystem {
 public:
  explicit LoopFileSystem(const std::string& dir) : image_(dir + "/fs.img"), mnt_(dir + "/mnt") {
    fs::create_directories(mnt_);
    {
      std::ofstream(image_).close();
      fs::resize_file(image_, 64 << 20);
    }
    // No reserved blocks: the space free for users is the space free.
    if (Run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-m", "0", image_}).first != 0) {
      why_ = "mkfs.ext4 failed";
      return;
    }
    auto [code, out] = Run({"/usr/sbin/losetup", "--find", "--show", image_});
    if (code != 0 || out.empty()) {
      why_ = "losetup found no free loop device";
      return;
    }
    device_ = out.substr(0, out.find('\n'));
    if (::mount(device_.c_str(), mnt_.c_str(), "ext4", 0, nullptr) != 0) {
      why_ = "mounting the loop device failed";
      return;
    }
    mounted_ = true;
  }
  ~LoopFileSystem() {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    if (!device_.empty()) (void)Run({"/usr/sbin/losetup", "-d", device_});
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& device() const { return device_; }

  // Allocates space in a new file until about `percent` of the blocks stay free for users;
  // returns the percentage then free, as the disk usage collector computes it.
  double FillTo(double percent) {
    struct statvfs s {};
    if (::statvfs(mnt_.c_str(), &s) != 0) return -1;
    const double keep = percent / 100 * static_cast<double>(s.f_blocks);
    const double take = static_cast<double>(s.f_bavail) - keep;
    if (take > 0) {
      const std::string path = fmt::format("{}/fill{}", mnt_, files_++);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return -1;
      const int rc =
          ::fallocate(fd, 0, 0, static_cast<off_t>(take) * static_cast<off_t>(s.f_bsize));
      ::fsync(fd);
      ::close(fd);
      if (rc != 0) return -1;
    }
    if (::statvfs(mnt_.c_str(), &s) != 0) return -1;
    return static_cast<double>(s.f_bavail) * 100 / static_cast<double>(s.f_blocks);
  }

 private:
  std::string image_, mnt_, device_, why_;
  bool mounted_ = false;
  int files_ = 0;
};

TEST(HostEventsE2E, FillingAFileSystemRaisesOneWarningThenOneCriticalEvent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach and mount a loop device";
  if (::access("/dev/loop-control", W_OK) != 0)
    GTEST_SKIP() << "no loop devices (/dev/loop-control)";
  const std::string dir = fmt::format("/tmp/qn-diskfull-e2e-{}", ::getpid());
  fs::create_directories(dir + "/log");
  {
    LoopFileSystem lfs(dir);
    if (!lfs.ok()) GTEST_SKIP() << "loop devices unavailable: " << lfs.why();
    const std::string token = "diskfull-token-3141";
    auto sink = qn::apisink::Server::Start({.token = token});
    ASSERT_TRUE(sink.ok()) << sink.error().message();
    Proc listener(ListenerArgs(dir));
    ASSERT_TRUE(listener.WaitForErr("listening", 10s)) << listener.Err();
    Proc agent(AgentArgs(dir, **sink, token, 9403, {"--enable-oom-events=false"}),
               kLoopbackMetadata);
    ASSERT_TRUE(agent.WaitForErr("starting", 10s)) << agent.Err();
    std::this_thread::sleep_for(2s);  // the collectors run
    EXPECT_TRUE(EventsOfType(**sink, "Disk Device Almost Full").empty()) << agent.Err();

    const std::string metric =
        "os.disk." + qn::telemetry::ScrubMetricNameComponent(lfs.device()) + ".percent_free";
    struct Step {
      double fillTo;
      std::string type, level;
    };
    for (const Step& step :
         {Step{8, "Disk Device Almost Full", "warn"}, Step{3, "Disk Device Full", "crit"}}) {
      SCOPED_TRACE(step.type);
      const double free = lfs.FillTo(step.fillTo);
      ASSERT_GT(free, 0);
      const auto filled = std::chrono::steady_clock::now();
      std::vector<nlohmann::json> events;
      for (int i = 0; i < 60 && events.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        events = EventsOfType(**sink, step.type);
      }
      ASSERT_FALSE(events.empty()) << "no event within 6 s\n" << agent.Err();
      // One tick of the disk-usage collector, the detector and the event sender: about a second
      // on an idle machine (the bound above leaves room for a loaded one).
      std::printf("%s reached the sink %.1f s after the fill\n", step.type.c_str(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - filled).count());
      std::this_thread::sleep_for(3s);  // three more samples below the threshold
      events = EventsOfType(**sink, step.type);
      ASSERT_EQ(events.size(), 1u) << agent.Err();
      EXPECT_EQ(events[0]["level"], step.level);
      EXPECT_EQ(events[0]["metric"], metric);
      EXPECT_EQ(events[0]["host"], 9403);
      EXPECT_EQ(events[0]["message"], fmt::format("{:.1f} percent space remaining", free));
      EXPECT_EQ(events[0].value("uuid", "").size(), 32u);
    }
    EXPECT_EQ(EventsOfType(**sink, "Disk Device Almost Full").size(), 1u)
        << "below the critical threshold only the critical state is reported";
    (void)agent.Stop();
  }
  fs::remove_all(dir);
}

TEST(HostEventsE2E, HostVariablesReachTheApiAfterStart) {
  const std::string token = "hostvars-token-2236";
  auto sink = qn::apisink::Server::Start({.token = token});
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  const std::string dir = fmt::format("/tmp/qn-hostvars-e2e-{}", ::getpid());
  fs::create_directories(dir + "/log");
  Proc listener(ListenerArgs(dir));
  ASSERT_TRUE(listener.WaitForErr("listening", 10s)) << listener.Err();
  Proc agent(AgentArgs(dir, **sink, token, 9404, {"--enable-oom-events=false"}), kLoopbackMetadata);
  const auto start = std::chrono::steady_clock::now();
  nlohmann::json vars;
  while (vars.is_null() && std::chrono::steady_clock::now() - start < 15s) {
    std::this_thread::sleep_for(100ms);
    for (const auto& r : (*sink)->Records()) {
      if (r.value("path", "").ends_with("/hosts/9404/variables")) vars = r["body"];
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(vars.is_object()) << agent.Err();
  EXPECT_GE(took, 3s) << "sent on the fifth tick after start";
  EXPECT_LE(took, 10s);
  EXPECT_EQ(vars.value("kernel.hostname", ""), FirstLine("/proc/sys/kernel/hostname"));
  EXPECT_EQ(vars.value("net.dev.lo.addr_0.address", ""), "127.0.0.1");
  EXPECT_TRUE(vars.contains("swap.enabled"));
  if (::getuid() == 0) {
    EXPECT_EQ(vars.value("osUsername", ""), "root");
  }
  EXPECT_TRUE(agent.WaitForErr("sending ", 1s)) << agent.Err();
  (void)agent.Stop();
  fs::remove_all(dir);
}

}  // namespace
