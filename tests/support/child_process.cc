#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "eventually.h"

extern char** environ;

namespace qn::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Nothing a test starts may reach a cloud's metadata service or Google's API off this machine:
  // loopback defaults, after the test's own settings (the first entry of a name wins).
  for (const char* d :
       {"GCE_METADATA_HOST=127.0.0.1:1", "AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1",
        "GCP_MONITORING_ENDPOINT=http://127.0.0.1:1"}) {
    env.emplace_back(d);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_reader_ = std::thread([this, fd = out[0]] { Drain(fd, out_); });
  err_reader_ = std::thread([this, fd = err[0]] { Drain(fd, err_); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Reap(true, 0ms);
  }
}

bool ChildProcess::WaitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                           std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        std::lock_guard l(mu_);
        return pred(out_, err_);
      },
      limit);
}

bool ChildProcess::WaitForErr(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor([&](const std::string&, const std::string& e) { return Has(e, text); }, limit);
}

std::string ChildProcess::Out() {
  std::lock_guard l(mu_);
  return out_;
}

std::string ChildProcess::Err() {
  std::lock_guard l(mu_);
  return err_;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  return Reap(false, limit);
}

int ChildProcess::Stop() {
  Signal(SIGTERM);
  return Reap(true, 0ms).value_or(-1);
}

std::optional<int> ChildProcess::Reap(bool block, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto end = Clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (!block) {
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  pid_ = -1;
  out_reader_.join();
  err_reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::Drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard l(mu_);
    into.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace qn::testing
