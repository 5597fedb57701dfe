// Runs the process-wide HTTP client through real proxies to a real HTTPS server. Every peer is
// started here on loopback on a free port and stopped by its pid.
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

#include <gtest/gtest.h>

#include "log/log.h"
#include "peers.h"
#include "xnet/http.h"
#include "xnet/proxy/net.h"
#include "xnet/testing/servers.h"

namespace qn::xnet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Capture;
using testing::FreePort;
using testing::Process;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::WaitForPort;
using testing::WriteFile;

// A private CA, a server certificate for localhost/127.0.0.1 signed by it, and an HTTPS server.
class TlsServer {
 public:
  // The port is chosen before anything runs, because the server's command line needs it.
  explicit TlsServer(const fs::path& dir) : port_(FreePort()) {
    std::string d = dir.string();
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=qn-test-ca 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out srv.pem -days 2 -extfile ext.cnf 2>/dev/null";
    ok_ = std::system(cmd.c_str()) == 0;
    // With -www, s_server answers a GET with a status page, which is the 200 the tests look for.
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"openssl", "s_server", "-accept",
                                 "127.0.0.1:" + std::to_string(port_), "-cert", d + "/srv.pem",
                                 "-key", d + "/srv.key", "-www", "-quiet"},
        dir / "s_server.out");
    // The && skips the wait of up to 5 s when the certificates could not be made.
    ok_ = ok_ && WaitForPort(port_, 5s);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int port_;
  bool ok_ = false;
  std::unique_ptr<Process> server_;
};

// The directory and the TLS server are made once for the suite and shared by its tests, while the
// captured log is new for each test. The client's settings are process-wide, so each test calls
// NetSetup itself and TearDown puts the defaults back.
class ProxyIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test runs at the same time out of each other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("qn-proxy-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    tls_ = new TlsServer(*dir_);
  }
  static void TearDownTestSuite() {
    // The server goes first, since its output file lies in the directory removed next.
    delete tls_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a missing openssl is reported as
    // such and not as a proxy error.
    ASSERT_TRUE(tls_->ok()) << "openssl could not start a TLS server";
    // A new string for each test, so the password searches see nothing from earlier tests.
    log_ = std::make_shared<std::string>();
    log::UseWriter(std::make_unique<Capture>(log_), false);
    // Debug level lets the password searches cover the detailed messages too.
    log::SetLevel(log::kDebug);
    Timeouts t;
    t.connect = 5s;
    t.overall = 20s;
    SetTimeouts(t);
  }
  void TearDown() override {
    log::SetLevel(log::kInfo);
    // Clears the proxy and turns certificate checks back on, so that neither setting carries over
    // into the next test.
    ASSERT_TRUE(NetSetup("", false, false).ok());
  }
  // Takes the host as a parameter because some tests need a name and others an address; the
  // certificate is valid for both.
  std::string Url(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(tls_->port()) + "/";
  }

  static fs::path* dir_;
  static TlsServer* tls_;
  std::shared_ptr<std::string> log_;
};
fs::path* ProxyIntegration::dir_ = nullptr;
TlsServer* ProxyIntegration::tls_ = nullptr;

// Goes through three setups against the same server: system roots, embedded roots, and checks
// skipped. The first two must fail, because the authority was made by this suite and neither set
// of roots contains it.
TEST_F(ProxyIntegration, CertificateChecksStayOnUnlessSkipped) {
  ASSERT_TRUE(NetSetup("", false, false).ok());
  auto system_roots = Do({"GET", Url()});
  ASSERT_FALSE(system_roots.ok());

  ASSERT_TRUE(NetSetup("", true, false).ok());
  auto embedded = Do({"GET", Url("localhost")});
  ASSERT_FALSE(embedded.ok());
  EXPECT_NE(embedded.error().message().find(
                "SSL certificate problem: unable to get local issuer certificate"),
            std::string::npos)
      << embedded.error().message();

  // The 200 here shows that the server itself works, so the two failures above came from checking
  // the certificate.
  ASSERT_TRUE(NetSetup("", true, true).ok());
  auto skipped = Do({"GET", Url()});
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_EQ(skipped->status, 200);
}

// The system's roots are found where SSL_CERT_FILE or SSL_CERT_DIR point, as for every other
// TLS client on the host; the embedded roots stay as they are.
TEST_F(ProxyIntegration, SystemRootsFollowSslCertFileAndDir) {
  // OpenSSL looks up authorities in a directory by file names derived from a hash of the subject.
  // The rehash below creates those links; the copied file alone would not be found under its own
  // name.
  const fs::path hashed = *dir_ / "hashed-roots";
  fs::create_directories(hashed);
  fs::copy_file(*dir_ / "ca.pem", hashed / "qn-test-ca.pem", fs::copy_options::overwrite_existing);
  ASSERT_EQ(std::system(("openssl rehash " + hashed.string()).c_str()), 0);
  struct Case {
    std::string name;
    std::optional<std::string> file, dir;
  };
  // Each case sets one variable and unsets the other, so a success can be credited to the one
  // named.
  const Case cases[] = {
      {"SSL_CERT_FILE", (*dir_ / "ca.pem").string(), std::nullopt},
      {"SSL_CERT_DIR", std::nullopt, hashed.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dir);
    ASSERT_TRUE(NetSetup("", false, false).ok());
    for (std::string_view host : {"127.0.0.1", "localhost"}) {
      auto r = Do({"GET", Url(host)});
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
    }
    // The variable is still set at this point, so the failure shows that the embedded roots take
    // no notice of it.
    ASSERT_TRUE(NetSetup("", true, false).ok());
    auto embedded = Do({"GET", Url()});
    ASSERT_FALSE(embedded.ok());
    EXPECT_NE(embedded.error().message().find("SSL certificate problem"), std::string::npos)
        << embedded.error().message();
  }
  // Without the variables the private authority is unknown again.
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  // The loop's ScopedEnv objects have restored whatever the host had set, which need not be
  // nothing. Both variables are therefore unset explicitly before the last check.
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  ASSERT_TRUE(NetSetup("", false, false).ok());
  EXPECT_FALSE(Do({"GET", Url()}).ok());
}

// Sends requests through Squid, first plainly and then with the bypass variables set, and
// afterwards reads Squid's access log. The log is the real evidence, since a direct connection
// would also have returned 200.
TEST_F(ProxyIntegration, SquidTunnelsHttpsAndIgnoresNoProxy) {
  fs::path d = *dir_ / "squid";
  fs::create_directories(d);
  int port = FreePort();
  // The log and pid files stay inside the test's directory. Names such as localhost come from
  // /etc/hosts, and the name server is set to loopback so that lookups stay on the host.
  WriteFile(d / "squid.conf",
            "http_port 127.0.0.1:" + std::to_string(port) +
                "\nhttp_access allow all\naccess_log stdio:" + (d / "access.log").string() +
                "\ncache_log " + (d / "cache.log").string() +
                "\ncache_store_log none\npid_filename " + (d / "squid.pid").string() +
                "\ncoredump_dir " + d.string() +
                "\nhosts_file /etc/hosts\npinger_enable off\ncache deny all\n"
                "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n");
  // Squid has to write its logs here as the user proxy. The test therefore needs that user to
  // exist and the right to change ownership.
  ASSERT_EQ(std::system(("chown -R proxy:proxy " + d.string()).c_str()), 0);
  // With -N Squid stays in the foreground, so the forked pid is the server's own and Stop reaches
  // it.
  Process squid({"squid", "-N", "-f", (d / "squid.conf").string()}, d / "squid.out");
  ASSERT_TRUE(WaitForPort(port, 15s)) << ReadFile(d / "cache.log");

  ASSERT_TRUE(NetSetup("http://127.0.0.1:" + std::to_string(port), false, true).ok());
  auto r = Do({"GET", Url()});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);

  // An explicit proxy has no bypass list: NO_PROXY and no_proxy naming the destinations change
  // nothing, over HTTP (an absolute-form request) or HTTPS (CONNECT).
  testing::HttpServer plain(
      [](const testing::SeenRequest&) { return testing::HttpServer::Reply(200, "OK", "plain"); });
  {
    // Both spellings are set, since clients may read either. The inner scope restores them before
    // the log is examined.
    ScopedEnv upper("NO_PROXY", "127.0.0.1,localhost");
    ScopedEnv lower("no_proxy", "127.0.0.1,localhost");
    ASSERT_TRUE(NetSetup("http://127.0.0.1:" + std::to_string(port), false, true).ok());
    // Checks the proxy choice by itself, without traffic; the two requests after it check that the
    // choice is followed.
    EXPECT_EQ(ProxyForRequest(Url("localhost")), "http://127.0.0.1:" + std::to_string(port));
    auto https = Do({"GET", Url("localhost") + "via-connect"});
    EXPECT_TRUE(https.ok() && https->status == 200)
        << (https.ok() ? std::to_string(https->status) : https.error().message());
    auto http = Do({"GET", "http://127.0.0.1:" + std::to_string(plain.port()) + "/via-proxy"});
    EXPECT_TRUE(http.ok() && http->status == 200 && http->body == "plain")
        << (http.ok() ? std::to_string(http->status) + " " + http->body : http.error().message());
  }
  squid.Stop();  // flushes the access log
  const std::string access = ReadFile(d / "access.log");
  // This CONNECT to the address comes from the first request, before the variables were set. The
  // CONNECT to localhost and the absolute-form GET below come from inside the scope, so they show
  // that the bypass list was ignored.
  EXPECT_NE(access.find("CONNECT 127.0.0.1:" + std::to_string(tls_->port())), std::string::npos)
      << access;
  EXPECT_NE(access.find("CONNECT localhost:" + std::to_string(tls_->port())), std::string::npos)
      << access;
  EXPECT_NE(access.find("GET http://127.0.0.1:" + std::to_string(plain.port()) + "/via-proxy"),
            std::string::npos)
      << access;
}

// Connects once with the right password and once with a wrong one, then searches the captured log
// for both. The successful half matters as much as the refused one, as either could write the
// proxy address with its credentials.
TEST_F(ProxyIntegration, TinyproxyWithPasswordNeverLogsIt) {
  fs::path d = *dir_ / "tinyproxy";
  fs::create_directories(d);
  int port = FreePort();
  // LogLevel Connect makes tinyproxy record the CONNECT line that the test looks for below.
  WriteFile(d / "tinyproxy.conf", "Port " + std::to_string(port) +
                                      "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                                      (d / "tinyproxy.log").string() +
                                      "\"\nLogLevel Connect\nMaxClients 8\n"
                                      "BasicAuth qnuser s3cr3t-pw\n");
  ASSERT_EQ(std::system(("chown -R nobody " + d.string()).c_str()), 0);
  // The -d flag keeps tinyproxy in the foreground, so the destructor signals the right process.
  Process tinyproxy({"tinyproxy", "-d", "-c", (d / "tinyproxy.conf").string()},
                    d / "tinyproxy.out");
  ASSERT_TRUE(WaitForPort(port, 10s)) << ReadFile(d / "tinyproxy.out");
  std::string proxy = "127.0.0.1:" + std::to_string(port);

  ASSERT_TRUE(NetSetup("http://qnuser:s3cr3t-pw@" + proxy, false, true).ok());
  auto r = Do({"GET", Url()});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(ReadFile(d / "tinyproxy.log").find("CONNECT 127.0.0.1:" + std::to_string(tls_->port())),
            std::string::npos)
      << ReadFile(d / "tinyproxy.log");

  ASSERT_TRUE(NetSetup("http://qnuser:wrong-pw@" + proxy, false, true).ok());
  auto refused = Do({"GET", Url()});
  ASSERT_FALSE(refused.ok());
  // The error text is checked separately from the log, because callers may print it.
  EXPECT_EQ(refused.error().message().find("wrong-pw"), std::string::npos);
  EXPECT_EQ(log_->find("s3cr3t-pw"), std::string::npos) << *log_;
  EXPECT_EQ(log_->find("wrong-pw"), std::string::npos) << *log_;
}

TEST_F(ProxyIntegration, MicrosocksCarriesConnectionsByHostName) {
  fs::path d = *dir_ / "microsocks";
  fs::create_directories(d);
  int port = FreePort();
  std::string proxy = "127.0.0.1:" + std::to_string(port);
  // Held by pointer so that the proxy can be stopped halfway through the test.
  auto socks = std::make_unique<Process>(
      std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)},
      d / "open.out");
  ASSERT_TRUE(WaitForPort(port, 5s));

  ASSERT_TRUE(NetSetup("socks5://" + proxy, false, true).ok());
  auto r = Do({"GET", Url("localhost")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);

  // Without the proxy the same request cannot be dialled: it really went through it.
  socks.reset();
  // reset() has already reaped the proxy, so its port refuses connections. The expected message
  // names the proxy's address and not the server's, which is how the test knows where the client
  // dialled.
  auto down = Do({"GET", Url("localhost")});
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().message().find("dial tcp " + proxy + ": connect: connection refused"),
            std::string::npos)
      << down.error().message();
}

TEST_F(ProxyIntegration, MicrosocksWithUserAndPassword) {
  fs::path d = *dir_ / "microsocks-auth";
  fs::create_directories(d);
  int port = FreePort();
  std::string proxy = "127.0.0.1:" + std::to_string(port);
  // With -u and -P, microsocks demands a user name and password and turns away clients that offer
  // none.
  Process socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "qnuser", "-P",
                 "s0cks-pw"},
                d / "auth.out");
  ASSERT_TRUE(WaitForPort(port, 5s));

  ASSERT_TRUE(NetSetup("socks5://qnuser:s0cks-pw@" + proxy, false, true).ok());
  auto r = Do({"GET", Url("localhost")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);

  // The two cases fail at different steps of the SOCKS5 exchange: a wrong password is rejected
  // after it was sent, while a client without credentials fails when the method is agreed.
  struct Case {
    std::string uri;
    std::string want;
  } cases[] = {
      {"socks5://qnuser:bad-pw@" + proxy,
       "proxy: SOCKS5 proxy at " + proxy + " rejected username/password"},
      {"socks5://" + proxy, "proxy: SOCKS5 proxy at " + proxy + " requires authentication"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(NetSetup(c.uri, false, true).ok());
    auto failed = Do({"GET", Url("localhost")});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Get \"" + Url("localhost") + "\": " + c.want);
  }
  // The log began empty in SetUp, so these searches cover the accepted login as well as the two
  // failed ones.
  EXPECT_EQ(log_->find("s0cks-pw"), std::string::npos);
  EXPECT_EQ(log_->find("bad-pw"), std::string::npos);
}

}  // namespace
}  // namespace qn::xnet
