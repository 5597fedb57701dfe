// The running agent against faults of its surroundings: a FUSE mount whose server stops
// answering, and the agent's own process frozen by SIGSTOP. Real binary, real aggregator
// listener, local API sink, private directories; the two cases run side by side.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api-sink/sink.h"
#include "child_process.h"
#include "eventually.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Proc = qn::testing::ChildProcess;
namespace fs = std::filesystem;

constexpr unsigned long kFuseSuperMagic = 0x65735546;

std::string BinaryDir() {
  const char* d = std::getenv("QN_BINARY_DIR");
  return d != nullptr ? d : ".";
}

const std::vector<std::string> kLoopbackMetadata = {
    "AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1", "GCE_METADATA_HOST=127.0.0.1:1"};

class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/qn-faults-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An agent's private directory, API sink and aggregator listener.
struct Setup {
  TempDir dir;
  uint64_t host;
  std::string token = "faults-token-2718";
  std::unique_ptr<qn::apisink::Server> sink;
  std::unique_ptr<Proc> listener;

  explicit Setup(uint64_t host_id) : host(host_id) {
    auto s = qn::apisink::Server::Start({.token = token});
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (s.ok()) sink = std::move(*s);
    listener = std::make_unique<Proc>(std::vector<std::string>{
        BinaryDir() + "/bin/qn-aggregator-listener", "-json", "-unix", dir / "aggr.sock"});
    EXPECT_TRUE(listener->WaitForErr("listening", 10s)) << listener->Err();
  }

  std::unique_ptr<Proc> StartAgent() const {
    return std::make_unique<Proc>(
        std::vector<std::string>{
            BinaryDir() + "/bin/qn-os-metrics", fmt::format("--host-id={}", host),
            "--api-token=" + token, "--api-uri=" + (sink ? sink->BaseURL() : std::string()),
            "--lock-dir=" + dir / "lock", "--log-dir=" + dir / "log", "--log-type=stderr",
            "--fetch-config=false", "--aggr-uri=" + dir / "aggr.sock"},
        kLoopbackMetadata);
  }
  std::string LockFile() const { return dir / fmt::format("lock/qn-os-metrics_{}", host); }
};

struct Obs {
  uint32_t ts;
  std::string name;
  double value;
};

std::vector<Obs> Observations(const std::string& out, const std::string& prefix) {
  std::vector<Obs> obs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(prefix) == std::string::npos) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;  // an incomplete last line
    const std::string name = j["name"];
    if (!name.starts_with(prefix)) continue;
    obs.push_back({j["ts"].get<uint32_t>(), name, j["value"].get<double>()});
  }
  return obs;
}

uint32_t NowSecond() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Whether the lock file can be locked, i.e. no process holds it.
bool LockIsFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A FUSE file system served by qn-hang-fs at a mount point of its own, unmounted at the end.
class HangFs {
 public:
  explicit HangFs(const std::string& mountpoint, const std::string& name) : mnt_(mountpoint) {
    fs::create_directories(mnt_);
    server_ = std::make_unique<Proc>(std::vector<std::string>{BinaryDir() + "/bin/qn-hang-fs", "-f",
                                                              "-s", "-o", "fsname=" + name, mnt_});
  }
  ~HangFs() {
    server_.reset();  // killed: the kernel fails the requests that wait for it
    ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  bool Mounted() {
    return qn::testing::Eventually(
        [&] {
          struct ::statfs st {};
          return ::statfs(mnt_.c_str(), &st) == 0 &&
                 static_cast<unsigned long>(st.f_type) == kFuseSuperMagic;
        },
        "the FUSE mount");
  }
  Proc& server() { return *server_; }

 private:
  std::string mnt_;
  std::unique_ptr<Proc> server_;
};

// A mount whose server stops answering leaves a thread or process of whoever asked in an
// uninterruptible wait. The agent must still end within its shutdown limit on SIGTERM, free its
// lock, and let the next instance start.
void HungMountCase() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !fs::exists(BinaryDir() + "/bin/qn-hang-fs")) {
    std::fprintf(stderr, "hung-mount case skipped: no FUSE here\n");
    return;
  }
  Setup setup(9801);
  // Ended after the file system's server, whose end frees whatever waits on the mount.
  std::unique_ptr<Proc> agent, next;
  const std::string name = fmt::format("qnhang{}", ::getpid());
  HangFs hang(setup.dir / "mnt", name);
  ASSERT_TRUE(hang.Mounted()) << hang.server().Err();

  agent = setup.StartAgent();
  ASSERT_TRUE(agent->WaitForErr("starting, sending to", 15s)) << agent->Err();
  // The mount is reported while it answers.
  const std::string metric = "os.disk." + name + ".bytes_free";
  ASSERT_TRUE(qn::testing::Eventually(
      [&] { return !Observations(setup.listener->Out(), metric).empty(); }, metric, 15s))
      << agent->Err();

  hang.server().Signal(SIGUSR1);
  ASSERT_TRUE(hang.server().WaitForErr("frozen request", 10s)) << "nobody asked the mount";
  EXPECT_TRUE(agent->WaitForErr("does not answer", 5s)) << agent->Err();

  const auto stop = Clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5500ms), 0) << agent->Err();
  EXPECT_LT(Clock::now() - stop, 5500ms);
  EXPECT_TRUE(LockIsFree(setup.LockFile()));

  next = setup.StartAgent();
  EXPECT_TRUE(next->WaitForErr("starting, sending to", 15s)) << next->Err();
  EXPECT_FALSE(next->Wait(0ms).has_value()) << next->Err();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(5500ms), 0) << next->Err();
}

// SIGSTOP for 4 s, then SIGCONT: the seconds the ticker could not deliver are logged and counted
// as missed ticks, and the socket collector goes on at once rather than taking the pause for
// its own running time.
void FrozenAgentCase() {
  Setup setup(9802);
  auto agent = setup.StartAgent();
  ASSERT_TRUE(agent->WaitForErr("starting, sending to", 15s)) << agent->Err();
  const std::string sockets = "os.net.socket.state.";
  ASSERT_TRUE(qn::testing::Eventually(
      [&] { return !Observations(setup.listener->Out(), sockets).empty(); }, sockets, 15s))
      << agent->Err();

  // Where PID 1's mount namespace is out of reach (even for root, as on some hosts), the agent
  // says whose mounts its disk usage shows.
  struct ::stat pid1_ns {};
  if (::stat("/proc/1/ns/mnt", &pid1_ns) != 0 && errno == EACCES) {
    EXPECT_TRUE(agent->WaitForErr(
        "GetDisksUsage: the mount namespace of PID 1 cannot be read (stat /proc/1/ns/mnt: "
        "Permission denied); disk usage shows the agent's own mount namespace mnt:[",
        5s))
        << agent->Err();
  }

  agent->Signal(SIGSTOP);
  std::this_thread::sleep_for(4s);
  agent->Signal(SIGCONT);
  const uint32_t thawed = NowSecond();

  EXPECT_TRUE(agent->WaitFor(
      [](const std::string&, const std::string& err) {
        const size_t at = err.find("ticker: ");
        return at != std::string::npos &&
               err.find(" ticks of 1s were not delivered", at) != std::string::npos;
      },
      5s))
      << agent->Err();
  const std::string missed = "agents.qn_os_metrics.dropped_ticks";
  EXPECT_TRUE(qn::testing::Eventually(
      [&] {
        for (const Obs& o : Observations(setup.listener->Out(), missed)) {
          if (o.name == missed && o.value >= 3) return true;
        }
        return false;
      },
      "the missed seconds counted", 10s))
      << setup.listener->Out().size();
  // Socket states for every second from just after the thaw on: the pause is not taken for the
  // collector's own running time, which would stretch its period for several seconds.
  std::set<uint32_t> seconds;
  EXPECT_TRUE(qn::testing::Eventually(
      [&] {
        for (const Obs& o : Observations(setup.listener->Out(), "agents.qn_os_metrics.")) {
          if (o.ts > thawed + 6) return true;  // the seconds up to thawed + 5 are in
        }
        return false;
      },
      "samples after the pause", 15s));
  for (const Obs& o : Observations(setup.listener->Out(), sockets)) seconds.insert(o.ts);
  for (uint32_t t = thawed + 2; t <= thawed + 5; ++t) {
    EXPECT_TRUE(seconds.contains(t))
        << "no socket states for the second " << t - thawed << " s after the thaw";
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5500ms), 0) << agent->Err();
}

TEST(FaultsE2E, HungMountAndFrozenAgent) {
  std::thread hung([] { HungMountCase(); });
  std::thread frozen([] { FrozenAgentCase(); });
  hung.join();
  frozen.join();
}

}  // namespace
