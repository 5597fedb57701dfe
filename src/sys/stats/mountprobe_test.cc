#include "sys/stats/mountprobe.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "eventually.h"
#include "sys/stats/diskusage.h"

namespace qn::sys::stats {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Got = ProbeHelper::Got;

// A host on a fake clock. Its helpers take, for each mount point, the time `cost` gives (none
// when absent; kForever: a call that does not return until the test changes its cost), one
// mount point after the other, and move the clock on while the prober waits.
class FakeHost : public ProbeHost {
 public:
  static constexpr ProbeClock::duration kForever = ProbeClock::duration::max();

  ProbeClock::time_point Now() override { return now; }
  Result<std::unique_ptr<ProbeHelper>> Start() override;
  std::string Name() const override { return "fake-helper"; }

  ProbeClock::duration Cost(const std::string& point) const {
    auto it = cost.find(point);
    return it == cost.end() ? ProbeClock::duration::zero() : it->second;
  }
  // How often the calls for `point` were made.
  int Calls(const std::string& point) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), point));
  }

  ProbeClock::time_point now{std::chrono::hours(1)};
  std::map<std::string, ProbeClock::duration> cost;
  std::vector<std::string> calls;  // in the order the helpers made them
  int started = 0;
  bool failStarts = false;
  ProbeClock::duration startTime{};  // from its start until a helper serves
};

class FakeHelper : public ProbeHelper {
 public:
  explicit FakeHelper(FakeHost& host) : host_(host), serves_(host.now + host.startTime) {}

  Got WaitReady(ProbeClock::time_point until) override {
    if (serves_ > until) {
      host_.now = std::max(host_.now, until);
      return Got::kLate;
    }
    host_.now = std::max(host_.now, serves_);
    return Got::kAnswer;
  }

  bool Ask(std::span<const std::string_view> points, ProbeClock::time_point) override {
    if (queue_.empty()) busyFrom_ = host_.now;
    for (std::string_view p : points) queue_.emplace_back(p);
    return !released_;
  }

  Got Next(ProbeAnswer& out, ProbeClock::time_point until) override {
    if (released_ || queue_.empty()) return Got::kGone;
    host_.calls.push_back(queue_.front());
    const std::optional<ProbeClock::time_point> returns = frontReturns();
    if (!returns || *returns > until) {
      host_.now = std::max(host_.now, until);
      return Got::kLate;
    }
    host_.now = std::max(host_.now, *returns);
    busyFrom_ = *returns;
    out.statOk = out.statfsOk = true;
    out.st.st_ino = std::hash<std::string>()(queue_.front());
    out.fs.f_blocks = 1000;
    queue_.pop_front();
    return Got::kAnswer;
  }

  void Release() override { released_ = true; }

  // A helper let go ends once its call in progress returned and found nobody to answer.
  bool Ended() override {
    if (!released_) return false;
    if (queue_.empty()) return true;
    const std::optional<ProbeClock::time_point> returns = frontReturns();
    return returns && host_.now >= *returns;
  }

 private:
  std::optional<ProbeClock::time_point> frontReturns() const {
    const ProbeClock::duration c = host_.Cost(queue_.front());
    if (c == FakeHost::kForever) return std::nullopt;
    return busyFrom_ + c;
  }

  FakeHost& host_;
  ProbeClock::time_point serves_;
  std::deque<std::string> queue_;
  ProbeClock::time_point busyFrom_{};
  bool released_ = false;
};

Result<std::unique_ptr<ProbeHelper>> FakeHost::Start() {
  ++started;
  if (failStarts) return Error("mount-probe helper: cannot start");
  return std::unique_ptr<ProbeHelper>(std::make_unique<FakeHelper>(*this));
}

std::vector<MountProber::Probe> Probes(const std::vector<std::string>& points) {
  std::vector<MountProber::Probe> out(points.size());
  for (size_t i = 0; i < points.size(); ++i) out[i].point = points[i];
  return out;
}

std::vector<std::string> Answered(const std::vector<MountProber::Probe>& probes) {
  std::vector<std::string> out;
  for (const MountProber::Probe& p : probes) {
    if (p.statOk && p.statfsOk) out.push_back(p.point);
  }
  return out;
}

// Each mount point has the deadline to itself, from the answer before it: two healthy mounts of
// 0.2 s each both answer under a 0.3 s deadline, and only the one of 0.4 s is left out.
TEST(MountProberDeadlineTest, EachMountPointHasItsOwnDeadline) {
  auto host = std::make_shared<FakeHost>();
  host->cost = {{"/fuse/a", 200ms}, {"/fuse/b", 200ms}, {"/fuse/slow", 400ms}};
  MountProber prober(300ms, host);
  auto probes = Probes({"/", "/fuse/a", "/fuse/b", "/fuse/slow", "/home"});
  const ProbeClock::time_point start = host->now;
  ASSERT_TRUE(prober.Run(probes).ok());
  EXPECT_EQ(Answered(probes), (std::vector<std::string>{"/", "/fuse/a", "/fuse/b", "/home"}));
  EXPECT_TRUE(probes[3].hung);
  EXPECT_EQ(prober.Hung(), std::vector<std::string>{"/fuse/slow"});
  // 0.2 + 0.2 s of answers, then the slow mount's whole deadline.
  EXPECT_EQ(host->now - start, 700ms);
  // The mount after the slow one was asked of a second helper.
  EXPECT_EQ(host->started, 2);
  EXPECT_EQ(host->Calls("/home"), 1);
}

// A mount that answers, but too slowly, is asked again 10 s after its miss, then after 20, 40,
// 80, 160 and then every 300 s, each try costing one helper; an answer in time ends the back-off.
TEST(MountProberBackoffTest, SlowMountIsAskedAgainAfterADoublingBackoff) {
  auto host = std::make_shared<FakeHost>();
  host->cost = {{"/slow", 400ms}};
  MountProber prober(300ms, host);
  const ProbeClock::time_point t0 = host->now;
  size_t maxRunning = 0;
  // Runs once a second, for at most `limit`, until "/slow" is asked; when it was.
  auto nextTry = [&](ProbeClock::duration limit) -> std::optional<ProbeClock::duration> {
    const ProbeClock::time_point end = host->now + limit;
    while (host->now < end) {
      const int before = host->Calls("/slow");
      const ProbeClock::duration at = host->now - t0;
      auto probes = Probes({"/", "/slow"});
      EXPECT_TRUE(prober.Run(probes).ok());
      EXPECT_TRUE(probes[0].statOk);
      maxRunning = std::max(maxRunning, host->Running());
      host->now = t0 + std::chrono::floor<std::chrono::seconds>(host->now - t0) + 1s;
      if (host->Calls("/slow") > before) return at;
    }
    return std::nullopt;
  };

  std::vector<ProbeClock::duration> tries = {nextTry(1s).value_or(-1s)};
  const std::vector<std::chrono::seconds> backoffs = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
  for (size_t i = 0; i < backoffs.size(); ++i) {
    std::optional<ProbeClock::duration> at = nextTry(backoffs[i] + 2s);
    ASSERT_TRUE(at) << "try " << i + 1;
    tries.push_back(*at);
    EXPECT_GE(tries[i + 1] - tries[i], backoffs[i]) << "try " << i + 1;
    EXPECT_LE(tries[i + 1] - tries[i], backoffs[i] + 1s) << "try " << i + 1;
    EXPECT_EQ(prober.Hung(), std::vector<std::string>{"/slow"});
  }
  EXPECT_EQ(MountProber::Backoff(40), 300s);
  // One helper per try, and no more than one let go at a time: the one let go ends when its
  // call returns, 0.1 s later.
  EXPECT_EQ(host->started, static_cast<int>(tries.size()));
  EXPECT_EQ(host->Calls("/slow"), static_cast<int>(tries.size()));
  EXPECT_LE(maxRunning, 1u);

  // Fast again: answered at its next try; a later miss starts over at 10 s.
  host->cost["/slow"] = 100ms;
  ASSERT_TRUE(nextTry(302s));
  EXPECT_TRUE(prober.Hung().empty());
  host->cost["/slow"] = 400ms;
  const std::optional<ProbeClock::duration> miss = nextTry(2s);
  const std::optional<ProbeClock::duration> retry = nextTry(12s);
  ASSERT_TRUE(miss && retry);
  EXPECT_GE(*retry - *miss, 10s);
  EXPECT_LE(*retry - *miss, 11s);
}

// A mount whose call does not return is never asked again while a helper is in its calls, by
// this prober or another of the same host, whatever its back-off; once the call returns it is
// asked at the next Run.
TEST(MountProberBackoffTest, HungMountIsNotAskedWhileAHelperIsInItsCalls) {
  auto host = std::make_shared<FakeHost>();
  host->cost = {{"/nfs", FakeHost::kForever}};
  MountProber prober(300ms, host);
  for (int s = 0; s < 60; ++s) {
    auto probes = Probes({"/", "/nfs"});
    ASSERT_TRUE(prober.Run(probes).ok());
    EXPECT_EQ(Answered(probes), std::vector<std::string>{"/"});
    EXPECT_EQ(prober.Hung(), std::vector<std::string>{"/nfs"});
    host->now += 1s;
  }
  EXPECT_EQ(host->Calls("/nfs"), 1);
  EXPECT_EQ(host->started, 2);
  EXPECT_EQ(host->Running(), 1u);
  EXPECT_EQ(host->StuckPoints(), std::vector<std::string>{"/nfs"});

  // Another prober of the same host (the host variables' one) leaves it alone too.
  {
    MountProber other(2s, host);
    auto probes = Probes({"/", "/nfs"});
    ASSERT_TRUE(other.Run(probes).ok());
    EXPECT_EQ(Answered(probes), std::vector<std::string>{"/"});
    EXPECT_EQ(other.Hung(), std::vector<std::string>{"/nfs"});
  }
  EXPECT_EQ(host->Calls("/nfs"), 1);

  host->cost["/nfs"] = 0s;  // the call returns
  EXPECT_EQ(host->Running(), 0u);
  auto probes = Probes({"/", "/nfs"});
  ASSERT_TRUE(prober.Run(probes).ok());
  EXPECT_EQ(Answered(probes), (std::vector<std::string>{"/", "/nfs"}));
  EXPECT_TRUE(prober.Hung().empty());
}

// A helper slow to start is waited for (the start limit, then the deadline of each Run), not
// killed and replaced; one that cannot be started is tried again on the back-off, not at every
// Run.
TEST(MountProberBackoffTest, HelperStartsAreWaitedForAndFailuresBackedOff) {
  auto host = std::make_shared<FakeHost>();
  host->startTime = 7s;
  MountProber slow(300ms, host);
  const ProbeClock::time_point t0 = host->now;
  EXPECT_EQ(slow.Prepare().message(), "mount-probe helper: fake-helper did not start serving");
  EXPECT_EQ(host->now - t0, MountProber::kStartLimit);
  for (int s = 5; s < 7; ++s) {
    host->now = t0 + std::chrono::seconds(s);
    auto probes = Probes({"/"});
    EXPECT_EQ(slow.Run(probes).message(), "mount-probe helper: fake-helper did not start serving");
    EXPECT_EQ(host->now - t0, std::chrono::seconds(s) + 300ms);
  }
  host->now = t0 + 7s;
  auto probes = Probes({"/"});
  ASSERT_TRUE(slow.Run(probes).ok());
  EXPECT_TRUE(probes[0].statOk);
  EXPECT_EQ(host->started, 1);

  host = std::make_shared<FakeHost>();
  host->failStarts = true;
  MountProber prober(300ms, host);
  EXPECT_EQ(prober.Prepare().message(), "mount-probe helper: cannot start");
  for (int s = 0; s < 40; ++s) {
    probes = Probes({"/"});
    EXPECT_EQ(prober.Run(probes).message(), "mount-probe helper: cannot start");
    EXPECT_FALSE(probes[0].statOk);
    host->now += 1s;
  }
  EXPECT_EQ(host->started, 3);  // at 0, 10 and 30 s
  host->failStarts = false;
  host->now += 30s;
  probes = Probes({"/"});
  ASSERT_TRUE(prober.Run(probes).ok());
  EXPECT_TRUE(probes[0].statOk);
}

constexpr const char* kFakeMountsArg = "--fake-mounts";

// The helper of a pretend host (this test program started with kFakeMountsArg and a directory):
// every mount point answers at once except "/srv/nfs", whose statfs blocks, like a network mount
// whose server is gone, for as long as the file "hang" exists in the directory. Each statfs of
// "/srv/nfs" adds a line to the file "calls" there.
int FakeMountsHelper(const std::string& dir, std::span<char> shown) {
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
      },
      shown);
}

std::vector<std::string> points(const MountTable& t) {
  std::vector<std::string> out;
  for (const mountInfo& mi : t) out.push_back(mi.Parts[1]);
  return out;
}

// The parent and state of a process ('\0' when it is gone).
std::pair<pid_t, char> ParentAndState(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  int ppid = 0;
  char state = 0;
  if (close == std::string::npos ||
      std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) {
    return {0, '\0'};
  }
  return {ppid, state};
}

// The helpers (living children) of this process.
std::vector<pid_t> Helpers() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto [ppid, state] = ParentAndState(std::stoi(name));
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
  std::shared_ptr<SpawnHost> FakeHelperHost() const {
    return std::make_shared<SpawnHost>(
        std::vector<std::string>{"/proc/self/exe", kFakeMountsArg, dir_.string()});
  }
  int NfsCalls() const {
    std::ifstream f(dir_ / "calls");
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  fs::path dir_;
};

// Real helper processes: a hung mount costs its deadline once and one helper, which is left in
// its call and not joined by others; the mount table goes on without it.
TEST_F(MountProberTest, HungMountIsLeftOutWhileItsCallHangs) {
  std::ofstream(dir_ / "hang") << "";
  auto host = FakeHelperHost();
  MountProber prober(100ms, host);
  const std::string mounts =
      "/dev/vda1 / ext4 rw 0 0\n"
      "/dev/vdb1 /srv/nfs ext4 rw 0 0\n"  // a local type, so that it is not filtered out
      "/dev/vdc1 /home ext4 rw 0 0\n"
      "/dev/vdd1 /gone ext4 rw 0 0\n";

  // The first run waits out the deadline on the hung mount; the mounts after it go on in a new
  // helper as soon as it serves (a later run on a loaded machine).
  Result<MountTable> first = getMountStatsLinux(mounts, &prober);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(points(*first).front(), "/");
  EXPECT_EQ(prober.Hung(), std::vector<std::string>{"/srv/nfs"});
  ASSERT_TRUE(testing::Eventually(
      [&] {
        Result<MountTable> t = getMountStatsLinux(mounts, &prober);
        return t.ok() && points(*t) == std::vector<std::string>{"/", "/home"};
      },
      "the mounts after the hung one"));
  for (int i = 0; i < 3; ++i) {
    Result<MountTable> t = getMountStatsLinux(mounts, &prober);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(points(*t), (std::vector<std::string>{"/", "/home"}));
    EXPECT_EQ(prober.Hung(), std::vector<std::string>{"/srv/nfs"});
  }
  EXPECT_EQ(NfsCalls(), 1);
  EXPECT_EQ(host->StuckPoints(), std::vector<std::string>{"/srv/nfs"});
  EXPECT_EQ(Helpers().size(), 2u);  // the one in the call and the one serving

  // The helper let go ends once its call returns.
  fs::remove(dir_ / "hang");
  ASSERT_TRUE(testing::Eventually([&] { return host->Running() == 0; }, "the hung call's return"));
  EXPECT_TRUE(host->StuckPoints().empty());
}

// The calls run in a child process that holds none of this process's descriptors (such as the
// single-instance lock), shows which prober it belongs to, and ends with its prober; a helper
// that died is replaced.
TEST_F(MountProberTest, RealCallsInAHelperThatHoldsNothingOfOurs) {
  // A descriptor without close-on-exec, as a lock file might be.
  const int held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  {
    MountProber prober;
    std::vector<MountProber::Probe> probes = Probes({"/", "/no/such/mount/point"});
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
    const fs::path proc = fs::path("/proc") / std::to_string(helpers[0]);
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(e.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    std::ifstream comm(proc / "comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "qn-mount-probe");
    std::ifstream cmdline(proc / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(args.find(fmt::format("{}{}", kProberMark, ::getpid()) + '\0' + '\0'),
              std::string::npos)
        << "an idle helper shows no mount point";

    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    ASSERT_TRUE(testing::Eventually([&] { return ParentAndState(helpers[0]).second == 'Z'; },
                                    "the killed helper's end"));
    probes[0].statOk = false;
    ASSERT_TRUE(prober.Run(probes).ok());
    EXPECT_TRUE(probes[0].statfsOk);
  }
  EXPECT_TRUE(Helpers().empty());
  ::close(held);

  MountProber broken(100ms,
                     std::make_shared<SpawnHost>(std::vector<std::string>{"/nonexistent/helper"}));
  std::vector<MountProber::Probe> one = Probes({"/"});
  EXPECT_EQ(broken.Run(one).message(),
            "mount-probe helper: posix_spawn /nonexistent/helper: No such file or directory");
  EXPECT_FALSE(one[0].statOk);
}

// Which processes of a /proc tree are helpers that an earlier prober's process left in a call.
TEST(StaleHelpersTest, OnlyOrphanedHelpersOfThisUserInACall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a fixture process another owner";
  std::string root = "/tmp/qn-stale-XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  struct Proc {
    int pid;
    std::string name;
    char state;
    int ppid;
    std::string args;  // NUL-separated
    uid_t uid;
  };
  using namespace std::string_literals;
  const std::string pad(64, '.');
  const std::string mark = "__qn-mount-prober=50\0"s;
  const std::string helper = "/usr/bin/qn-os-metrics\0__mount-probe-helper\0"s;
  const std::vector<Proc> procs = {
      {101, "qn-mount-probe", 'D', 1, helper + mark + "/mnt/hung\0"s + pad + '\0', 0},
      {102, "qn-mount-probe", 'D', 50, helper + mark + "/mnt/hung\0"s + pad + '\0',
       0},                                                                    // prober lives
      {103, "qn-mount-probe", 'S', 1, helper + mark + '\0' + pad + '\0', 0},  // idle
      {104, "qn-mount-probe", 'D', 1, helper + mark + "/mnt/hung\0"s + pad + '\0', 65534},
      {105, "bash", 'S', 1, "bash\0"s + mark + "/mnt/hung\0"s, 0},
      {106, "qn-mount-probe", 'Z', 1, "", 0},
      {107, "qn-mount-probe", 'D', 1, helper + pad + '\0', 0},  // no mark
      {108, "qn-mount-probe", 'D', 1, helper + "__qn-mount-prober=x\0/mnt/hung\0"s, 0},
  };
  for (const Proc& p : procs) {
    const std::string dir = fmt::format("{}/{}", root, p.pid);
    fs::create_directories(dir);
    std::ofstream(dir + "/stat") << fmt::format(
        "{} ({}) {} {} 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 {} 0 0\n", p.pid, p.name, p.state,
        p.ppid, 7000 + p.pid);
    std::ofstream(dir + "/cmdline") << p.args;
    ASSERT_EQ(::chown(dir.c_str(), p.uid, 0), 0);
  }
  EXPECT_EQ(FindStaleHelpers(root, 0), (std::vector<StaleHelper>{{101, 7101, "/mnt/hung"}}));
  EXPECT_EQ(FindStaleHelpers(root, 65534), (std::vector<StaleHelper>{{104, 7104, "/mnt/hung"}}));
  fs::remove_all(root);
}

// A helper that an ended process left in a hung call is found by the next one and waited out:
// the mount is not asked again, and no helper joins it there, until the call returns.
TEST_F(MountProberTest, HelperLeftByAnEndedProcessIsTakenOver) {
  // Orphans come to this process rather than to init, so that the test can reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::ofstream(dir_ / "hang") << "";
  const pid_t earlier = ::fork();
  ASSERT_GE(earlier, 0);
  if (earlier == 0) {
    MountProber prober(100ms, FakeHelperHost());
    std::vector<MountProber::Probe> probes = Probes({"/", "/srv/nfs"});
    const bool hung =
        prober.Run(probes).ok() && prober.Hung() == std::vector<std::string>{"/srv/nfs"};
    ::_exit(hung ? 0 : 1);  // no clean-up: as if killed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(earlier, &status, 0), earlier);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(NfsCalls(), 1);

  std::vector<StaleHelper> stale;
  for (StaleHelper& h : FindStaleHelpers("/proc", ::geteuid())) {
    if (ParentAndState(h.pid).first == ::getpid()) stale.push_back(h);
  }
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].point, "/srv/nfs");

  auto host = FakeHelperHost();
  host->TakeOverStale("/proc");
  MountProber prober(100ms, host);
  for (int i = 0; i < 3; ++i) {
    std::vector<MountProber::Probe> probes = Probes({"/", "/srv/nfs"});
    ASSERT_TRUE(prober.Run(probes).ok());
    EXPECT_EQ(Answered(probes), std::vector<std::string>{"/"});
    EXPECT_EQ(prober.Hung(), std::vector<std::string>{"/srv/nfs"});
  }
  EXPECT_EQ(NfsCalls(), 1);

  fs::remove(dir_ / "hang");
  ASSERT_TRUE(testing::Eventually([&] { return host->StuckPoints().empty(); },
                                  "the end of the earlier helper"));
  ASSERT_EQ(::waitpid(stale[0].pid, &status, 0), stale[0].pid);
  std::vector<MountProber::Probe> probes = Probes({"/", "/srv/nfs"});
  ASSERT_TRUE(prober.Run(probes).ok());
  EXPECT_EQ(Answered(probes), (std::vector<std::string>{"/", "/srv/nfs"}));
  EXPECT_EQ(NfsCalls(), 2);
}

}  // namespace
}  // namespace qn::sys::stats

// This program also serves as the fake helper.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], qn::sys::stats::kFakeMountsArg) == 0) {
    ::prctl(PR_SET_NAME, "qn-mount-probe", 0, 0, 0);
    return qn::sys::stats::FakeMountsHelper(argv[2], qn::sys::stats::ShownPointArea(argc, argv));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
