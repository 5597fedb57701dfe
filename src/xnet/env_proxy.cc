/*
 * Reads proxy settings from environment variables once and then decides, request by request,
 * whether a proxy applies. Parsing sorts each NO_PROXY entry into one of three matcher lists
 * (address ranges, single addresses, domains) or sets a flag that excludes everything. A lookup
 * picks the proxy by URL scheme and then checks the host and port against the exclusions, where
 * the first match means a direct connection. Lookups are const and change none of this state.
 */
#include "xnet/env_proxy.h"

#include <cctype>
#include <cstdlib>

namespace qn::xnet {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A proxy variable's value as a URL; a value that is not an http, https or socks5 URL is
// read as "http://" followed by it.
std::optional<proxy::URL> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = proxy::ParseURL(value);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    auto with_scheme = proxy::ParseURL("http://" + value);
    if (with_scheme.ok()) return std::move(with_scheme).value();
  }
  if (!u.ok()) return std::nullopt;
  return std::move(u).value();
}

bool IsLoopback(const proxy::IP& ip) {
  if (ip.Is4()) return ip.bytes[12] == 127;
  static constexpr proxy::IP kV6Loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  return ip == kV6Loopback;
}

}  // namespace

EnvProxyConfig EnvProxyConfig::FromEnvironment(
    const std::function<std::string(const char*)>& getenv) {
  auto get = [&](const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
      std::string v;
      if (getenv) {
        v = getenv(name);
      } else if (const char* p = std::getenv(name)) {
        v = p;
      }
      // An upper-case variable that is set but empty counts as unset, so the lower-case one is
      // still tried.
      if (!v.empty()) return v;
    }
    return std::string();
  };
  EnvProxyConfig cfg;
  cfg.http_proxy_ = ParseProxy(get("HTTP_PROXY", "http_proxy"));
  cfg.https_proxy_ = ParseProxy(get("HTTPS_PROXY", "https_proxy"));
  std::string no_proxy = get("NO_PROXY", "no_proxy");
  std::string_view list = no_proxy;
  for (;;) {
    size_t comma = list.find(',');
    std::string entry = Lower(Trim(list.substr(0, comma)));
    if (!entry.empty()) {
      if (entry == "*") {
        cfg.no_proxy_all_ = true;
        // Later entries can be dropped because UseProxy tests this flag before it looks at any
        // matcher.
        break;
      }
      if (auto net = proxy::ParseCIDR(entry)) {
        cfg.cidr_matchers_.push_back(*net);
      } else {
        std::string host = entry, port;
        bool skip = false;
        // Without a port the split fails and the whole entry stays the host with an empty port,
        // which matches every port.
        if (auto hp = proxy::SplitHostPort(entry); hp.ok()) {
          host = hp->host;
          port = hp->port;
          skip = host.empty();  // "host:port" without a host: malformed, ignored
        }
        if (auto ip = proxy::ParseIP(host); ip && !skip) {
          cfg.ip_matchers_.push_back({*ip, port});
        } else if (!host.empty() && !skip) {
          // "*.corp.example" becomes ".corp.example" and matches subdomains only, whereas
          // "corp.example" gets its dot added below and matches the domain itself too.
          if (host.starts_with("*.")) host.erase(0, 1);
          bool match_host = host.front() != '.';
          if (match_host) host.insert(0, 1, '.');
          cfg.domain_matchers_.push_back({host, port, match_host});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return cfg;
}

bool EnvProxyConfig::UseProxy(std::string_view host_in, std::string_view port) const {
  if (host_in == "localhost") return false;
  auto ip = proxy::ParseIP(host_in);
  if (ip && IsLoopback(*ip)) return false;
  if (no_proxy_all_) return false;
  std::string host = Lower(Trim(host_in));
  if (ip) {
    for (const auto& net : cidr_matchers_) {
      if (net.Contains(*ip)) return false;
    }
    for (const auto& m : ip_matchers_) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& m : domain_matchers_) {
    // The leading dot keeps the suffix test on a label boundary: ".internal.example" matches
    // "a.internal.example" but not "xinternal.example".
    if (host.ends_with(m.host) || (m.match_host && host == std::string_view(m.host).substr(1))) {
      if (m.port.empty() || m.port == port) return false;
    }
  }
  return true;
}

std::optional<proxy::URL> EnvProxyConfig::ProxyFor(std::string_view scheme, std::string_view host,
                                                   std::string_view port) const {
  const std::optional<proxy::URL>* p = nullptr;
  if (scheme == "https") {
    p = &https_proxy_;
  } else if (scheme == "http") {
    p = &http_proxy_;
  }
  // The pointer is null for a scheme other than http or https; the optional is empty when that
  // scheme's variable gave no proxy.
  if (!p || !*p) return std::nullopt;
  if (!UseProxy(host, port)) return std::nullopt;
  return **p;
}

}  // namespace qn::xnet
