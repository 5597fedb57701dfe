#include "xnet/proxy/proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace qn::proxy {
namespace {

using namespace std::chrono_literals;

// One step of a scripted peer: read that many bytes, or send these bytes.
struct Read {
  size_t n;
};
using Step = std::variant<Read, std::string>;

// A TCP server on loopback that accepts one connection, plays its script, records what it
// read, and closes the connection. Stands in for SOCKS servers that misbehave in ways real ones do
// not.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    Join();
  }
  const std::string& addr() const { return addr_; }
  // What the peer read; waits until the client has closed the connection.
  const std::string& received() {
    Join();
    return received_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void Run() {
    UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    if (!conn) return;
    for (const Step& step : script_) {
      if (const auto* r = std::get_if<Read>(&step)) {
        std::string buf(r->n, '\0');
        size_t got = 0;
        while (got < r->n) {
          ssize_t k = ::recv(conn.get(), buf.data() + got, r->n - got, 0);
          if (k <= 0) return;
          got += static_cast<size_t>(k);
        }
        received_ += buf;
      } else {
        const auto& s = std::get<std::string>(step);
        if (::send(conn.get(), s.data(), s.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  UniqueFd listener_;
  std::string addr_;
  std::vector<Step> script_;
  std::string received_;
  std::thread thread_;
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

Socks5Dialer MakeSocks(const std::string& addr, const char* user = "", const char* pw = "") {
  Auth auth{user, pw};
  Socks5Dialer d("tcp", addr, &auth, std::make_shared<DirectDialer>());
  d.set_handshake_timeout(2s);
  return d;
}

const std::string kNoAuthOk = Bytes({5, 0});
const std::string kConnectOk = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});

TEST(Socks5, TunnelsToTheHostName) {
  ScriptedPeer peer(
      {Read{3}, kNoAuthOk, Read{18}, Bytes({5, 0, 0, 3, 4}) + "bind" + Bytes({0, 80}) + "hello"});
  auto d = MakeSocks(peer.addr());
  auto conn = d.Dial("tcp", "api.example:443");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  char buf[5];
  ASSERT_TRUE(ReadFull(conn->get(), buf, 5, Clock::now() + 2s).ok());
  EXPECT_EQ(std::string(buf, 5), "hello");
  conn->reset();
  EXPECT_EQ(peer.received(),
            Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 11}) + "api.example" + Bytes({0x01, 0xbb}));
}

TEST(Socks5, SendsIPAddressesInBinaryForm) {
  ScriptedPeer v4({Read{3}, kNoAuthOk, Read{10}, kConnectOk});
  ASSERT_TRUE(MakeSocks(v4.addr()).Dial("tcp", "10.1.2.3:80").ok());
  EXPECT_EQ(v4.received().substr(3), Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}));

  ScriptedPeer v6({Read{3}, kNoAuthOk, Read{22}, kConnectOk});
  ASSERT_TRUE(MakeSocks(v6.addr()).Dial("tcp6", "[::1]:80").ok());
  EXPECT_EQ(v6.received().substr(3),
            Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}));
}

TEST(Socks5, UserAndPassword) {
  ScriptedPeer peer({Read{4}, Bytes({5, 2}), Read{11}, Bytes({1, 0}), Read{10}, kConnectOk});
  auto conn = MakeSocks(peer.addr(), "alice", "pw1").Dial("tcp", "10.0.0.1:80");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  conn->reset();
  EXPECT_EQ(peer.received().substr(0, 15),
            Bytes({5, 2, 0, 2, 1, 5}) + "alice" + Bytes({3}) + "pw1");
}

TEST(Socks5, OverlongUserOffersOnlyNoAuthentication) {
  ScriptedPeer peer({Read{3}, kNoAuthOk, Read{10}, kConnectOk});
  std::string user(300, 'u');
  ASSERT_TRUE(MakeSocks(peer.addr(), user.c_str(), "pw").Dial("tcp", "10.0.0.1:80").ok());
  EXPECT_EQ(peer.received().substr(0, 3), Bytes({5, 1, 0}));
}

TEST(Socks5, MisbehavingProxies) {
  struct Case {
    const char* name;
    const char* user;
    std::string target;
    std::vector<Step> script;
    std::string want;  // after "proxy: " and the proxy address where "@" stands
  } cases[] = {
      {"version 4",
       "",
       "h:80",
       {Read{3}, Bytes({4, 0})},
       "SOCKS5 proxy at @ has unexpected version 4"},
      {"method 0xFF",
       "",
       "h:80",
       {Read{3}, Bytes({5, 0xff})},
       "SOCKS5 proxy at @ requires authentication"},
      {"login refused",
       "u",
       "h:80",
       {Read{4}, Bytes({5, 2}), Read{5}, Bytes({1, 1})},
       "SOCKS5 proxy at @ rejected username/password"},
      {"reply 5",
       "",
       "h:80",
       {Read{3}, kNoAuthOk, Read{8}, Bytes({5, 5, 0, 1})},
       "SOCKS5 proxy at @ failed to connect: connection refused"},
      {"reply 2",
       "",
       "h:80",
       {Read{3}, kNoAuthOk, Read{8}, Bytes({5, 2, 0, 1})},
       "SOCKS5 proxy at @ failed to connect: connection forbidden"},
      {"reply 9",
       "",
       "h:80",
       {Read{3}, kNoAuthOk, Read{8}, Bytes({5, 9, 0, 1})},
       "SOCKS5 proxy at @ failed to connect: unknown error"},
      {"address type 7",
       "",
       "h:80",
       {Read{3}, kNoAuthOk, Read{8}, Bytes({5, 0, 0, 7})},
       "got unknown address type 7 from SOCKS5 proxy at @"},
      {"closed at greeting",
       "",
       "h:80",
       {Read{3}},
       "failed to read greeting from SOCKS5 proxy at @: EOF"},
      {"short greeting",
       "",
       "h:80",
       {Read{3}, Bytes({5})},
       "failed to read greeting from SOCKS5 proxy at @: unexpected EOF"},
      {"closed at auth",
       "u",
       "h:80",
       {Read{4}, Bytes({5, 2}), Read{5}},
       "failed to read authentication reply from SOCKS5 proxy at @: EOF"},
      {"closed at reply",
       "",
       "h:80",
       {Read{3}, kNoAuthOk, Read{8}},
       "failed to read connect reply from SOCKS5 proxy at @: EOF"},
      {"closed at domain length",
       "",
       "h:80",
       {Read{3}, kNoAuthOk, Read{8}, Bytes({5, 0, 0, 3})},
       "failed to read domain length from SOCKS5 proxy at @: EOF"},
      {"cut address",
       "",
       "h:80",
       {Read{3}, kNoAuthOk, Read{8}, Bytes({5, 0, 0, 1, 1, 2})},
       "failed to read address from SOCKS5 proxy at @: unexpected EOF"},
      {"cut port",
       "",
       "h:80",
       {Read{3}, kNoAuthOk, Read{8}, Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0})},
       "failed to read port from SOCKS5 proxy at @: unexpected EOF"},
      {"silent", "", "h:80", {Read{3}}, ""},  // replaced below: waits for the handshake deadline
      {"bad port", "", "h:http", {}, "failed to parse port number: http"},
      {"port range", "", "h:70000", {}, "port number out of range: 70000"},
      {"long name",
       "",
       std::string(256, 'n') + ":80",
       {Read{3}, kNoAuthOk},
       "destination hostname too long: " + std::string(256, 'n')},
      {"no port", "", "h", {}, "address h: missing port in address"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool silent = std::string_view(c.name) == "silent";
    if (silent) c.script.push_back(Read{1});  // the client never sends more: the peer waits
    ScriptedPeer peer(c.script);
    auto d = MakeSocks(peer.addr(), c.user, "p");
    if (silent) d.set_handshake_timeout(200ms);
    auto conn = d.Dial("tcp", c.target);
    ASSERT_FALSE(conn.ok());
    std::string want = c.want;
    if (silent) want = "failed to read greeting from SOCKS5 proxy at @: read: i/o timeout";
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, peer.addr());
    if (!want.starts_with("address ")) want = "proxy: " + want;
    EXPECT_EQ(conn.error().message(), want);
  }
}

TEST(Socks5, ForwardAndNetworkErrors) {
  // A port nobody listens on: bind one, then close it.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  s.reset();

  auto d = MakeSocks(addr);
  EXPECT_EQ(d.Dial("tcp", "h:80").error().message(),
            "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(d.Dial("udp", "h:80").error().message(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
}

// Records the addresses it was asked to dial and fails every time.
class RecordingDialer : public Dialer {
 public:
  explicit RecordingDialer(std::string name) : name_(std::move(name)) {}
  Result<UniqueFd> Dial(std::string_view, std::string_view address) override {
    dialed.emplace_back(address);
    return Error(name_);
  }
  std::vector<std::string> dialed;

 private:
  std::string name_;
};

TEST(PerHost, ChoosesByNetworkIPZoneAndHost) {
  auto def = std::make_shared<RecordingDialer>("proxy");
  auto bypass = std::make_shared<RecordingDialer>("direct");
  PerHost ph(def, bypass);
  ph.AddFromString(
      "10.0.0.0/8, *.internal.example ,db1,, 192.168.1.5, .example.org, fd00::/8, "
      "bad/net, host.with.dot., *.zone.trailing.");
  struct Case {
    const char* host;
    bool bypassed;
  } cases[] = {
      {"10.1.2.3", true},
      {"11.0.0.1", false},
      {"a.internal.example", true},
      {"internal.example", true},
      {"xinternal.example", false},
      {"db1", true},
      {"DB1", false},
      {"db1.internal2", false},
      {"192.168.1.5", true},
      {"192.168.1.6", false},
      {"::ffff:192.168.1.5", true},
      {"fd00::1", true},
      {"fe80::1", false},
      {".example.org", true},
      {"www.example.org", false},
      {"example.org", false},
      {"host.with.dot", true},
      {"a.zone.trailing", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ph.DialerFor(c.host), c.bypassed ? bypass.get() : def.get()) << c.host;
  }
  EXPECT_EQ(ph.Dial("tcp", "[fd00::1]:443").error().message(), "direct");
  EXPECT_EQ(ph.Dial("tcp", "db1.internal2:80").error().message(), "proxy");
  EXPECT_EQ(bypass->dialed, std::vector<std::string>{"[fd00::1]:443"});
  EXPECT_EQ(def->dialed, std::vector<std::string>{"db1.internal2:80"});
  EXPECT_EQ(ph.Dial("tcp", "db1").error().message(), "address db1: missing port in address");
}

class FromEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  static constexpr const char* kVars[] = {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY",
                                          "no_proxy"};
};

TEST_F(FromEnvironmentTest, NothingSetIsDirect) { EXPECT_EQ(FromEnvironment(), Direct()); }

TEST_F(FromEnvironmentTest, OrderAndDefaults) {
  ::setenv("ALL_PROXY", "::bad", 1);  // unparsable: skipped silently
  ::setenv("all_proxy", "127.0.0.1:1090", 1);
  auto d = FromEnvironment();
  auto* socks = dynamic_cast<Socks5Dialer*>(d.get());
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->addr(), "127.0.0.1:1090");

  ::setenv("SOCKS_SERVER", "socks5://10.9.9.9", 1);
  d = FromEnvironment();
  socks = dynamic_cast<Socks5Dialer*>(d.get());
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->addr(), "10.9.9.9:1080");

  ::setenv("SOCKS_SERVER", "http://10.9.9.9:3128", 1);  // not a SOCKS URL: skipped
  d = FromEnvironment();
  socks = dynamic_cast<Socks5Dialer*>(d.get());
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->addr(), "127.0.0.1:1090");
}

TEST_F(FromEnvironmentTest, BypassList) {
  ::setenv("ALL_PROXY", "socks5://127.0.0.1:1090", 1);
  ::setenv("NO_PROXY", "", 1);
  ::setenv("no_proxy", "10.0.0.0/8,*.internal.example,db1", 1);
  auto d = FromEnvironment();
  auto* ph = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(ph->bypass(), Direct().get());
  EXPECT_NE(dynamic_cast<Socks5Dialer*>(ph->def()), nullptr);
  EXPECT_EQ(ph->DialerFor("a.internal.example"), ph->bypass());
  EXPECT_EQ(ph->DialerFor("11.0.0.1"), ph->def());
}

}  // namespace
}  // namespace qn::proxy
