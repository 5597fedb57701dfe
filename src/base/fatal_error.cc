/*
 * Captures raw stack addresses and turns them into readable text later. The FatalError constructor
 * stores only the addresses, so the cost of symbolising falls on StackTrace, while
 * CurrentStackTrace captures and renders in one go. Both hand their frames to Render, which passes
 * each line through Demangle.
 */
#include "base/fatal_error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace qn {
namespace {

constexpr int kMaxFrames = 64;

// "binary(mangled+0x12) [0x...]" -> "binary(demangled+0x12) [0x...]"
std::string Demangle(const char* line) {
  std::string s(line);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol, such as "binary(+0x12)", has the plus right after the bracket and is
  // returned unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !out) return s;
  return s.substr(0, open + 1) + out.get() + s.substr(plus);
}

std::string Render(void* const* frames, int n) {
  std::string out;
  // backtrace_symbols returns one malloc block holding both the pointers and the strings, so a
  // single free releases it.
  std::unique_ptr<char*, void (*)(void*)> syms(backtrace_symbols(frames, n), std::free);
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += syms ? Demangle(syms.get()[i]) : std::string("?");
    out += "\n";
  }
  return out;
}

}  // namespace

FatalError::FatalError(std::string message) : message_(std::move(message)) {
  frames_.resize(kMaxFrames);
  int n = backtrace(frames_.data(), kMaxFrames);
  frames_.resize(n > 0 ? static_cast<size_t>(n) : 0);
}

std::string FatalError::StackTrace() const {
  // Frame 0 is this constructor.
  if (frames_.size() <= 1) return "";
  return Render(frames_.data() + 1, static_cast<int>(frames_.size() - 1));
}

std::string CurrentStackTrace(int skip) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  int first = 1 + skip;
  if (n <= first) return "";
  return Render(frames + first, n - first);
}

}  // namespace qn
