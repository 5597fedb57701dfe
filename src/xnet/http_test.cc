#include "xnet/http.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>

#include <thread>

#include "base/fatal_error.h"
#include "core/task/queue.h"
#include "eventually.h"
#include "log/log.h"
#include "xnet/dial.h"
#include "xnet/proxy/proxy.h"
#include "xnet/roots.h"
#include "xnet/testing/servers.h"

namespace qn::xnet {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::RelaySocksServer;
using testing::SeenRequest;

// Collects log lines for assertions.
class Capture : public log::LineWriter {
 public:
  explicit Capture(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  void WriteLine(std::string_view line) override { out_->append(line); }

 private:
  std::shared_ptr<std::string> out_;
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<std::string>();
    log::UseWriter(std::make_unique<Capture>(log_), false);
    log::SetLevel(log::kDebug);
    SetTimeouts(Timeouts{});
    ASSERT_TRUE(NetSetup("", false, false).ok());
  }
  void TearDown() override {
    log::SetLevel(log::kInfo);
    SetTimeouts(Timeouts{});
    ASSERT_TRUE(NetSetup("", false, false).ok());
  }
  std::shared_ptr<std::string> log_;
};

std::string HeaderValue(const SeenRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
  }
  return "<none>";
}

TEST_F(HttpTest, SendsExactlyWhatIsGivenAndReusesTheConnection) {
  HttpServer server([](const SeenRequest& r) {
    if (r.request_line.starts_with("GET /moved")) {
      return HttpServer::Reply(302, "Found", "", "Location: /elsewhere\r\n");
    }
    return HttpServer::Reply(201, "Created", "made", "X-One: 1\r\nX-Two:  2 \r\n");
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto r = Do({"POST",
               base + "/hosts/5?x=1",
               {{"X-Token", "abc"}, {"Content-Encoding", "gzip"}},
               "payload"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  ASSERT_EQ(r->headers.size(), 3u);
  EXPECT_EQ(r->headers[1].name, "X-One");
  EXPECT_EQ(r->headers[2].value, "2");

  auto moved = Do({"GET", base + "/moved"});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->redirect_url, base + "/elsewhere");

  auto del = Do({"DELETE", base + "/x"});
  ASSERT_TRUE(del.ok());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);  // the redirect was not followed
  EXPECT_EQ(seen[0].request_line, "POST /hosts/5?x=1 HTTP/1.1");
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(HeaderValue(seen[0], "X-Token"), "abc");
  EXPECT_EQ(HeaderValue(seen[0], "Content-Length"), "7");
  for (const char* absent : {"Accept", "Content-Type", "Expect", "User-Agent", "Accept-Encoding"}) {
    EXPECT_EQ(HeaderValue(seen[0], absent), "<none>") << absent;
  }
  EXPECT_EQ(seen[2].request_line, "DELETE /x HTTP/1.1");
  EXPECT_EQ(server.connections(), 1);
  for (const auto& s : seen) EXPECT_EQ(s.connection, 1);
}

// A broken answer is an error that says what was wrong, and its connection is never used again.
TEST_F(HttpTest, MalformedAnswersFailClearlyAndDropTheConnection) {
  const std::string close(HttpServer::kClose);
  struct Case {
    std::string reply, error;
  } cases[] = {
      {"HTTP/1.1 OK 200\r\n\r\n", "malformed HTTP response: bad status line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "malformed HTTP response: bad chunk size"},
      {close + "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n",
       "malformed HTTP response: connection closed before the end of the headers"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
       "malformed HTTP response: body longer than announced"},
      {close + "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       "malformed HTTP response: unexpected EOF in the body"},
      {close, "empty reply from server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    HttpServer server([&](const SeenRequest& r) {
      return r.request_line.starts_with("GET /bad") ? c.reply : HttpServer::Reply(200, "OK", "");
    });
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto r = Do({"GET", base + "/bad"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Get \"" + base + "/bad\": " + c.error);
    EXPECT_TRUE(Do({"GET", base + "/good"}).ok());
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST_F(HttpTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  HttpServer server([](const SeenRequest& r) {
    if (r.request_line.starts_with("HEAD"))
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
    return HttpServer::Reply(200, "OK", "x");
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  Timeouts t;
  t.idle = 200ms;
  SetTimeouts(t);
  ASSERT_TRUE(Do({"GET", url}).ok());
  ASSERT_TRUE(Do({"GET", url}).ok());
  EXPECT_EQ(server.connections(), 1);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Do({"HEAD", url}).ok());
  EXPECT_EQ(server.connections(), 2);
  // The answer to HEAD announced a body that never comes: the connection stays usable.
  ASSERT_TRUE(Do({"GET", url}).ok());
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpTest, DialFailureKeepsTheDialersText) {
  std::string addr;
  {
    HttpServer closed([](const SeenRequest&) { return std::string(); });
    addr = closed.addr();
  }
  auto r = Do({"GET", "http://" + addr + "/x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"http://" + addr + "/x\": dial tcp " + addr + ": connect: connection refused");
  EXPECT_NE(log_->find("Dial(true, tcp, " + addr + ", 30s, 0s) failed: dial tcp " + addr +
                       ": connect: connection refused"),
            std::string::npos)
      << *log_;
}

TEST(DialTest, SocketIsNonBlockingWithKeepAliveOfThreeQuartersOfTheTimeout) {
  HttpServer server([](const SeenRequest&) { return std::string(); });
  auto conn = Dial(true, "tcp", server.addr(), 30s, 0s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  int on = 0, idle = 0, interval = 0;
  socklen_t len = sizeof(int);
  ::getsockopt(conn->get(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  ::getsockopt(conn->get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  ::getsockopt(conn->get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 23);  // 22.5 s rounded up to whole seconds
  EXPECT_EQ(interval, 23);
  EXPECT_NE(::fcntl(conn->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(HttpTest, ResponseHeaderTimeout) {
  HttpServer silent([](const SeenRequest&) { return std::string(); });
  Timeouts t;
  t.response_header = 300ms;
  SetTimeouts(t);
  auto start = std::chrono::steady_clock::now();
  auto r = Do({"GET", "http://" + silent.addr() + "/slow"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"http://" + silent.addr() +
                                     "/slow\": net/http: timeout awaiting response headers");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpTest, OverallTimeoutCancelsWithTwoWarnings) {
  HttpServer silent([](const SeenRequest&) { return std::string(); });
  Timeouts t;
  t.response_header = 0ms;
  t.overall = 400ms;
  SetTimeouts(t);
  auto r = Do({"GET", "http://" + silent.addr() + "/v2/hosts?a=b"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"http://" + silent.addr() +
                                     "/v2/hosts?a=b\": context deadline exceeded "
                                     "(Client.Timeout exceeded while awaiting headers)");
  EXPECT_NE(log_->find("Cancelling request with uri \"/v2/hosts?a=b\""), std::string::npos);
  EXPECT_NE(log_->find("Request with uri \"/v2/hosts?a=b\" successfully cancelled after "),
            std::string::npos)
      << *log_;

  // The request's own limit wins over the client's.
  t.overall = 60s;
  SetTimeouts(t);
  Request req{"GET", "http://" + silent.addr() + "/x"};
  req.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Do(req).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpTest, CancelSignalAbandonsTheRequest) {
  HttpServer silent([](const SeenRequest&) { return std::string(); });
  task::Done done;
  Request req{"GET", "http://" + silent.addr() + "/wait?x=1"};
  req.cancel = &done;
  // Cancels once the request is in flight (the server has read it and stays silent).
  std::thread closer([&] {
    EXPECT_TRUE(qn::testing::Eventually([&] { return !silent.requests().empty(); },
                                        "the request's arrival at the server"));
    done.Close();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Do(req);
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"http://" + silent.addr() + "/wait?x=1\": net/http: request canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(log_->find("Cancelling request with uri \"/wait?x=1\""), std::string::npos);
  EXPECT_NE(log_->find("Request with uri \"/wait?x=1\" successfully cancelled after "),
            std::string::npos);
}

TEST_F(HttpTest, SocksModeSendsTheHostNameAndReusesTheTunnel) {
  HttpServer server([](const SeenRequest&) { return HttpServer::Reply(200, "OK", "hi"); });
  RelaySocksServer socks;
  ASSERT_TRUE(NetSetup("socks5://" + socks.addr(), false, false).ok());
  std::string url = "http://localhost:" + std::to_string(server.port()) + "/a";
  for (int i = 0; i < 3; ++i) {
    auto r = Do({"GET", url});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "hi");
  }
  EXPECT_EQ(socks.destinations(),
            std::vector<std::string>{"name localhost:" + std::to_string(server.port())});
  EXPECT_EQ(socks.connections(), 1);
  EXPECT_EQ(HeaderValue(server.requests()[0], "Host"),
            "localhost:" + std::to_string(server.port()));

  // Link-local addresses have no exception in SOCKS mode.
  EXPECT_EQ(ProxyForRequest("http://169.254.169.254/latest"), "");

  // A SOCKS error reaches the caller with the dialer's text; the exchange with the proxy
  // counts as dialing and gets the connect time-out.
  Timeouts t;
  t.connect = 300ms;
  SetTimeouts(t);
  ASSERT_TRUE(NetSetup("socks5://user:pw@" + server.addr(), false, false).ok());
  auto r = Do({"GET", "http://localhost:1/x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"http://localhost:1/x\": proxy: failed to read greeting from SOCKS5 proxy at " +
                server.addr() + ": read: i/o timeout");
}

TEST_F(HttpTest, HttpProxyModeAndLinkLocalException) {
  // A plain-HTTP forward proxy: the request line carries the absolute URL.
  HttpServer fake_proxy([](const SeenRequest&) { return HttpServer::Reply(200, "OK", "proxied"); });
  ASSERT_TRUE(NetSetup("http://u:secret@" + fake_proxy.addr(), false, false).ok());
  auto r = Do({"GET", "http://10.20.30.40:8080/v2/x"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "proxied");
  auto seen = fake_proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET http://10.20.30.40:8080/v2/x HTTP/1.1");
  EXPECT_EQ(HeaderValue(seen[0], "Proxy-Authorization"), "Basic dTpzZWNyZXQ=");

  EXPECT_EQ(ProxyForRequest("http://169.254.169.254/latest/meta-data"), "");
  EXPECT_EQ(ProxyForRequest("https://api.example/v2"), "http://" + fake_proxy.addr());
  EXPECT_EQ(log_->find("secret"), std::string::npos);
}

TEST_F(HttpTest, ProxyChoiceFromSettings) {
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "SOCKS_SERVER",
                        "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(v);
  }
  ::setenv("HTTPS_PROXY", "http://10.1.1.1:3128", 1);
  // Empty: the environment is not consulted.
  ASSERT_TRUE(NetSetup("", false, false).ok());
  EXPECT_EQ(ProxyForRequest("https://api.example/"), "");
  // "auto" without SOCKS variables: the HTTP proxy of the environment.
  ASSERT_TRUE(NetSetup("auto", false, false).ok());
  EXPECT_EQ(ProxyForRequest("https://api.example/"), "http://10.1.1.1:3128");
  EXPECT_EQ(ProxyForRequest("http://api.example/"), "");

  // "auto" with ALL_PROXY as host:port: SOCKS5 at that address.
  RelaySocksServer socks;
  HttpServer server([](const SeenRequest&) { return HttpServer::Reply(200, "OK", ""); });
  ::setenv("ALL_PROXY", socks.addr().c_str(), 1);
  ASSERT_TRUE(NetSetup("auto", false, false).ok());
  EXPECT_EQ(ProxyForRequest("https://api.example/"), "");
  ASSERT_TRUE(Do({"GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/"}).ok());
  EXPECT_EQ(socks.destinations().size(), 1u);
  ::unsetenv("ALL_PROXY");
  ::unsetenv("HTTPS_PROXY");

  struct Case {
    const char* uri;
    const char* want;
  } errors[] = {
      {"ftp://proxy.example:21", "unknown scheme ftp"},
      {"socks5://proxyhost:0", "proxy: invalid port in proxyhost:0"},
      {"socks5://u:secret@proxyhost:x",
       R"(parse "socks5://u:xxxxx@proxyhost:x": invalid port ":x" after host)"},
  };
  for (const auto& c : errors) EXPECT_EQ(NetSetup(c.uri, false, false).message(), c.want);
}

TEST(Roots, EmbeddedBundleParsesAndGarbageIsInvalidPEM) {
  auto parsed = ParseRootsPEM(EmbeddedRootsPEM());
  ASSERT_TRUE(parsed.ok());
  EXPECT_GT((*parsed)->size(), 50u);
  EXPECT_EQ(ParseRootsPEM("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                          "-----END CERTIFICATE-----\n")
                .error()
                .message(),
            "invalid PEM");
  EXPECT_EQ(ParseRootsPEM("").error().message(), "invalid PEM");
  EXPECT_EQ(loadCaRootCerts().get(), loadCaRootCerts().get());  // parsed once
}

TEST(Roots, ACertificateNamedByBothTheBundleAndTheDirectoryIsHeldOnce) {
  // The first four certificates of the embedded bundle: three in a bundle file, all four as
  // single files of a directory (with a second name for one of them, as hashed directories have).
  const std::string_view all = EmbeddedRootsPEM();
  std::vector<std::string> certs;
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";
  for (size_t at = 0; certs.size() < 4;) {
    const size_t begin = all.find("-----BEGIN CERTIFICATE-----", at);
    const size_t end = all.find(kEnd, begin);
    ASSERT_NE(end, std::string_view::npos);
    certs.emplace_back(all.substr(begin, end + kEnd.size() - begin));
    at = end;
  }
  const std::filesystem::path dir = ::testing::TempDir() + "roots";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "certs");
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  write(dir / "bundle.pem", certs[0] + certs[1] + certs[2]);
  for (size_t i = 0; i < certs.size(); ++i) {
    write(dir / "certs" / fmt::format("c{}.pem", i), certs[i]);
  }
  std::filesystem::create_symlink("c0.pem", dir / "certs" / "abcd1234.0");

  RootCerts roots;
  EXPECT_EQ(roots.AddFile((dir / "bundle.pem").string()), 3u);
  EXPECT_EQ(roots.AddFile((dir / "bundle.pem").string()), 0u);
  EXPECT_EQ(roots.AddDir((dir / "certs").string()), 1u);
  EXPECT_EQ(roots.size(), 4u);

  auto loaded = LoadSystemRoots({(dir / "bundle.pem").string(), (dir / "certs").string()});
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)->size(), 4u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qn::xnet
