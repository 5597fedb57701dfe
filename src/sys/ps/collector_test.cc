#include "sys/ps/collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "sys/paths.h"
#include "sys/ps/fds.h"

namespace qn::sys::ps {
namespace {

namespace fs = std::filesystem;

// Processes made for a test, killed and reaped at scope exit.
class Procs {
 public:
  ~Procs() {
    for (pid_t p : pids_) {
      ::kill(-p, SIGKILL);
      ::kill(p, SIGKILL);
    }
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  // A forked child whose command name is `comm`; spins when `busy`.
  pid_t Named(const std::string& comm, bool busy) {
    pid_t p = ::fork();
    if (p == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);  // never outlive the test
      ::prctl(PR_SET_NAME, comm.c_str(), 0, 0, 0);
      if (busy) {
        std::atomic<uint64_t> spins{0};
        for (;;) spins.fetch_add(1, std::memory_order_relaxed);
      }
      for (;;) ::pause();
    }
    pids_.push_back(p);
    return p;
  }
  // A copy of /bin/sh named `name` that waits, with `extra` as further arguments.
  pid_t Program(const fs::path& dir, const std::string& name, std::vector<std::string> extra) {
    return Run(dir, name, "sleep 100; :", std::move(extra));
  }
  // /bin/sh running `script`.
  pid_t Shell(const fs::path& dir, const std::string& script) { return Run(dir, "sh", script, {}); }

 private:
  pid_t Run(const fs::path& dir, const std::string& name, const std::string& script,
            std::vector<std::string> extra) {
    fs::path exe = dir / name;
    if (!fs::exists(exe)) fs::copy_file("/bin/sh", exe);
    std::vector<std::string> args = {exe.string(), "-c", script};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t p = ::fork();
    if (p == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);  // never outlive the test
      ::setpgid(0, 0);  // its own group, so that its children go with it
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    pids_.push_back(p);
    return p;
  }

  std::vector<pid_t> pids_;
};

// Waits until /proc shows `pid` with command name `comm`.
void waitForComm(pid_t pid, const std::string& comm) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string c;
    std::getline(f, c);
    if (c == comm) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "process " << pid << " never became " << comm;
}

double get(const telemetry::Sample& s, const std::string& name) {
  EXPECT_TRUE(s.Has(name)) << name;
  return s.Get(name).Value;
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qn-ps-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(CollectorTest, RealProcessesProgramsFamilyAndTotals) {
  Procs procs;
  pid_t odd = procs.Named("my (odd) prog", false);
  pid_t busy = procs.Named("busy/(x) y", true);
  pid_t mysql42 = procs.Program(dir_, "qn-mysql-query", {"--host-id=42"});
  pid_t mysqlDefault = procs.Program(dir_, "qn-mysql-query", {});
  pid_t docdb = procs.Program(dir_, "qn-docdb-control", {"--host-id=12x"});
  waitForComm(odd, "my (odd) prog");
  waitForComm(busy, "busy/(x) y");
  waitForComm(mysql42, "qn-mysql-query");
  waitForComm(mysqlDefault, "qn-mysql-query");
  waitForComm(docdb, "qn-docdb-contro");

  ProcessStatusOptions o;
  o.host = 7;
  o.family = AgentFamily();
  processCollector c(o);
  const ts::Ts t0 = ts::Now();
  telemetry::Sample first;
  ASSERT_TRUE(c.Pass(t0, first).ok());
  EXPECT_EQ(get(first, "os.totals.ps.user_us"), 0);  // no rates on the first pass
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  telemetry::Sample s;
  ASSERT_TRUE(c.Pass(t0.Add(ts::Ts(1)), s).ok());

  // Names with blanks, parentheses and slashes are whole programs.
  programData* p = c.Data().GetProgram("my (odd) prog");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(c.Data().FindProcess(static_cast<uint32_t>(odd)).first, p);
  // The spinning one is ranked by user time and reported under its scrubbed name.
  ASSERT_NE(c.Data().GetProgram("busy/(x) y"), nullptr);
  EXPECT_EQ(c.Data().FindProcess(static_cast<uint32_t>(busy)).first,
            c.Data().GetProgram("busy/(x) y"));
  EXPECT_GE(get(s, "os.ps.busy_x_y.count"), 1);
  EXPECT_GT(get(s, "os.ps.busy_x_y.user_us"), 100000);  // > 10 % of a core
  EXPECT_GT(get(s, "os.ps.busy_x_y.bytes_resident_mem"), 0);
  EXPECT_GT(get(s, "os.ps.busy_x_y.fd_count"), 0);
  EXPECT_GT(get(s, "os.ps.busy_x_y.nonvol_ctxt") + get(s, "os.ps.busy_x_y.vol_ctxt"), -1);

  // The family: tracked, and reported per instance by host id.
  // Both instances (a shell's child carries the name too until it executes sleep).
  programData* mysql = c.Data().GetProgram("qn-mysql-query");
  ASSERT_NE(mysql, nullptr);
  EXPECT_EQ(c.Data().FindProcess(static_cast<uint32_t>(mysql42)).first, mysql);
  EXPECT_EQ(c.Data().FindProcess(static_cast<uint32_t>(mysqlDefault)).first, mysql);
  EXPECT_GE(get(s, "os.ps.qn_mysql_query.count"), 2);
  EXPECT_EQ(get(s, "agents.qn_mysql_query.host_ids.42.count"), 0);
  EXPECT_TRUE(s.Has("agents.qn_mysql_query.host_ids.42.bytes_resident_mem"));
  EXPECT_TRUE(s.Has("agents.qn_mysql_query.host_ids.7.user_us"));
  EXPECT_GE(get(s, "os.ps.qn_docdb_contro.count"), 1);
  // "--host-id=12x" reads 12; the 16-character name is matched on its first 15.
  EXPECT_TRUE(s.Has("agents.qn_docdb_control.host_ids.12.sys_us"));

  // Totals, states and the tracked count.
  const double total = get(s, "os.totals.ps.count");
  EXPECT_EQ(total, static_cast<double>(c.Data().GetCatchall().second));
  EXPECT_GE(total, 6);
  EXPECT_GT(get(s, "os.totals.ps.user_us"), 100000);
  EXPECT_GT(get(s, "os.totals.ps.fd_count"), 0);
  EXPECT_GE(get(s, "os.ps.states.S.cnt"), 4);
  EXPECT_GE(get(s, "os.ps.states.R.cnt"), 1);  // this process at least
  EXPECT_EQ(get(s, "agents.qn_os_metrics.processes.tracked.count"),
            static_cast<double>(c.Tracker().GetNumTracked()));
  EXPECT_EQ(s.GetMatches("os.ps.%.count").size(), c.Tracker().GetNumTracked());
  if (ioStatsAvailable()) {
    EXPECT_GT(c.KeptFiles(), 0u);
  }
}

TEST_F(CollectorTest, SystemMetricsDisabledTracksOnlyTheFamily) {
  Procs procs;
  procs.Named("busy-spinner", true);
  pid_t agg = procs.Program(dir_, "qn-aggregator", {});
  waitForComm(agg, "qn-aggregator");
  ProcessStatusOptions o;
  o.host = 7;
  o.family = AgentFamily();
  o.disableSystemMetrics = true;
  processCollector c(o);
  telemetry::Sample s;
  ASSERT_TRUE(c.Pass(ts::Ts(1000), s).ok());
  for (const auto& [name, p] : c.Tracker().GetTrackedPrograms()) {
    EXPECT_EQ(std::string(name).rfind("qn-", 0), 0u) << name;
  }
  EXPECT_TRUE(s.Has("os.ps.qn_aggregator.count"));
  EXPECT_FALSE(s.Has("os.ps.busy_spinner.count"));
  EXPECT_TRUE(s.Has("os.totals.ps.count"));
  EXPECT_TRUE(s.Has("agents.qn_os_metrics.processes.tracked.count"));
  EXPECT_TRUE(s.Has("agents.qn_aggregator.host_ids.7.count"));
}

TEST_F(CollectorTest, ProcessesExitingDuringPasses) {
  // A shell that starts short-lived children without pause, so that pids vanish between the
  // listing and the reads, and pids are reused.
  Procs procs;
  pid_t spawner = procs.Shell(dir_, "while :; do /bin/true; done");
  (void)spawner;
  ProcessStatusOptions o;
  o.family = AgentFamily();
  processCollector c(o);
  for (uint32_t i = 0; i < 20; ++i) {
    telemetry::Sample s;
    ASSERT_TRUE(c.Pass(ts::Ts(2000 + i), s).ok());
    EXPECT_GT(get(s, "os.totals.ps.count"), 2);
    EXPECT_EQ(get(s, "os.totals.ps.count"), static_cast<double>(c.Data().GetCatchall().second));
  }
}

// A private /proc tree: bad stat lines and a garbled io file cost only their own process.
TEST_F(CollectorTest, BadFilesSkipOnlyTheirProcess) {
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::path f = dir_ / "proc" / rel;
    fs::create_directories(f.parent_path());
    std::ofstream(f) << text;
  };
  const std::string tail =
      " S 1 1 1 0 -1 0 0 0 0 0 50 20 0 0 20 0 1 0 5 4096 3 0 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 "
      "0 0 0\n";
  const std::string io = "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\n";
  write("10/stat", "10 (good one)" + tail);
  write("10/io", io);
  write("11/stat", "11 (cut");
  write("11/io", io);
  write("12/stat", "12 no command here\n");
  write("13/stat", "13 (ends)");
  write("14/stat", "14 (garbled io)" + tail);
  write("14/io", "rchar: lots\n");
  write("sys/fs/file-nr", "100\t0\t9223372036854775807\n");
  fs::create_directories(dir_ / "proc" / "self");
  fs::create_directories(dir_ / "proc" / "99999999999");

  ProcessStatusOptions o;
  o.roots = Roots::From((dir_ / "proc").string(), "");
  o.family = AgentFamily();
  o.countFds = CountFdPolicy::kTrue;
  telemetry::Sample s;
  {
    processCollector c(o);
    ASSERT_TRUE(c.Pass(ts::Ts(3000), s).ok());
  }
  EXPECT_EQ(get(s, "os.totals.ps.count"), 2);
  EXPECT_EQ(get(s, "os.ps.states.S.cnt"), 2);
  EXPECT_EQ(get(s, "os.totals.ps.fd_count"), 100);
  EXPECT_EQ(get(s, "os.totals.ps.bytes_virtual_mem"), 8192);
  EXPECT_EQ(s.GetMatches("os.ps.states.%.cnt").size(), 1u);
}

TEST_F(CollectorTest, HostIdArgument) {
  struct Case {
    std::string cmdline;
    uint64_t id;
    std::string err;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"qn-mysql-query\0--host-id=42\0"s, 42, ""},
      {"qn-mysql-query\0-x\0--host-id=18446744073709551615"s, 18446744073709551615u, ""},
      {"qn-mysql-query\0--host-id=18446744073709551616\0"s, 0, "value out of range"},
      {"qn-mysql-query\0--host-id=\0"s, 0, "expected integer"},
      {"qn-mysql-query\0--host-id=-4\0"s, 0, "expected integer"},
      {"--host-id=5\0"s, 0, ""},  // only after the first byte
      {"x--host-id=5"s, 5, ""},
      {"qn-mysql-query\0"s, 0, ""},
      {""s, 0, ""},
  };
  for (const Case& c : cases) {
    Result<uint64_t> r = parseHostIdArg(c.cmdline);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.id);
    } else {
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// A process of one thread that has not run keeps its io counters without a read; one woken to
// write between passes has them read, and its rate seen.
TEST_F(CollectorTest, IoOfAProcessWokenBetweenPasses) {
  if (!ioStatsAvailable()) GTEST_SKIP() << "io files cannot be read here";
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  pid_t writer = ::fork();
  if (writer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    ::prctl(PR_SET_NAME, "qn-io-waker", 0, 0, 0);
    ::close(wake[1]);
    int null = ::open("/dev/null", O_WRONLY);
    char c;
    while (::read(wake[0], &c, 1) == 1) {
      for (int i = 0; i < 10; ++i) (void)!::write(null, "0123456789", 10);
    }
    ::_exit(0);
  }
  waitForComm(writer, "qn-io-waker");
  ProcessStatusOptions o;
  processCollector c(o);
  auto pass = [&](uint32_t t) {
    telemetry::Sample s;
    EXPECT_TRUE(c.Pass(ts::Ts(t), s).ok());
    processData* p = c.Data().FindProcess("qn-io-waker", static_cast<uint32_t>(writer));
    EXPECT_NE(p, nullptr);
    return p == nullptr ? processSums{} : c.Data().Usage(*p);
  };
  pass(5000);
  EXPECT_EQ(pass(5001).charsWritten, 0);  // asleep in read the whole time
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  ::usleep(100000);
  processSums woken = pass(5002);
  EXPECT_EQ(woken.charsWritten, 100);
  EXPECT_EQ(woken.writeSyscalls, 10);
  EXPECT_EQ(pass(5003).charsWritten, 0);
  ::close(wake[1]);
  ::close(wake[0]);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
}

// Under a tree that is not procfs (a copy, a snapshot) no file is kept open: a file replaced
// between passes is read anew.
TEST_F(CollectorTest, ReplacedFilesOfACopiedTreeAreRead) {
  const fs::path root = dir_ / "copy";
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::path f = root / rel;
    fs::create_directories(f.parent_path());
    const fs::path tmp = f.string() + ".new";
    std::ofstream(tmp) << text;
    fs::rename(tmp, f);  // a new file in the old one's place, as a snapshot tool would leave it
  };
  auto stat = [](int vsize) {
    return "10 (copied) S 1 1 1 0 -1 0 0 0 0 0 50 20 0 0 20 0 1 0 5 " + std::to_string(vsize) +
           " 3 0 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
  };
  const std::string io = "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\n";
  put("10/stat", stat(4096));
  put("10/io", io);
  put("10/schedstat", "100 200 3\n");
  put("sys/fs/file-nr", "100\t0\t9223372036854775807\n");

  ProcessStatusOptions o;
  o.roots = Roots::From(root.string(), "");
  o.countFds = CountFdPolicy::kTrue;
  processCollector c(o);
  for (int pass = 0; pass < 3; ++pass) {
    const int vsize = 4096 * (pass + 1);
    put("10/stat", stat(vsize));
    put("10/io", "rchar: " + std::to_string(1 + 100 * pass) + "\nwchar: 2\n");
    telemetry::Sample s;
    ASSERT_TRUE(c.Pass(ts::Ts(4000 + pass), s).ok());
    EXPECT_EQ(get(s, "os.totals.ps.bytes_virtual_mem"), vsize) << "pass " << pass;
    EXPECT_EQ(get(s, "os.totals.ps.chars_read"), pass == 0 ? 0 : 100) << "pass " << pass;
    EXPECT_EQ(c.KeptFiles(), 0u);
  }
}

// A process run for a test: it waits for one-letter commands on a pipe and answers each one when
// done, so that between passes it is asleep in a read.
class Worker {
 public:
  explicit Worker(const std::string& name, const fs::path& file = {}) {
    int cmd[2], ack[2];
    EXPECT_EQ(::pipe(cmd), 0);
    EXPECT_EQ(::pipe(ack), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
      ::close(cmd[1]);
      ::close(ack[0]);
      serve(cmd[0], ack[1], file);
    }
    ::close(cmd[0]);
    ::close(ack[1]);
    cmd_ = cmd[1];
    ack_ = ack[0];
    Do('.');
  }
  ~Worker() {
    ::close(cmd_);
    ::close(ack_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Runs a command: 'w' work (CPU, writes, 1 MB more memory), 'f' start a child that exits at
  // once and is left unreaped, 'r' reap it, 'm' map `file` and touch it.
  void Do(char c) {
    ASSERT_EQ(::write(cmd_, &c, 1), 1);
    char a = 0;
    ASSERT_EQ(::read(ack_, &a, 1), 1);
  }
  pid_t pid() const { return pid_; }

 private:
  [[noreturn]] static void serve(int cmd, int ack, const fs::path& file) {
    int null = ::open("/dev/null", O_WRONLY);
    pid_t child = -1;
    char c;
    while (::read(cmd, &c, 1) == 1) {
      if (c == 'w') {
        // Spins until 50 ms more of user time are counted: a fixed loop can take less than a
        // clock tick on a fast machine.
        auto userMs = [] {
          struct rusage ru {};
          ::getrusage(RUSAGE_SELF, &ru);
          return ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000;
        };
        volatile uint64_t x = 0;
        for (const auto start = userMs(); userMs() - start < 50;) {
          for (uint64_t i = 0; i < 100000; ++i) x = x + i;
        }
        for (int i = 0; i < 10; ++i) (void)!::write(null, "0123456789", 10);
        void* m =
            ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) std::memset(m, 1, 1 << 20);
      } else if (c == 'f') {
        child = ::fork();
        if (child == 0) ::_exit(0);
      } else if (c == 'r') {
        ::waitpid(child, nullptr, 0);
      } else if (c == 'm') {
        int fd = ::open(file.c_str(), O_RDWR);
        void* m = ::mmap(nullptr, 2 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) std::memset(m, 2, 2 << 20);
      }
      (void)!::write(ack, &c, 1);
    }
    ::_exit(0);
  }

  pid_t pid_;
  int cmd_ = -1, ack_ = -1;
};

// The state letter of a live process.
char stateOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

void waitForState(pid_t pid, char state) {
  for (int i = 0; i < 500 && stateOf(pid) != state; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(stateOf(pid), state) << "pid " << pid;
}

// Up to `n` kernel threads of this host (none inside a pid namespace of its own).
std::vector<pid_t> kernelThreads(size_t n) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (out.size() >= n) break;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    std::getline(f, line);
    ProcStats s;
    if (!newProcStats(std::stoi(name), line, s).ok()) continue;
    if ((s.Flags() & kKernelThreadFlag) != 0) out.push_back(std::stoi(name));
  }
  return out;
}

// A pass that reuses what it read of processes that have not run reports exactly what a pass
// reading every file reports, over processes that sleep, run, are stopped, become zombies, are
// reaped and lose resident pages to another process; kernel threads, whose sizes and
// descriptors are never read, have none.
TEST_F(CollectorTest, PassesThatSkipReadsReportWhatFullReadsReport) {
  if (!schedMarksWork()) GTEST_SKIP() << "no scheduler statistics here";
  const fs::path file = dir_ / "shared";
  {
    std::ofstream f(file);
    f << std::string(2 << 20, 'x');
  }
  Worker worker("qn-eq-worker");
  Worker sleeper("qn-eq-sleeper");
  Worker stopped("qn-eq-stopped");
  Worker parent("qn-eq-parent");
  Worker mapper("qn-eq-mapper", file);
  mapper.Do('m');

  ProcessStatusOptions o;
  processCollector skipping(o);
  o.readAll = true;
  processCollector reading(o);
  std::vector<pid_t> pids = {worker.pid(), sleeper.pid(), stopped.pid(), parent.pid(),
                             mapper.pid()};
  const std::vector<pid_t> kthreads = kernelThreads(3);
  uint32_t t = 6000;
  uint64_t skippingReads = 0, fullReads = 0;
  auto passes = [&](const std::string& step) {
    SCOPED_TRACE(step);
    telemetry::Sample a, b;
    const uint64_t ra = skipping.FileReads(), rb = reading.FileReads();
    ASSERT_TRUE(skipping.Pass(ts::Ts(t), a).ok());
    ASSERT_TRUE(reading.Pass(ts::Ts(t), b).ok());
    skippingReads = skipping.FileReads() - ra;
    fullReads = reading.FileReads() - rb;
    ++t;
    for (pid_t pid : pids) {
      auto [progA, pa] = skipping.Data().FindProcess(static_cast<uint32_t>(pid));
      auto [progB, pb] = reading.Data().FindProcess(static_cast<uint32_t>(pid));
      ASSERT_EQ(pa == nullptr, pb == nullptr) << "pid " << pid;
      if (pa == nullptr) continue;
      EXPECT_EQ(progA->Name, progB->Name);
      EXPECT_EQ(pa->state, pb->state) << "pid " << pid;
      EXPECT_EQ(pa->utime, pb->utime) << "pid " << pid;
      EXPECT_EQ(pa->stime, pb->stime) << "pid " << pid;
      const processSums ua = skipping.Data().Usage(*pa), ub = reading.Data().Usage(*pb);
      EXPECT_EQ(ua.userTime, ub.userTime) << "pid " << pid;
      EXPECT_EQ(ua.systemTime, ub.systemTime) << "pid " << pid;
      EXPECT_EQ(ua.virtualMem, ub.virtualMem) << "pid " << pid;
      EXPECT_EQ(ua.residentMem, ub.residentMem) << "pid " << pid;
      EXPECT_EQ(ua.charsRead, ub.charsRead) << "pid " << pid;
      EXPECT_EQ(ua.charsWritten, ub.charsWritten) << "pid " << pid;
      EXPECT_EQ(ua.readSyscalls, ub.readSyscalls) << "pid " << pid;
      EXPECT_EQ(ua.writeSyscalls, ub.writeSyscalls) << "pid " << pid;
      EXPECT_EQ(ua.bytesWritten, ub.bytesWritten) << "pid " << pid;
      EXPECT_EQ(ua.cancelledBytesWritten, ub.cancelledBytesWritten) << "pid " << pid;
    }
  };
  passes("first");
  passes("second");
  passes("quiet");
  EXPECT_LT(skippingReads, fullReads);
  // A kernel thread has neither sizes nor descriptors, so neither is read for it.
  PidFiles direct(0, "/proc");
  for (pid_t k : kthreads) {
    auto [kprog, kp] = skipping.Data().FindProcess(static_cast<uint32_t>(k));
    if (kp == nullptr) continue;  // ended meanwhile
    EXPECT_TRUE(kp->kernelThread) << "pid " << k;
    EXPECT_EQ(kp->vsize + kp->rss, 0u) << "pid " << k;
    EXPECT_EQ(direct.DescriptorCount(static_cast<uint32_t>(k)), 0u) << "pid " << k;
  }

  worker.Do('w');
  waitForState(worker.pid(), 'S');
  ::kill(stopped.pid(), SIGSTOP);
  waitForState(stopped.pid(), 'T');
  parent.Do('f');
  const pid_t zombie = [&] {
    std::ifstream f("/proc/" + std::to_string(parent.pid()) + "/task/" +
                    std::to_string(parent.pid()) + "/children");
    pid_t p = 0;
    f >> p;
    return p;
  }();
  ASSERT_GT(zombie, 0);
  pids.push_back(zombie);
  waitForState(zombie, 'Z');
  waitForState(parent.pid(), 'S');
  const double mapped = static_cast<double>(
      skipping.Data().FindProcess(static_cast<uint32_t>(mapper.pid())).second->rss);
  ASSERT_EQ(::truncate(file.c_str(), 0), 0);  // the mapper's shared pages go, while it sleeps
  passes("worked, stopped, zombie, truncated");
  {
    auto [mprog, m] = skipping.Data().FindProcess(static_cast<uint32_t>(mapper.pid()));
    ASSERT_NE(m, nullptr);
    EXPECT_LT(static_cast<double>(m->rss), mapped - (1 << 20));
    auto [prog, p] = skipping.Data().FindProcess(static_cast<uint32_t>(worker.pid()));
    ASSERT_NE(p, nullptr);
    EXPECT_GT(skipping.Data().Usage(*p).userTime, 0);
    EXPECT_EQ(skipping.Data().Usage(*p).charsWritten, 101);  // ten writes and the answer
    auto [sprog, s] = skipping.Data().FindProcess(static_cast<uint32_t>(stopped.pid()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, 'T');
  }
  passes("quiet again");

  ::kill(stopped.pid(), SIGCONT);
  waitForState(stopped.pid(), 'S');
  parent.Do('r');
  waitForState(parent.pid(), 'S');  // back to waiting for its next order, as in either pass
  passes("continued, reaped");
  passes("quiet at last");
  EXPECT_LT(skippingReads, fullReads);
}

// Programs may name themselves "" or "..." (prctl PR_SET_NAME): such names keep their part as
// "_", and two of them add up there rather than hide each other.
TEST_F(CollectorTest, ProgramNamesThatCleanToNothing) {
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::path f = dir_ / "proc" / rel;
    fs::create_directories(f.parent_path());
    std::ofstream(f) << text;
  };
  // Fields after the name: state ... vsize (4096 bytes) and rss (the given pages).
  auto stat = [](int pid, const std::string& comm, int rss) {
    return fmt::format(
        "{} ({}) S 1 1 1 0 -1 0 0 0 0 0 50 20 0 0 20 0 1 0 5 4096 {} 0 0 0 0 0 0 0 0 0 0 0 0 0 "
        "17 0 0 0 0 0 0\n",
        pid, comm, rss);
  };
  write("10/stat", stat(10, "", 3));
  write("11/stat", stat(11, "...", 5));
  write("12/stat", stat(12, "ok", 7));
  write("sys/fs/file-nr", "100\t0\t9223372036854775807\n");

  ProcessStatusOptions o;
  o.roots = Roots::From((dir_ / "proc").string(), "");
  o.family = AgentFamily();
  telemetry::Sample s;
  {
    processCollector c(o);
    ASSERT_TRUE(c.Pass(ts::Ts(3000), s).ok());
  }
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(get(s, "os.ps._.count"), 2);
  EXPECT_EQ(get(s, "os.ps._.bytes_resident_mem"), 8 * page);
  EXPECT_EQ(get(s, "os.ps._.bytes_virtual_mem"), 2 * 4096);
  EXPECT_EQ(get(s, "os.ps.ok.bytes_resident_mem"), 7 * page);
  for (const auto& [name, sp] : s.GetAll()) {
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
  }
}

// No descriptor can be opened for a whole pass: the pass is not complete (its counts and totals
// would be zeros), nor is the next one (the processes the first missed start over in it, with
// rates of 0); the one after is complete and counts the host's processes again.
TEST(ProcessCollectorShortage, PassesShortOfDescriptorsAreNotComplete) {
  DescriptorBudget none([] { return uint64_t{0}; });  // nothing kept: every file is opened
  ProcessStatusOptions o;
  o.family = AgentFamily();
  o.budget = &none;
  processCollector c(o);
  telemetry::Sample first;
  ASSERT_TRUE(c.Pass(ts::Ts(100), first).ok());
  EXPECT_TRUE(c.Complete());
  EXPECT_GT(get(first, "os.totals.ps.count"), 10);
  EXPECT_EQ(c.KeptFiles(), 0u);

  // The sanitizers' checks need descriptors the first time they meet a type: the formatting
  // and the log's writer meet theirs here, before the descriptors run out.
  EXPECT_EQ(fmt::format("{} {}", "warm", 1), "warm 1");
  log::Print("descriptors run out now, on purpose");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest = ::dup(0);  // the lowest free descriptor: none more below the new limit
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  telemetry::Sample starved;
  const Error err = c.Pass(ts::Ts(101), starved);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(c.Complete());

  telemetry::Sample after;
  ASSERT_TRUE(c.Pass(ts::Ts(102), after).ok());
  EXPECT_FALSE(c.Complete());
  telemetry::Sample again;
  ASSERT_TRUE(c.Pass(ts::Ts(103), again).ok());
  EXPECT_TRUE(c.Complete());
  EXPECT_GT(get(again, "os.totals.ps.count"), 10);
}

TEST(AddProcessMetrics, FifteenGauges) {
  telemetry::Sample s;
  addProcessMetrics(s, "os.ps.x", 12, 1.5, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
  EXPECT_EQ(s.GetNumMetrics(), 15u);
  EXPECT_EQ(s.Get("os.ps.x.count").Value, 12);
  EXPECT_EQ(s.Get("os.ps.x.user_us").Value, 15000);
  EXPECT_EQ(s.Get("os.ps.x.sys_us").Value, 20000);
  EXPECT_EQ(s.Get("os.ps.x.bytes_cancelled_write").Value, 11);
  EXPECT_EQ(s.Get("os.ps.x.nonvol_ctxt").Value, 14);
  EXPECT_EQ(s.Get("os.ps.x.fd_count").Type, telemetry::kTypeGauge);
}

}  // namespace
}  // namespace qn::sys::ps
