// Helpers of the transport's integration tests: free ports, child processes stopped by pid,
// files, scoped environment variables and a log capture.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "log/log.h"
#include "xnet/proxy/net.h"

namespace qn::xnet::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Port 0 asks the kernel for an unused port. Reading it back here lets a test write the number
// into a configuration file or a URL before the server that will use it exists.
inline int FreePort() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A successful dial is the sign that the server is listening. The clock is checked first, so a
// limit of zero returns false without trying.
inline bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (proxy::DialTCP("tcp", "127.0.0.1:" + std::to_string(port), {200ms, 0ms}).ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A child process with its output in a file; stopped by pid when the object goes.
class Process {
 public:
  Process(std::vector<std::string> argv, const fs::path& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Standard output and standard error share this one descriptor, so they land in the file in
      // the order written. O_TRUNC drops what an earlier run left there.
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // execvp wants a null-terminated array of pointers. They point into argv, the child's own
      // copy, which lives until the exec. If the exec fails, _exit leaves with 127 without running
      // the exit handlers inherited from the test.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Process() { Stop(); }
  // Asks with SIGTERM, polls 100 times at 20 ms, about 2 s, and then uses SIGKILL. Both paths reap
  // the child and set pid_ to -1, so the destructor does nothing after an explicit Stop.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copies the old value now, because the setenv below may invalidate the pointer getenv
    // returned. An unset variable leaves old_ empty, and the destructor then unsets it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value. Returning a
  // fresh object from a function still works, since no copy is made.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The string is shared so that a test can keep reading it after handing the writer to the logger.
// Lines are appended without a separator.
class Capture : public log::LineWriter {
 public:
  explicit Capture(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  void WriteLine(std::string_view line) override { out_->append(line); }

 private:
  std::shared_ptr<std::string> out_;
};

}  // namespace qn::xnet::testing
