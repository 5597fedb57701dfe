// A program started by a test, with its standard output and error collected by reader threads,
// so that a test can wait for a line, signal the program and read its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qn::testing {

class ChildProcess {
 public:
  // Starts args[0] (a path) with the rest as its arguments. `env` entries ("NAME=value") are
  // added to this process's environment (and win over it). The agent binary is refused
  // (std::logic_error) unless both cloud metadata services point at loopback.
  explicit ChildProcess(std::vector<std::string> args, std::vector<std::string> env = {});
  // Kills a program that is still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until `pred` holds for the output collected so far (standard output, standard error).
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until standard error contains `text`.
  bool WaitForErr(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  static bool Has(const std::string& s, const std::string& text) {
    return s.find(text) != std::string::npos;
  }

  std::string Out();
  std::string Err();
  pid_t pid() const { return pid_; }

  void Signal(int sig);
  // The exit code (128 + signal for a killed program), or nothing when it is still running
  // after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // SIGTERM, then the exit code.
  int Stop();

 private:
  void Drain(int fd, std::string& into);
  std::optional<int> Reap(bool block, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  std::mutex mu_;
  std::string out_, err_;  // guarded by mu_
  std::thread out_reader_, err_reader_;
};

}  // namespace qn::testing
