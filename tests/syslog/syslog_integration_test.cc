// The logger's syslog output against a real rsyslogd run in the foreground with a private
// datagram socket (imuxsock, system socket off) and a private stream socket (imptcp), writing
// what it receives to a file that the test reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "log/log.h"

// Gives each test its own daemon and temporary directory: SetUp writes the configuration and
// starts the process, the test body points the global logger at one of the sockets and logs, and
// the expected text is compared with what WaitForLines reads back from the output file. StopDaemon
// and StartDaemon can also be called in mid-test to restart the daemon on the same paths. TearDown
// runs after a skipped or failed SetUp too, so it has to cope with a daemon or directory that was
// not created.
extern char** environ;

namespace qn::log {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string FindRsyslogd() {
  for (const char* p : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/local/sbin/rsyslogd"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SyslogIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rsyslogd_ = FindRsyslogd();
    // The skip returns from SetUp with pid_ at -1 and dir_ empty, which StopDaemon and TearDown
    // test for.
    if (rsyslogd_.empty()) GTEST_SKIP() << "rsyslogd is not installed; syslog output not tested";
    char tmpl[] = "/tmp/qn-rsyslog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dgram_ = (dir_ / "dgram.sock").string();
    stream_ = (dir_ / "stream.sock").string();
    out_ = dir_ / "out.log";
    std::ofstream(dir_ / "rsyslog.conf")
        << "global(workDirectory=\"" << dir_.string() << "\")\n"
        << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
        << "input(type=\"imuxsock\" Socket=\"" << dgram_ << "\" RateLimit.Interval=\"0\")\n"
        << "module(load=\"imptcp\")\n"
        << "input(type=\"imptcp\" Path=\"" << stream_ << "\")\n"
        << "template(name=\"raw\" type=\"string\" string=\"%PRI%|%syslogtag%|%msg%\\n\")\n"
        << "*.* action(type=\"omfile\" file=\"" << out_.string() << "\" template=\"raw\")\n";
    StartDaemon();
  }

  void TearDown() override {
    // The logger is process-wide state, so its output and level are put back here; otherwise they
    // would carry over into the next test.
    UseWriter(nullptr, true);
    SetLevel(kInfo);
    StopDaemon();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void StartDaemon() {
    std::string conf = (dir_ / "rsyslog.conf").string();
    std::string pidfile = (dir_ / "rsyslogd.pid").string();
    // -n keeps the daemon from forking into the background, so pid_ is the process that StopDaemon
    // must signal and reap.
    std::vector<std::string> args = {rsyslogd_, "-n", "-f", conf, "-i", pidfile};
    // posix_spawn wants mutable char pointers ending in a null one; they point into the strings of
    // args, which must not change before the call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, rsyslogd_.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Ready when both sockets are there.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(fs::exists(dgram_) && fs::exists(stream_))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "rsyslogd did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void StopDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // With the old socket files gone, the wait in StartDaemon can only be ended by the sockets of
    // the new process.
    fs::remove(dgram_);
    fs::remove(stream_);
  }

  // The output file once it holds `lines` lines (or what it holds after 10 seconds).
  std::string WaitForLines(size_t lines) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      got = Slurp(out_);
      if (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }

  std::string Pid() const { return std::to_string(::getpid()); }

  std::string rsyslogd_;
  fs::path dir_, out_;
  std::string dgram_, stream_;
  pid_t pid_ = -1;
};

TEST_F(SyslogIntegrationTest, DatagramSocketLinesWithoutDateHeader) {
  ASSERT_TRUE(UseSyslog("qn-os-metrics", {(dir_ / "missing").string(), dgram_}).ok());
  Warnf("disk {} is {:.1f}% full", Quote("sda"), 97.26);
  Print("a", "b", 1, 2);
  // PRI is facility * 8 + severity, so 6 means facility 0, severity 6; the WARN line carries it as
  // well, and the level shows only in the text.
  std::string want = "6|qn-os-metrics[" + Pid() + "]:| [WARN] pid[" + Pid() +
                     "] disk \"sda\" is 97.3% full\n" + "6|qn-os-metrics[" + Pid() +
                     "]:| [INFO] pid[" + Pid() + "] ab1 2\n";
  EXPECT_EQ(WaitForLines(2), want);
}

TEST_F(SyslogIntegrationTest, StreamSocketWhenNoDatagramSocketAnswers) {
  ASSERT_TRUE(UseSyslog("agent", {(dir_ / "missing").string(), stream_}).ok());
  SetLevel(kWarn);
  Warn("first");
  Warnln("second", 2);
  EXPECT_EQ(WaitForLines(2),
            "6|agent[" + Pid() + "]:| [WARN] first\n6|agent[" + Pid() + "]:| [WARN] second 2\n");
}

TEST_F(SyslogIntegrationTest, ReconnectsAfterDaemonRestart) {
  ASSERT_TRUE(UseSyslog("agent", {dgram_}).ok());
  SetLevel(kWarn);
  Warn("before restart");
  // Waiting here puts the first line in the file before the daemon is stopped, so the later count
  // of 2 covers one line from each run.
  ASSERT_THAT(WaitForLines(1), HasSubstr("before restart"));
  StopDaemon();
  StartDaemon();
  Warn("after restart");
  EXPECT_THAT(WaitForLines(2), HasSubstr("6|agent[" + Pid() + "]:| [WARN] after restart\n"));
}

}  // namespace
}  // namespace qn::log
