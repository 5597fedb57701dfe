#include "xnet/proxy/url.h"

#include <gtest/gtest.h>

#include "xnet/proxy/proxy.h"

namespace qn::proxy {
namespace {

TEST(ParseURL, Parts) {
  auto u = ParseURL("SOCKS5://us%40er:p%3Ass@proxy.local:1080/x?y");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->user, "us@er");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "proxy.local:1080");
  EXPECT_EQ(u->Hostname(), "proxy.local");
  EXPECT_EQ(u->Port(), "1080");
  EXPECT_EQ(u->path, "/x?y");

  auto v6 = ParseURL("http://[::1]:3128");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "3128");

  // "host:port" without a scheme reads as scheme "host" with an opaque rest.
  auto bare = ParseURL("localhost:8080");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->scheme, "localhost");
  EXPECT_EQ(bare->host, "");
}

TEST(ParseURL, ErrorsNeverShowThePassword) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"socks5://u:secret@h:x1", R"(parse "socks5://u:xxxxx@h:x1": invalid port ":x1" after host)"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"http://u:secret@h:1%zz",
       R"(parse "http://u:xxxxx@h:1%zz": invalid port ":1%zz" after host)"},
      {"http://u:%zz@h", R"(parse "http://u:xxxxx@h": invalid URL escape "%zz")"},
      {"http://h\n", R"(parse "http://h\n": net/url: invalid control character in URL)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_FALSE(u.ok()) << c.raw;
    EXPECT_EQ(u.error().message(), c.want);
    EXPECT_EQ(u.error().message().find("secret"), std::string::npos);
  }
}

TEST(FromURL, AddressesAndErrors) {
  struct Case {
    const char* raw;
    const char* want_addr;   // empty when an error is expected
    const char* want_error;  // empty on success
  } cases[] = {
      {"socks5://proxyhost", "proxyhost:1080", ""},
      {"socks://127.0.0.1:1081", "127.0.0.1:1081", ""},
      {"socks5://[::1]", "[::1]:1080", ""},
      {"socks5://proxyhost:0", "", "proxy: invalid port in proxyhost:0"},
      {"socks5://proxyhost:65536", "", "proxy: invalid port in proxyhost:65536"},
      {"socks5://proxyhost:", "", "proxy: invalid Host proxyhost:"},
      {"http://proxyhost:3128", "", "proxy: unknown scheme: http"},
      {"socks5:opaque", "", "proxy: invalid URL"},
      {"//proxyhost:1080", "", "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << c.raw;
    auto d = FromURL(&*u, Direct());
    if (*c.want_error) {
      ASSERT_FALSE(d.ok()) << c.raw;
      EXPECT_EQ(d.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.raw << ": " << d.error().message();
    auto* socks = dynamic_cast<Socks5Dialer*>(d->get());
    ASSERT_NE(socks, nullptr);
    EXPECT_EQ(socks->addr(), c.want_addr);
  }
  EXPECT_EQ(FromURL(nullptr, Direct()).error().message(), "proxy: invalid URL");
}

TEST(FromURL, TakesCredentials) {
  auto u = ParseURL("socks5://alice:s3cret@127.0.0.1:1080");
  ASSERT_TRUE(u.ok());
  auto d = FromURL(&*u, Direct());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(dynamic_cast<Socks5Dialer&>(**d).user(), "alice");
}

}  // namespace
}  // namespace qn::proxy
