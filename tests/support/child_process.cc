/*
 * Starts a program with its standard output and error on two pipes and gathers what it writes
 * while the test runs. The constructor forks, then starts one Drain thread per pipe; both append
 * to strings that the waiting and reading methods look at under the same mutex. Wait, Stop and the
 * destructor end in Reap, which collects the exit status and then joins the threads. A positive
 * pid_ means the program has not been reaped yet.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "eventually.h"

extern char** environ;

namespace qn::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The value of the first `name=` entry (the one the program sees), or nothing.
std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    // The '=' check keeps a longer name that starts with `name` from matching.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool isLoopback(std::string value) {
  if (size_t scheme = value.find("://"); scheme != std::string::npos) value.erase(0, scheme + 3);
  return value.starts_with("127.") || value.starts_with("localhost") || value.starts_with("[::1]");
}

// The agent reaches the cloud metadata services at link-local addresses unless told otherwise:
// a test that starts it without loopback fakes (or the AWS one disabled) is refused.
void requireLoopbackMetadata(const std::string& program, const std::vector<std::string>& env) {
  // 13 is the length of "qn-os-metrics", so the agent is recognised in whatever folder it lies.
  if (program.size() < 13 || program.compare(program.size() - 13, 13, "qn-os-metrics") != 0) {
    return;
  }
  auto aws = envValue(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  auto aws_off = envValue(env, "AWS_EC2_METADATA_DISABLED");
  auto gce = envValue(env, "GCE_METADATA_HOST");
  const bool aws_ok = (aws && isLoopback(*aws)) || (aws_off && *aws_off == "true");
  if (!aws_ok || !gce || !isLoopback(*gce)) {
    throw std::logic_error(
        "refusing to start the agent without AWS_EC2_METADATA_SERVICE_ENDPOINT (or "
        "AWS_EC2_METADATA_DISABLED=true) and GCE_METADATA_HOST on loopback: it would reach the "
        "cloud metadata services off this machine");
  }
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> args, std::vector<std::string> env) {
  // Inherited entries go behind the caller's, since the first entry of a name is the one that
  // counts.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  requireLoopbackMetadata(args.at(0), env);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec drops the original descriptors in the started program, while the dup2 copies on
  // 1 and 2 stay open. It also keeps other children from holding a write end, which would delay
  // end of file for the readers.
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
  // Reaping also joins the readers; destroying a std::thread that is still joinable would
  // terminate the test.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Reap(true, 0ms);
  }
}

bool ChildProcess::WaitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                           std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        // `pred` runs with mu_ held, so it must not call Out() or Err(), which lock it again.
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
  // -1 means there was no status to collect, as when Wait has already reaped the program.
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
  // The kernel may reuse the number once reaped, so later Signal calls must do nothing.
  pid_ = -1;
  // The readers finish at end of file, so the collected output is complete when the status is
  // returned.
  out_reader_.join();
  err_reader_.join();
  // A program killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::Drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked only for the append, as a blocked read would otherwise hold up Out() and Err().
    std::lock_guard l(mu_);
    into.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace qn::testing
