/*
 * Checks proxy selection and NO_PROXY exclusions against made-up environments, so the variables of
 * the real process play no part. Each test builds a configuration from a map and asks it for the
 * proxy of a scheme, host and port.
 */
#include "xnet/env_proxy.h"

#include <map>

#include <gtest/gtest.h>

namespace qn::xnet {
namespace {

EnvProxyConfig Make(std::map<std::string, std::string> env) {
  // The map is captured by value, and a missing name yields an empty string, which the
  // configuration treats as unset.
  return EnvProxyConfig::FromEnvironment([env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// "direct" stands for an empty result, so a wrong decision shows up as a readable mismatch.
std::string HostOf(const std::optional<proxy::URL>& u) { return u ? u->host : "direct"; }

TEST(EnvProxyConfig, SchemesAndLowerCaseVariables) {
  // Only the lower-case https variable is set, so it is used; both http forms are set, and the
  // upper-case one must win.
  auto cfg = Make({{"https_proxy", "10.0.0.5:3128"},
                   {"HTTP_PROXY", "http://10.0.0.6:8080"},
                   {"http_proxy", "http://ignored:1"}});
  EXPECT_EQ(HostOf(cfg.ProxyFor("https", "api.example", "443")), "10.0.0.5:3128");
  EXPECT_EQ(cfg.ProxyFor("https", "api.example", "443")->scheme, "http");
  EXPECT_EQ(HostOf(cfg.ProxyFor("http", "api.example", "80")), "10.0.0.6:8080");
  EXPECT_FALSE(Make({{"HTTP_PROXY", "http://p:1"}}).ProxyFor("https", "a.example", "443"));
  EXPECT_FALSE(Make({}).any());
}

TEST(EnvProxyConfig, NoProxyRules) {
  // Mixed case and stray spaces must be normalised, and ":99" has no host, so it must exclude
  // nothing.
  auto cfg = Make({{"HTTPS_PROXY", "http://p:3128"},
                   {"no_proxy",
                    " Internal.Example, *.corp.example ,.dot.example,10.0.0.0/8,"
                    "192.168.1.1:8443,fd00::1,host.example:443,:99"}});
  struct Case {
    const char* host;
    const char* port;
    bool proxied;
  } cases[] = {
      {"localhost", "443", false},
      {"127.0.0.9", "443", false},
      {"::1", "443", false},
      {"internal.example", "443", false},
      {"a.internal.example", "443", false},
      {"INTERNAL.EXAMPLE", "443", false},
      {"xinternal.example", "443", true},
      {"corp.example", "443", true},
      {"b.corp.example", "443", false},
      {"dot.example", "443", true},
      {"a.dot.example", "443", false},
      {"10.200.0.1", "443", false},
      {"11.0.0.1", "443", true},
      {"192.168.1.1", "8443", false},
      {"192.168.1.1", "443", true},
      {"fd00::1", "443", false},
      {"host.example", "443", false},
      {"host.example", "8443", true},
      {"api.example", "443", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfg.ProxyFor("https", c.host, c.port).has_value(), c.proxied)
        << c.host << ":" << c.port;
  }
  EXPECT_FALSE(Make({{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}).ProxyFor("https", "a", "443"));
}

}  // namespace
}  // namespace qn::xnet
