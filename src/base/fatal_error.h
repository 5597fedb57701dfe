// The agent's fatal error: the one exception type that unwinds a task to its supervisor.
// It carries the message text and the stack of the thread that raised it.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace qn {

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  // The stack of the raising thread, one frame a line, symbolised where the binary allows.
  std::string StackTrace() const;

 private:
  std::string message_;
  std::vector<void*> frames_;
};

// The stack of the calling thread in the same form as FatalError::StackTrace.
std::string CurrentStackTrace(int skip = 0);

}  // namespace qn
