// Runs the process-wide HTTP client against real TLS servers that misbehave in one way each
// (python3's ssl module, tests/proxy/tls_peer.py): only TLS 1.2 or only TLS 1.3 offered, an
// expired certificate, a certificate for another name, a handshake cut short, silence before or
// after the handshake. Certificates come from the openssl CLI; everything stays on loopback.
#include <gtest/gtest.h>

#include "peers.h"
#include "xnet/http.h"

namespace qn::xnet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Process;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::WriteFile;

// A peer of tls_peer.py in `mode` with the certificate `cert` (a file stem in `dir`).
class Peer {
 public:
  // Starts the script and then reads its output file until the port appears, so the script picks
  // its own port and the test learns it afterwards. On failure port() stays 0, which the tests
  // check before they use a URL.
  Peer(const fs::path& dir, const std::string& mode, const std::string& cert) {
    // A file of its own: a file left by an earlier peer of the same kind would give its port.
    static int serial = 0;
    out_ = dir / (mode + "-" + cert + "-" + std::to_string(++serial) + ".out");
    // QN_SOURCE_DIR must be set to the root of the source tree, as a std::string cannot be built
    // from a null pointer.
    std::string script = std::string(std::getenv("QN_SOURCE_DIR")) + "/tests/proxy/tls_peer.py";
    // One key serves for every certificate, because the leaf certificates are all issued from the
    // same request, srv.csr.
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"python3", script, mode, (dir / (cert + ".pem")).string(),
                                 (dir / "srv.key").string()},
        out_);
    // Tries up to 200 times, 25 ms apart, so a script that never reports a port costs about 5 s.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::string text = ReadFile(out_);
      // Waits for the newline as well, since the file may be read in the middle of a write: "port
      // 41" could be the start of "port 41873". Adding 5 skips "port ".
      if (auto at = text.find("port ");
          at != std::string::npos && text.find('\n', at) != text.npos) {
        port_ = std::stoi(text.substr(at + 5));
      } else {
        std::this_thread::sleep_for(25ms);
      }
    }
  }
  int port() const { return port_; }
  std::string Url(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + "/x";
  }
  // Reads the file again on every call, so the text reflects what the peer has written up to that
  // moment.
  std::string output() const { return ReadFile(out_); }

 private:
  fs::path out_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

class TlsPeers : public ::testing::Test {
 protected:
  // Creates the certificates once for the suite, all in one directory. They differ in one property
  // each, such as names, dates or issuer, so that a failing case points to a single cause.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("qn-tls-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    WriteFile(*dir_ / "good.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // Neither the name nor the address matches, so the peer fails both when reached as localhost
    // and when reached as 127.0.0.1.
    WriteFile(*dir_ / "wrong.ext", "subjectAltName=DNS:wrong.example,IP:127.0.0.2\n");
    // Smallest configuration that "openssl ca" accepts. That command issues the expired
    // certificate, because it takes explicit start and end dates. It also keeps records, hence the
    // empty index.txt and the first serial number written below.
    WriteFile(*dir_ / "ca.cnf", "[ca]\ndefault_ca=c\n[c]\ndatabase=" + d +
                                    "/index.txt\nnew_certs_dir=" + d + "\nserial=" + d +
                                    "/serial\ndefault_md=sha256\npolicy=p\n"
                                    "unique_subject=no\n[p]\ncommonName=supplied\n");
    // Without these extensions the intermediate would not count as an authority, and the chain
    // through it would be refused.
    WriteFile(*dir_ / "int.ext",
              "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n");
    WriteFile(*dir_ / "index.txt", "");
    WriteFile(*dir_ / "serial", "01\n");
    // One chain of commands, so the first failure stops the rest. In chain.pem and forgedchain.pem
    // the leaf comes before its issuer, because a server's own certificate has to be first in the
    // file.
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=qn-tls-test-ca"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout srv.key -out srv.csr -subj /CN=localhost"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out good.pem -days 2 -extfile good.ext"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out wrong.pem -days 2 -extfile wrong.ext"
        " && openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in srv.csr"
        " -out expired.pem -notext -startdate 20200101000000Z -enddate 20200102000000Z"
        " -extfile good.ext"
        // Through an intermediate authority, served with its chain.
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout int.key -out int.csr -subj /CN=qn-tls-test-intermediate"
        " && openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out int.pem -days 2 -extfile int.ext"
        " && openssl x509 -req -in srv.csr -CA int.pem -CAkey int.key -CAcreateserial"
        " -out leaf.pem -days 2 -extfile good.ext && cat leaf.pem int.pem >chain.pem"
        // An impostor authority with the trusted authority's name and a key of its own.
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout impostor.key -out impostor.pem -days 2 -subj /CN=qn-tls-test-ca"
        " && openssl x509 -req -in srv.csr -CA impostor.pem -CAkey impostor.key"
        " -CAcreateserial -out forged.pem -days 2 -extfile good.ext"
        " && cat forged.pem impostor.pem >forgedchain.pem";
    // The parentheses send the output of every command to one file, which SetUp prints when a step
    // failed.
    ok_ = std::system(("(" + cmd + ") >" + d + "/openssl.out 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_) << ReadFile(*dir_ / "openssl.out");
    // Timeouts are process-wide and one test shortens them, so the defaults are set before and
    // after each test.
    SetTimeouts(Timeouts{});
  }
  void TearDown() override {
    SetTimeouts(Timeouts{});
    ASSERT_TRUE(NetSetup("", false, false).ok());
  }
  // Trust the test authority only, as the system's roots.
  ScopedEnv TrustTestCA() { return ScopedEnv("SSL_CERT_FILE", (*dir_ / "ca.pem").string()); }

  static inline fs::path* dir_ = nullptr;
  static inline bool ok_ = false;
};

// Turns success and failure alike into one string, so a table can state either with a single
// comparison: "status 200 ok" for an answer, otherwise the error's message.
std::string Outcome(const Result<Response>& r) {
  return r.ok() ? "status " + std::to_string(r->status) + " " + r->body : r.error().message();
}

TEST_F(TlsPeers, VersionsCertificatesAndNames) {
  // The result has to be kept in a variable. As an unnamed temporary it would be destroyed at once
  // and the variable restored before the first request.
  auto ca = TrustTestCA();
  Peer tls12(*dir_, "tls12", "good");
  Peer tls13(*dir_, "tls13", "good");
  Peer expired(*dir_, "serve", "expired");
  Peer wrong(*dir_, "serve", "wrong");
  Peer chain(*dir_, "serve", "chain");
  Peer leaf_alone(*dir_, "serve", "leaf");
  Peer forged(*dir_, "serve", "forged");
  Peer forged_chain(*dir_, "serve", "forgedchain");
  // Port 0 means that a peer did not start. Checking here shows its own output, where the table
  // would report a confusing connection error.
  for (const Peer* p :
       {&tls12, &tls13, &expired, &wrong, &chain, &leaf_alone, &forged, &forged_chain}) {
    ASSERT_NE(p->port(), 0) << p->output();
  }
  // The last three failures differ in what the client can see. With the leaf alone the link to the
  // trusted root is missing. The forged leaf names the trusted authority, but that authority's key
  // did not sign it. With the impostor sent along the chain is complete, yet ends in a self-signed
  // certificate that is not trusted. The expired and wrong-name peers also run with checks
  // skipped, which shows that they work otherwise.
  struct Case {
    std::string name, url;
    bool skip_certs;
    std::string want;  // the outcome, or the error's text after the request's name
  } cases[] = {
      {"TLS 1.2 only, by address", tls12.Url(), false, "status 200 ok"},
      {"TLS 1.2 only, by name", tls12.Url("localhost"), false, "status 200 ok"},
      {"TLS 1.3 only", tls13.Url(), false, "TLS handshake failed: the server sent a fatal alert"},
      {"expired", expired.Url(), false, "SSL certificate problem: certificate has expired"},
      {"expired, checks skipped", expired.Url(), true, "status 200 ok"},
      {"wrong name", wrong.Url("localhost"), false,
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"wrong address", wrong.Url(), false,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"wrong name, checks skipped", wrong.Url("localhost"), true, "status 200 ok"},
      {"through an intermediate", chain.Url("localhost"), false, "status 200 ok"},
      {"intermediate not sent", leaf_alone.Url(), false,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"issuer named like the trusted authority, signed by another key", forged.Url(), false,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"the impostor authority sent along", forged_chain.Url(), false,
       "SSL certificate problem: self-signed certificate in certificate chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up again for each case, because skipping the checks is a process-wide setting and not
    // part of the request.
    ASSERT_TRUE(NetSetup("", false, c.skip_certs).ok());
    auto r = Do({"GET", c.url});
    // Expected errors are written in the table without their common start, Get "URL": , which is
    // added here from the case's own URL.
    if (c.want.starts_with("status")) {
      EXPECT_EQ(Outcome(r), c.want);
    } else {
      EXPECT_EQ(Outcome(r), "Get \"" + c.url + "\": " + c.want);
    }
  }
}

TEST_F(TlsPeers, KeptAliveTlsConnectionCarriesManyRequests) {
  auto ca = TrustTestCA();
  Peer peer(*dir_, "serve", "good");
  ASSERT_NE(peer.port(), 0) << peer.output();
  ASSERT_TRUE(NetSetup("", false, false).ok());
  for (int i = 0; i < 5; ++i) {
    // The result is compared fatally, so a failed request stops the test before the connections
    // are counted.
    auto r = Do({"POST", peer.Url(), {{"Content-Type", "application/json"}}, "{}"});
    ASSERT_EQ(Outcome(r), "status 200 ok");
  }
  // One connection and one handshake for all of them.
  std::string out = peer.output();
  size_t connections = 0;
  // Counts the word in the peer's output. The step past each match keeps find from returning the
  // same position again.
  for (size_t at = 0; (at = out.find("connection", at)) != std::string::npos; ++at) ++connections;
  EXPECT_EQ(connections, 1u) << out;
}

// TLS to an HTTPS proxy, CONNECT inside it, and the server's TLS inside the tunnel.
TEST_F(TlsPeers, HttpsProxyCarriesTlsInsideTls) {
  auto ca = TrustTestCA();
  Peer proxy(*dir_, "proxy", "good");
  Peer server(*dir_, "serve", "good");
  ASSERT_NE(proxy.port(), 0) << proxy.output();
  ASSERT_NE(server.port(), 0) << server.output();
  // The proxy is named localhost and certificate checks stay on, so the proxy's certificate has to
  // be valid for that name just as the server's is.
  ASSERT_TRUE(NetSetup("https://localhost:" + std::to_string(proxy.port()), false, false).ok());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Outcome(Do({"GET", server.Url("localhost")})), "status 200 ok");
  // The answers alone would look the same without a proxy; the CONNECT line in its output shows
  // that the tunnel was used.
  EXPECT_NE(proxy.output().find("CONNECT localhost:" + std::to_string(server.port())),
            std::string::npos)
      << proxy.output();
}

// Three peers stop answering at different points, and the client has to report each with its own
// message. The closed connection is noticed directly, while the two silent peers are given up
// after their time limit.
TEST_F(TlsPeers, CutAndSilentHandshakesAndSilentServers) {
  auto ca = TrustTestCA();
  Peer truncated(*dir_, "truncated", "good");
  Peer silent(*dir_, "silent", "good");
  Peer stall(*dir_, "stall", "good");
  for (const Peer* p : {&truncated, &silent, &stall}) ASSERT_NE(p->port(), 0) << p->output();
  Timeouts t;
  // Short limits keep the silent cases quick. Each of the two governs one case: the handshake
  // limit the peer that never starts TLS, the header limit the one that goes quiet afterwards.
  t.tls_handshake = 300ms;
  t.response_header = 300ms;
  SetTimeouts(t);
  ASSERT_TRUE(NetSetup("", false, false).ok());
  struct Case {
    std::string name, url, want;
  } cases[] = {
      {"handshake cut short", truncated.Url(),
       "TLS handshake failed: connection closed by the server"},
      {"no handshake at all", silent.Url(), "net/http: TLS handshake timeout"},
      {"silent after the handshake", stall.Url(), "net/http: timeout awaiting response headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Outcome(Do({"GET", c.url})), "Get \"" + c.url + "\": " + c.want);
    // The bound is loose next to the 300 ms limits, to allow for a slow machine, but still catches
    // a client that goes on waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace qn::xnet
