#include "agent/oom/kmsg.h"

namespace qn::agent::oom {
namespace {

constexpr std::string_view kInvoked = "invoked oom-killer:";
constexpr std::string_view kKilled = "Killed process ";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string_view recordMessage(std::string_view record) {
  const size_t semi = record.find(';');
  if (semi == std::string_view::npos) return {};
  std::string_view message = record.substr(semi + 1);
  return message.substr(0, message.find('\n'));
}

bool isOomInvocation(std::string_view message) {
  return message.find(kInvoked) != std::string_view::npos;
}

std::string decodeEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hexDigit(s[i + 2]) >= 0 &&
        hexDigit(s[i + 3]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 2]) * 16 + hexDigit(s[i + 3]));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::optional<KilledProcess> parseKilledProcess(std::string_view message) {
  const size_t at = message.find(kKilled);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kKilled.size());
  const size_t open = rest.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view pid = trimSpace(rest.substr(0, open));
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view after = rest.substr(open + 1);
  size_t close = after.rfind(") ");
  if (close == std::string_view::npos) {
    if (after.empty() || after.back() != ')') return std::nullopt;
    close = after.size() - 1;
  }
  std::string_view name = trimSpace(after.substr(0, close));
  if (name.empty()) return std::nullopt;
  return KilledProcess{std::string(pid), decodeEscapes(name)};
}

}  // namespace qn::agent::oom
