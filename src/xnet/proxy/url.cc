#include "xnet/proxy/url.h"

#include <cctype>

#include <fmt/format.h>

#include "base/text.h"

namespace qn::proxy {
namespace {

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return Error(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
    }
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error CheckHost(std::string_view host) {
  for (char c : host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return Error(fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
    }
  }
  if (!host.empty() && host.front() == '[') {
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colon_port = host.substr(end + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error(fmt::format("invalid port {} after host", Quote(colon_port)));
    }
    return OkError();
  }
  size_t i = host.rfind(':');
  if (i != std::string_view::npos && !ValidOptionalPort(host.substr(i))) {
    return Error(fmt::format("invalid port {} after host", Quote(host.substr(i))));
  }
  return OkError();
}

// The scheme of `raw` and the rest; no scheme when the text does not start with one.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return std::pair<std::string, std::string_view>{scheme, raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Result<URL> Parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("net/url: invalid control character in URL");
    }
  }
  URL u;
  ASSIGN_OR_RETURN(auto split, SplitScheme(raw));
  u.scheme = std::move(split.first);
  std::string_view rest = split.second;
  if (!u.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.substr(0, 2) != "//") {
    u.path = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) u.path = std::string(rest.substr(end));
  std::string_view host = authority;
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
    u.has_user = true;
    size_t colon = userinfo.find(':');
    ASSIGN_OR_RETURN(u.user, Unescape(userinfo.substr(0, colon)));
    if (colon != std::string_view::npos) {
      u.has_password = true;
      ASSIGN_OR_RETURN(u.password, Unescape(userinfo.substr(colon + 1)));
    }
  }
  RETURN_IF_ERROR(CheckHost(host));
  u.host = std::string(host);
  return u;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

std::string RedactURL(std::string_view raw) {
  size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  start += 2;
  size_t end = raw.find_first_of("/?#", start);
  std::string_view authority = raw.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "xxxxx";
  out += raw.substr(start + at);
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  auto u = Parse(raw);
  if (!u.ok()) {
    return Error(fmt::format("parse {}: {}", Quote(RedactURL(raw)), u.error().message()));
  }
  return u;
}

}  // namespace qn::proxy
