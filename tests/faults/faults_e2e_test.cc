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
#include <fstream>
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

// The fields of /proc/<pid>/stat after the name: state, parent; and the name.
struct ProcInfo {
  std::string name;
  char state = 0;
  pid_t ppid = 0;
};

std::optional<ProcInfo> ReadProc(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(f, line);
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcInfo p;
  p.name = line.substr(open + 1, close - open - 1);
  if (std::sscanf(line.c_str() + close + 1, " %c %d", &p.state, &p.ppid) != 2) return std::nullopt;
  return p;
}

// The mount-probe helpers (living) whose parent is `parent`.
std::vector<pid_t> ProbeHelpersOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::optional<ProcInfo> p = ReadProc(pid);
    if (p && p->name == "qn-mount-probe" && p->ppid == parent && p->state != 'Z') {
      out.push_back(pid);
    }
  }
  return out;
}

// How many mount-probe helpers started by `agents` show themselves in the calls for `point`: the
// argument after the prober mark ("__qn-mount-prober=<pid>") is the mount point a helper is in.
size_t HelpersIn(const std::string& point, const std::set<pid_t>& agents) {
  const std::string mark = "__qn-mount-prober=";
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::optional<ProcInfo> p = ReadProc(std::stoi(name));
    if (!p || p->name != "qn-mount-probe" || p->state == 'Z') continue;
    std::ifstream f(e.path() / "cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(f, arg, '\0');) args.push_back(arg);
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i].starts_with(mark) && agents.contains(std::stoi(args[i].substr(mark.size()))) &&
          args[i + 1] == point) {
        ++n;
      }
    }
  }
  return n;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// A FUSE file system served by qn-hang-fs at a mount point of its own, unmounted at the end.
// With a delay it answers every request that much later, from as many threads as requests come
// in (other programs of the machine may look at it too), and keeps the attributes of its root
// in the kernel's cache for an hour, so that a stat and a statfs of it cost one delay.
class HangFs {
 public:
  explicit HangFs(const std::string& mountpoint, const std::string& name,
                  std::chrono::milliseconds delay = 0ms)
      : mnt_(mountpoint) {
    fs::create_directories(mnt_);
    std::vector<std::string> args = {BinaryDir() + "/bin/qn-hang-fs"};
    if (delay > 0ms) {
      args.insert(args.end(), {fmt::format("--delay-ms={}", delay.count()), "-f", "-o",
                               "fsname=" + name + ",attr_timeout=3600", mnt_});
    } else {
      args.insert(args.end(), {"-f", "-s", "-o", "fsname=" + name, mnt_});
    }
    server_ = std::make_unique<Proc>(args);
  }
  ~HangFs() {
    server_.reset();  // killed: the kernel fails the requests that wait for it
    ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  bool Mounted() {
    struct ::stat root {};
    return qn::testing::Eventually(
               [&] {
                 struct ::statfs st {};
                 return ::statfs(mnt_.c_str(), &st) == 0 &&
                        static_cast<unsigned long>(st.f_type) == kFuseSuperMagic;
               },
               "the FUSE mount") &&
           ::stat(mnt_.c_str(), &root) == 0;
  }
  const std::string& point() const { return mnt_; }
  Proc& server() { return *server_; }

 private:
  std::string mnt_;
  std::unique_ptr<Proc> server_;
};

// A mount whose server stops answering leaves a thread or process of whoever asked in an
// uninterruptible wait. The agent must still end within its shutdown limit on SIGTERM, free its
// lock, and let the next instance start; that one finds the helpers its predecessor left in the
// hung call and adds none of its own.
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
  std::set<pid_t> agents = {agent->pid()};  // the prober process ids their helpers show
  ASSERT_TRUE(agent->WaitForErr("starting, sending to", 15s)) << agent->Err();
  // The mount is reported while it answers.
  const std::string metric = "os.disk." + name + ".bytes_free";
  ASSERT_TRUE(qn::testing::Eventually(
      [&] { return !Observations(setup.listener->Out(), metric).empty(); }, metric, 15s))
      << agent->Err();

  hang.server().Signal(SIGUSR1);
  ASSERT_TRUE(hang.server().WaitForErr("frozen request", 10s)) << "nobody asked the mount";
  // (The other cases' mounts may not answer either.)
  const std::string leftOut = "GetDisksUsage: the file system at " + hang.point() +
                              " does not answer; left out until it does";
  EXPECT_TRUE(agent->WaitForErr(leftOut, 5s)) << agent->Err();

  const auto stop = Clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5500ms), 0) << agent->Err();
  EXPECT_LT(Clock::now() - stop, 5500ms);
  EXPECT_TRUE(LockIsFree(setup.LockFile()));

  // One helper in the hung call, or two when the host variables asked the mount at the moment
  // it hung. (The other cases' agents see the mount too, and may leave helpers of their own.)
  auto stuck = [&] { return HelpersIn(hang.point(), agents); };
  EXPECT_TRUE(qn::testing::Eventually([&] { return stuck() >= 1 && stuck() <= 2; },
                                      "helpers left in the hung call", 5s))
      << stuck();
  const size_t left = stuck();

  auto variablesSent = [&] {
    size_t n = 0;
    for (const auto& r : setup.sink->Records()) {
      n += r["path"].get<std::string>().ends_with(fmt::format("/hosts/{}/variables", setup.host));
    }
    return n;
  };
  const size_t sentBefore = variablesSent();
  next = setup.StartAgent();
  agents.insert(next->pid());
  EXPECT_TRUE(next->WaitForErr("starting, sending to", 15s)) << next->Err();
  EXPECT_TRUE(next->WaitForErr(leftOut, 10s)) << next->Err();
  EXPECT_TRUE(qn::testing::Eventually([&] { return variablesSent() > sentBefore; },
                                      "the host variables of the next start", 15s));
  EXPECT_FALSE(next->Wait(0ms).has_value()) << next->Err();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(5500ms), 0) << next->Err();
  EXPECT_TRUE(qn::testing::Eventually([&] { return stuck() == left; },
                                      "no more helpers in the hung call", 5s))
      << stuck() << " against " << left;
}

// Healthy but slow FUSE mounts: each mount point has the probe deadline (0.3 s) to itself, so two
// that answer in 0.2 s are both reported; one that answers in 0.4 s is told once, left out and
// asked again only after a back-off, so that helper processes are not started every second.
// Mounts without a block device give no warning in the host variables.
void SlowMountsCase() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !fs::exists(BinaryDir() + "/bin/qn-hang-fs")) {
    std::fprintf(stderr, "slow-mount case skipped: no FUSE here\n");
    return;
  }
  Setup setup(9803);
  std::unique_ptr<Proc> agent;
  const std::string tag = fmt::format("{}", ::getpid());
  HangFs a(setup.dir / "a", "qnslowa" + tag, 200ms);
  HangFs b(setup.dir / "b", "qnslowb" + tag, 200ms);
  HangFs slow(setup.dir / "slow", "qnslowc" + tag, 400ms);
  ASSERT_TRUE(a.Mounted()) << a.server().Err();
  ASSERT_TRUE(b.Mounted()) << b.server().Err();
  ASSERT_TRUE(slow.Mounted()) << slow.server().Err();

  agent = setup.StartAgent();
  ASSERT_TRUE(agent->WaitForErr("starting, sending to", 15s)) << agent->Err();
  for (const std::string& name : {"qnslowa" + tag, "qnslowb" + tag}) {
    const std::string metric = "os.disk." + name + ".bytes_free";
    EXPECT_TRUE(qn::testing::Eventually(
        [&] { return !Observations(setup.listener->Out(), metric).empty(); }, metric, 15s))
        << agent->Err();
  }
  const std::string warning = "GetDisksUsage: the file system at " + slow.point() +
                              " does not answer; left out until it does";
  EXPECT_TRUE(agent->WaitForErr(warning, 10s)) << agent->Err();

  // 12 s, which hold the slow mount's first retry (10 s after its miss): the helpers of the
  // agent, living at once and in all. A few, not one a second: one serving, one for the retry,
  // one for the host variables, and one or two more for the other cases' mounts (one of them
  // hangs) or for a miss of the 0.2 s mounts on a loaded machine.
  std::set<pid_t> seen;
  size_t most = 0;
  for (const auto end = Clock::now() + 12s; Clock::now() < end;) {
    const std::vector<pid_t> now = ProbeHelpersOf(agent->pid());
    seen.insert(now.begin(), now.end());
    most = std::max(most, now.size());
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "slow-mount case: %zu helper processes in 12 s, at most %zu at once\n",
               seen.size(), most);
  EXPECT_LE(seen.size(), 6u);
  EXPECT_LE(most, 4u);
  EXPECT_EQ(Count(agent->Err(), warning), 1u) << agent->Err();
  EXPECT_TRUE(Observations(setup.listener->Out(), "os.disk.qnslowc" + tag + ".").empty());
  EXPECT_FALSE(Proc::Has(agent->Err(), "GetMountVars()")) << agent->Err();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5500ms), 0) << agent->Err();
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

TEST(FaultsE2E, HungAndSlowMountsAndFrozenAgent) {
  std::thread hung([] { HungMountCase(); });
  std::thread slow([] { SlowMountsCase(); });
  std::thread frozen([] { FrozenAgentCase(); });
  hung.join();
  slow.join();
  frozen.join();
}

}  // namespace
