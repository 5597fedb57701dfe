// The per-request HTTP proxy taken from the environment: HTTPS_PROXY for https URLs, HTTP_PROXY
// for http URLs (each also in lower case), minus the NO_PROXY exclusions. The variables are read
// once, when the configuration is made.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/proxy/net.h"
#include "xnet/proxy/url.h"

namespace qn::xnet {

class EnvProxyConfig {
 public:
  // Reads the variables through `getenv` (the process environment by default).
  static EnvProxyConfig FromEnvironment(
      const std::function<std::string(const char*)>& getenv = nullptr);

  // The proxy for a request to `scheme`://`host`:`port`, or nullopt to go direct. Loopback
  // destinations ("localhost", 127.0.0.0/8, ::1) never use a proxy.
  std::optional<proxy::URL> ProxyFor(std::string_view scheme, std::string_view host,
                                     std::string_view port) const;

  bool any() const { return http_proxy_ || https_proxy_; }

 private:
  struct IPMatch {
    proxy::IP ip;
    std::string port;
  };
  struct DomainMatch {
    std::string host;  // begins with "."
    std::string port;
    bool match_host;  // also matches the host without the leading "."
  };
  bool UseProxy(std::string_view host, std::string_view port) const;

  std::optional<proxy::URL> http_proxy_;
  std::optional<proxy::URL> https_proxy_;
  bool no_proxy_all_ = false;
  std::vector<proxy::IPNet> cidr_matchers_;
  std::vector<IPMatch> ip_matchers_;
  std::vector<DomainMatch> domain_matchers_;
};

}  // namespace qn::xnet
