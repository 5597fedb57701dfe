// A disk that stops answering, as the running agent sees it (needs root, FUSE and loop devices):
// a loop device over a file served by qn-slow-disk-fs, read at a steady pace with direct I/O,
// then hung for a few seconds. The agent's "Disk Device Stall" event must reach the API sink
// soon after the disk answers again, and the stall's fault file must be written. The agent is
// started on the steady disk and the disk hangs once its models are ready, about half a minute
// later: the whole test takes about a minute.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_run.h"
#include "api-sink/sink.h"
#include "child_process.h"
#include "eventually.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Proc = qn::testing::ChildProcess;
using qn::events_test::AgentArgs;
using qn::events_test::BinaryDir;
using qn::events_test::EventsOfType;
using qn::events_test::kLoopbackMetadata;
using qn::events_test::ListenerArgs;

// The disk: each request takes 150 ms; read 100 times a second, about 15 are in flight, above
// the 12 below which the stall models never report.
constexpr int kDelayUs = 150'000;
constexpr int kReadsPerSecond = 100;
// Readers: each waits on one read, so while the disk hangs up to this many pile up in flight.
constexpr int kReaders = 64;

std::pair<int, std::string> Run(std::vector<std::string> args) {
  Proc p(std::move(args));
  std::optional<int> code = p.Wait(30s);
  return {code.value_or(-1), p.Out()};
}

std::string FirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// qn-slow-disk-fs mounted at `dir`/mnt, a loop device over its file with direct I/O, and readers
// that read the device at a steady pace (a request every 1/kReadsPerSecond s, whether the
// earlier ones came back or not). Everything is undone by the destructor, the disk resumed
// first, whatever state the test left it in.
class SlowLoopDisk {
 public:
  explicit SlowLoopDisk(const std::string& dir) : mnt_(dir + "/mnt"), control_(dir + "/control") {
    fs::create_directories(mnt_);
    server_ = std::make_unique<Proc>(
        std::vector<std::string>{BinaryDir() + "/bin/qn-slow-disk-fs", "--size-mib=64",
                                 fmt::format("--delay-us={}", kDelayUs), "--control=" + control_,
                                 "-o", fmt::format("fsname=qnslow{}", ::getpid()), mnt_});
    if (!qn::testing::WaitUntil([&] { return fs::exists(mnt_ + "/disk.img"); }, 10s)) {
      why_ = "the FUSE file system did not come up: " + server_->Err();
      return;
    }
    mounted_ = true;
    auto [code, out] =
        Run({"/usr/sbin/losetup", "--find", "--show", "--direct-io=on", mnt_ + "/disk.img"});
    if (code != 0 || out.empty()) {
      why_ = "losetup found no free loop device";
      return;
    }
    device_ = out.substr(0, out.find('\n'));
    name_ = fs::path(device_).filename();
    if (FirstLine("/sys/block/" + name_ + "/loop/dio") != "1") {
      why_ = "no direct I/O on a loop device over FUSE";
      return;
    }
    pacer_ = std::thread([this] { Pace(); });
    for (int i = 0; i < kReaders; ++i) readers_.emplace_back([this, i] { Read(i); });
    ok_ = true;
  }

  ~SlowLoopDisk() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (mounted_) (void)Command("resume", "resumed");
    if (pacer_.joinable()) pacer_.join();
    for (std::thread& t : readers_) t.join();
    if (!device_.empty()) (void)Run({"/usr/sbin/losetup", "-d", device_});
    server_.reset();  // killed; the kernel fails whatever still waits on it
    ::umount2(mnt_.c_str(), MNT_DETACH);
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // The device name as in /proc/diskstats ("loop3").
  const std::string& name() const { return name_; }
  int errors() const { return errors_; }

  // Sends a command to the server and waits for its acknowledgement.
  bool Command(const std::string& line, const std::string& ack) {
    const size_t seen = server_->Err().size();
    const int fd = ::open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    const bool sent = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return sent && server_->WaitFor([&](const std::string&, const std::string& err) {
      return err.find(ack + "\n", seen) != std::string::npos;
    });
  }

 private:
  void Pace() {
    auto next = Clock::now();
    std::unique_lock lock(mu_);
    while (!stop_) {
      next += std::chrono::microseconds(1'000'000 / kReadsPerSecond);
      cv_.wait_until(lock, next, [&] { return stop_; });
      // Requests not yet taken by a free reader wait, up to a few seconds' worth.
      if (pending_ < 4 * kReadsPerSecond) ++pending_;
      cv_.notify_one();
    }
  }

  void Read(int seed) {
    const int fd = ::open(device_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    void* buf = nullptr;
    if (fd < 0 || ::posix_memalign(&buf, 4096, 4096) != 0) {
      ++errors_;
      if (fd >= 0) ::close(fd);
      return;
    }
    unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || pending_ > 0; });
        if (stop_) break;
        --pending_;
      }
      state = state * 1103515245u + 12345u;
      const off_t block = static_cast<off_t>((state >> 8) % (64 * 256));
      if (::pread(fd, buf, 4096, block * 4096) != 4096) ++errors_;
    }
    std::free(buf);
    ::close(fd);
  }

  std::string mnt_, control_, device_, name_, why_;
  bool mounted_ = false, ok_ = false;
  std::unique_ptr<Proc> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  int pending_ = 0;    // guarded by mu_: requests paced out and not yet taken
  std::atomic<int> errors_{0};
  std::thread pacer_;
  std::vector<std::thread> readers_;
};

// A directory removed with everything in it at the end, whatever the test's outcome.
struct TempDir {
  explicit TempDir(std::string p) : path(std::move(p)) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

uint32_t NowSecond() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The values of `name` the listener printed, in order.
std::vector<double> Values(const std::string& out, const std::string& name) {
  std::vector<double> values;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(name) == std::string::npos) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("name", "") != name) continue;
    values.push_back(j["value"].get<double>());
  }
  return values;
}

TEST(DiskStallE2E, HungDiskIsReportedOnceItAnswersAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE and loop devices";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  if (::access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "no loop devices";
  if (!fs::exists(BinaryDir() + "/bin/qn-slow-disk-fs")) GTEST_SKIP() << "built without libfuse3";
  const TempDir tmp(fmt::format("/tmp/qn-diskstall-e2e-{}", ::getpid()));
  const std::string& dir = tmp.path;
  fs::create_directories(dir + "/log");
  {
    SlowLoopDisk disk(dir);
    if (!disk.ok()) GTEST_SKIP() << "no slow loop disk here: " << disk.why();
    const std::string token = "diskstall-token-5772";
    auto sink = qn::apisink::Server::Start({.token = token});
    ASSERT_TRUE(sink.ok()) << sink.error().message();
    Proc listener(ListenerArgs(dir));
    ASSERT_TRUE(listener.WaitForErr("listening", 10s)) << listener.Err();
    Proc agent(AgentArgs(dir, **sink, token, 9405, {"--enable-oom-events=false"}),
               kLoopbackMetadata);
    ASSERT_TRUE(agent.WaitForErr("starting", 10s)) << agent.Err();

    // The models take 30 values to warm up after the device's first (priming) sample.
    const std::string inProgress = "os.disk." + disk.name() + ".avg_ios_in_progress";
    ASSERT_TRUE(qn::testing::Eventually(
        [&] { return Values(listener.Out(), inProgress).size() >= 36; }, inProgress, 60s))
        << agent.Err();
    const std::vector<double> steady = Values(listener.Out(), inProgress);
    double mean = 0;
    for (double v : steady) mean += v / static_cast<double>(steady.size());
    ASSERT_GE(mean, 12) << "too few I/Os in flight for the stall models";
    EXPECT_TRUE(EventsOfType(**sink, "Disk Device Stall").empty()) << "a stall on a steady disk";

    ASSERT_TRUE(disk.Command("hang", "hung"));
    const uint32_t hung = NowSecond();
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(disk.Command("resume", "resumed"));
    const auto resumed = Clock::now();

    std::vector<nlohmann::json> events;
    while (events.empty() && Clock::now() - resumed < 10s) {
      std::this_thread::sleep_for(100ms);
      events = EventsOfType(**sink, "Disk Device Stall");
    }
    ASSERT_EQ(events.size(), 1u) << agent.Err();
    const nlohmann::json& e = events[0];
    std::printf(
        "stall from %d s after the disk hung, for %d s, in the sink %.1f s after it "
        "answered again: %s\n",
        static_cast<int>(e.value("start", 0u) - hung), e.value("duration", 0),
        std::chrono::duration<double>(Clock::now() - resumed).count(), e.dump().c_str());
    // Found in the first seconds of the hang (a second of slack for the tick's edge).
    EXPECT_GE(e.value("start", 0u), hung - 1);
    EXPECT_LE(e.value("start", 0u), hung + 3);
    EXPECT_EQ(e["level"], "warn");
    EXPECT_EQ(e["host"], 9405);
    EXPECT_EQ(e["metric"], "os.disk." + disk.name() + ".tput");
    EXPECT_GE(e.value("duration", 0), 1);
    EXPECT_EQ(e["message"],
              fmt::format("Disk Stall - Device {}, Duration {:f}, Severity {:f}", disk.name(),
                          e["duration"].get<double>(), e["score"].get<double>()));
    EXPECT_EQ(nlohmann::json::parse(e.value("meta", "{}")),
              (nlohmann::json{{"device", disk.name()}, {"metrics", {inProgress}}}));
    // The tracker wrote the stall's fault file in its first second, under the same id.
    const std::string faultFile =
        fmt::format("{}/log/qn-os-metrics-{}.fault", dir, e.value("uuid", ""));
    ASSERT_TRUE(fs::exists(faultFile)) << agent.Err();
    const auto recorded = nlohmann::json::parse(FirstLine(faultFile), nullptr, false);
    EXPECT_EQ(recorded.value("type", ""), "Disk Device Stall") << FirstLine(faultFile);
    EXPECT_EQ(recorded.value("uuid", ""), e.value("uuid", ""));
    EXPECT_EQ(disk.errors(), 0);
    (void)agent.Stop();
  }
}

}  // namespace
