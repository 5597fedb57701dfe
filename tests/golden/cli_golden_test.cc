// The texts the agent's binary prints for its informational options, compared with golden
// files: the usage text and its JSON form, the hidden-options usage, the metric list and its
// JSON form, and the version. Each run gets an environment of its own (no QN_ variable, so the
// "Current value" column shows the defaults), and its exit code and standard error are checked
// as well. The build description in the JSON usage (build date, compiler and source revision)
// changes with every build and is replaced by a mark after its form is checked.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "golden.h"

namespace qn::golden {
namespace {

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

std::string Binary() {
  const char* dir = std::getenv("QN_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/qn-os-metrics";
}

// Runs the agent's binary with `args` and a fixed environment; kills it after 30 seconds.
Ran RunBinary(const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_s = {Binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Nothing that names an option, and every address the agent might reach on loopback.
  std::vector<std::string> env_s = {"PATH=/usr/bin:/bin", "LANG=C", "GCE_METADATA_HOST=127.0.0.1:1",
                                    "AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1"};
  std::vector<char*> argv, envp;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Ran r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (open_fds > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class CliGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration file of the host would show in the usage's "Current value" column.
    for (const char* f : {"/etc/quenlo/qn-os-metrics.conf", "/etc/quenlo/global.conf"}) {
      if (std::filesystem::exists(f)) GTEST_SKIP() << f << " exists on this host";
    }
  }
};

struct Case {
  std::vector<std::string> args;
  const char* golden;
};

TEST_F(CliGolden, InformationalOptions) {
  const Case cases[] = {
      {{"--help"}, "cli/help.txt"},
      {{"--help-secret"}, "cli/help_secret.txt"},
      {{"--list-metrics"}, "cli/list_metrics.txt"},
      {{"--list-metrics-json"}, "cli/list_metrics.json"},
      {{"--version"}, "cli/version.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Ran r = RunBinary(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(MatchesGolden(c.golden, r.out));
  }
}

TEST_F(CliGolden, HelpJson) {
  Ran r = RunBinary({"--help-json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const std::regex build(
      R"re("buildVersion":"# Built [0-9T:-]+Z [^ "]+ (?:[0-9a-f]{40}|unknown))re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, build)) << r.out.substr(0, 300);
  r.out.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)),
                R"("buildVersion":"<build description>)");
  EXPECT_TRUE(MatchesGolden("cli/help.json", r.out));
}

}  // namespace
}  // namespace qn::golden
