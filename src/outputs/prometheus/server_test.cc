#include "outputs/prometheus/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/unique_fd.h"
#include "core/task/go.h"
#include "outputs/prometheus/prometheus.h"
#include "outputs/prometheus/testing_naming.h"

namespace qn::outputs::prometheus {
namespace {

using namespace std::chrono_literals;

const std::string kBody = "# HELP x y\n# TYPE x gauge\nx{host_id=\"1\"} 1\n";

struct Fixture {
  std::unique_ptr<Server> server;
  std::string addr;
  uint16_t port = 0;
  explicit Fixture(ServerOptions o = {}, const std::string& text = kBody) {
    auto body = std::make_shared<const std::string>(text);
    auto s = Server::Listen(
        "127.0.0.1:0",
        [body] {
          return Body{body, 1};
        },
        o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(s).value();
    server->Start();
    addr = server->LocalAddress();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  UniqueFd Connect() const;
};

UniqueFd ConnectTo(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{3, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

UniqueFd Fixture::Connect() const { return ConnectTo(port); }

void Send(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes or `until` bytes of answer are in (or 3 s pass).
std::string ReadAll(int fd, size_t until = SIZE_MAX) {
  std::string out;
  char buf[4096];
  while (out.size() < until) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Every request as its own connection ("Connection: close"), with what must start the answer
// and what it must or must not hold.
TEST(ServerTest, AnswersByPathAndMethod) {
  Fixture f;
  struct Case {
    std::string request, status, holds;
    bool body;
  };
  const std::string close = "Connection: close\r\n\r\n";
  for (const Case& c : std::vector<Case>{
           {"GET /metrics HTTP/1.1\r\nHost: a\r\n" + close, "HTTP/1.1 200 OK\r\n",
            "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n", true},
           {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "Connection: close", true},
           {"HEAD /metrics HTTP/1.1\r\n" + close, "HTTP/1.1 200 OK\r\n",
            "Content-Length: " + std::to_string(kBody.size()) + "\r\n", false},
           {"GET / HTTP/1.1\r\n" + close, "HTTP/1.1 404 Not Found\r\n", "404 page not found",
            false},
           {"GET /metricsx HTTP/1.1\r\n" + close, "HTTP/1.1 404 ", "", false},
           {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab",
            "HTTP/1.1 405 Method Not Allowed\r\n", "Allow: GET, HEAD\r\n", false},
           {"DELETE /metrics HTTP/1.1\r\n" + close, "HTTP/1.1 405 ", "", false},
           {"HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "", false},
           {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431 ",
            "", false},
       }) {
    SCOPED_TRACE(c.request.substr(0, 40));
    UniqueFd fd = f.Connect();
    Send(fd.get(), c.request);
    const std::string got = ReadAll(fd.get());
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    EXPECT_NE(got.find(c.holds), std::string::npos) << got;
    EXPECT_EQ(got.ends_with("\r\n\r\n" + kBody), c.body) << got;
  }
}

// Keep-alive: two requests sent at once get two answers on the same connection, in order.
TEST(ServerTest, KeepAliveAndPipelining) {
  Fixture f;
  UniqueFd fd = f.Connect();
  Send(fd.get(), "GET /metrics HTTP/1.1\r\n\r\nGET /nope HTTP/1.1\r\n\r\n");
  const std::string head = "HTTP/1.1 200 OK\r\n";
  std::string got = ReadAll(fd.get(), 2 * head.size() + kBody.size() + 150);
  const size_t second = got.find("HTTP/1.1 404");
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_TRUE(got.starts_with(head));
  EXPECT_LT(got.find(kBody), second);
  Send(fd.get(), "HEAD /metrics HTTP/1.1\r\n\r\n");
  got = ReadAll(fd.get(), head.size());
  EXPECT_TRUE(got.starts_with(head)) << got;
}

// A body the size of a busy host's (about 100 kB), in the text format.
std::string LargeBody() {
  std::string out;
  for (int i = 0; out.size() < 120000; ++i) {
    out += fmt::format("qn_os_disk_read_sectors_total{{device=\"sd{}\",host_id=\"42\"}} {}\n", i,
                       i * 977);
  }
  return out;
}

bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Slow clients delay only themselves. 40 connections send their request a byte at a time and
// 20 send requests and never read the answers (with a small receive buffer, so that the answer
// does not fit in the socket buffers); each is opened again when the server closes it. Together
// they are far more than the connection bound, yet a scraper that asks every second on a new
// connection gets every answer within a second.
TEST(ServerTest, SlowClientsDelayOnlyThemselves) {
  ServerOptions o;
  o.max_connections = 16;
  const std::string body = LargeBody();
  Fixture f(o, body);
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  task::Thread attack = task::Go("attack", [&] {
    std::vector<UniqueFd> slow(40), deaf(20);
    while (!stop.load()) {
      for (UniqueFd& fd : slow) {
        if (fd && !PeerClosed(fd.get()) && ::send(fd.get(), "X", 1, MSG_NOSIGNAL) == 1) continue;
        fd = f.Connect();
        Send(fd.get(), "GET /metrics HTTP/1.1\r\nHost: a\r\n");
        reopened.fetch_add(1);
      }
      for (UniqueFd& fd : deaf) {
        if (fd && !PeerClosed(fd.get())) continue;
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int small = 2048;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(f.port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
        const std::string get = "GET /metrics HTTP/1.1\r\n\r\n";
        Send(fd.get(), get + get + get);
        reopened.fetch_add(1);
      }
      std::this_thread::sleep_for(300ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // every slot taken
  std::vector<double> took;
  int answered = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_until(next);
    next += 1s;
    const auto start = std::chrono::steady_clock::now();
    UniqueFd fd = f.Connect();
    timeval tv{1, 500000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Send(fd.get(), "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string got = ReadAll(fd.get());
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    took.push_back(ms);
    if (got.ends_with(body) && ms < 1000) ++answered;
  }
  stop.store(true);
  attack.Join();
  EXPECT_EQ(answered, 10) << "scrape times (ms): " << fmt::format("{}", fmt::join(took, " "));
  EXPECT_GT(reopened.load(), 60) << "the slow clients were never closed";
}

using Clock = std::chrono::steady_clock;

// A client socket with a small receive buffer, connected: the answers it does not read soon
// fill the socket buffers.
UniqueFd ConnectDeaf(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 2048;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{3, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A request too slow for the minimum rate, one fast enough that never ends, and an answer the
// client does not read are each cut off at their limit.
TEST(ServerTest, TimeLimits) {
  ServerOptions o;
  o.request_timeout = 1500ms;
  o.request_grace = 300ms;
  o.min_request_rate = 100;
  o.write_timeout = 5s;
  o.write_stall = 300ms;
  const std::string body = LargeBody();
  Fixture f(o, body);
  auto since = [](Clock::time_point t) { return Clock::now() - t; };
  {
    SCOPED_TRACE("9 bytes: closed at 300 ms + 90 ms");
    UniqueFd slow = f.Connect();
    const auto start = Clock::now();
    Send(slow.get(), "GET /metr");
    EXPECT_EQ(ReadAll(slow.get()), "");
    EXPECT_GE(since(start), 350ms);
    EXPECT_LT(since(start), 1200ms);
  }
  {
    SCOPED_TRACE("about 400 bytes a second that never end: closed at the 1.5 s time-out");
    UniqueFd trickle = f.Connect();
    const auto start = Clock::now();
    Send(trickle.get(), "GET /metrics HTTP/1.1\r\n");
    while (since(start) < 4s && !PeerClosed(trickle.get())) {
      Send(trickle.get(), "X");
      std::this_thread::sleep_for(2500us);
    }
    EXPECT_GE(since(start), 1400ms);
    EXPECT_LT(since(start), 2500ms);
  }
  {
    SCOPED_TRACE("an answer not read: cut off once it has not moved for 300 ms");
    UniqueFd deaf = ConnectDeaf(f.port);
    Send(deaf.get(), "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(PeerClosed(deaf.get()));
    EXPECT_LT(ReadAll(deaf.get()).size(), body.size());
  }
}

// With every slot taken, a new connection takes the place of an idle keep-alive connection, else
// of a request that has begun to arrive but is not whole, at once; a connection still waiting
// for its request is closed for it only once older than evict_after (until then the new one
// waits in the backlog), the oldest first. The others are left alone.
TEST(ServerTest, MakingRoom) {
  ServerOptions o;
  o.max_connections = 2;
  o.evict_after = 300ms;
  o.request_grace = 10s;
  o.request_timeout = 20s;
  Fixture f(o);
  const std::string head = "HEAD /metrics HTTP/1.1\r\nConnection: close\r\n\r\n";
  auto answered = [&] {
    UniqueFd fd = f.Connect();
    Send(fd.get(), head);
    return ReadAll(fd.get()).starts_with("HTTP/1.1 200 OK");
  };
  UniqueFd waiting = f.Connect();  // sends nothing yet
  const auto start = Clock::now();
  UniqueFd idle = f.Connect();
  Send(idle.get(), "HEAD /metrics HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ReadAll(idle.get(), 17).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(answered());
  EXPECT_EQ(ReadAll(idle.get()), "");  // closed to make room
  UniqueFd partial = f.Connect();
  Send(partial.get(), "GET /me");
  EXPECT_TRUE(answered());
  EXPECT_TRUE(PeerClosed(partial.get()));
  EXPECT_LT(Clock::now() - start, 300ms) << "waited though a connection could make room";
  EXPECT_FALSE(PeerClosed(waiting.get()));
  UniqueFd later = f.Connect();  // sends nothing yet either
  EXPECT_TRUE(answered());
  EXPECT_GE(Clock::now() - start, 300ms) << "closed a connection younger than evict_after";
  EXPECT_TRUE(PeerClosed(waiting.get()));
  EXPECT_FALSE(PeerClosed(later.get()));
  Send(later.get(), "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ReadAll(later.get()).ends_with(kBody));
}

// The decompressed form of a gzip stream (at most 1 MB).
std::string Gunzip(std::string_view in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip stream";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Splits an answer into its head (without the blank line) and body.
std::pair<std::string, std::string> SplitAnswer(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return {answer, ""};
  return {answer.substr(0, end + 2), answer.substr(end + 4)};
}

// The gzip form of the body is sent when the request's Accept-Encoding allows gzip, and
// decompresses to exactly the plain body; otherwise the body is sent as it is. HEAD gets the
// same head without the body.
TEST(ServerTest, GzipWhenAccepted) {
  // The body changes between scrapes: the compressed form must follow it.
  std::mutex mu;
  auto text = std::make_shared<const std::string>(LargeBody());
  uint64_t version = 1;
  auto server = Server::Listen("127.0.0.1:0", [&] {
    std::lock_guard l(mu);
    return Body{text, version};
  });
  ASSERT_TRUE(server.ok()) << server.error().message();
  (*server)->Start();
  const std::string addr = (*server)->LocalAddress();
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  struct Case {
    std::string headers;
    bool gzip;
  };
  for (const Case& c : std::vector<Case>{
           {"", false},
           {"Accept-Encoding: gzip\r\n", true},
           {"accept-encoding: GZip\r\n", true},
           {"Accept-Encoding: deflate, gzip;q=0.5, br\r\n", true},
           {"Accept-Encoding: x-gzip\r\n", true},
           {"Accept-Encoding: *\r\n", true},
           {"Accept-Encoding: gzip;q=0.001\r\n", true},
           {"Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n", true},
           {"Accept-Encoding: gzip;q=0\r\n", false},
           {"Accept-Encoding: gzip ; Q = 0.000\r\n", false},
           {"Accept-Encoding: *;q=0\r\n", false},
           {"Accept-Encoding: gzip;q=0, *\r\n", false},
           {"Accept-Encoding: *, gzip;q=0\r\n", false},
           {"Accept-Encoding: gzip;q=2\r\n", false},
           {"Accept-Encoding: gzip;q=abc\r\n", false},
           {"Accept-Encoding: identity, deflate, br\r\n", false},
           {"Accept-Encoding: gzipx, xgzip\r\n", false},
           {"Accept-Encoding:\r\n", false},
       }) {
    for (uint64_t v : {1, 2}) {
      SCOPED_TRACE(c.headers + " body " + std::to_string(v));
      std::shared_ptr<const std::string> want;
      {
        std::lock_guard l(mu);
        if (version != v) {
          text = std::make_shared<const std::string>(LargeBody() + fmt::format("x {}\n", v));
          version = v;
        }
        want = text;
      }
      UniqueFd fd = ConnectTo(port);
      Send(fd.get(), "GET /metrics HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
      const auto [head, body] = SplitAnswer(ReadAll(fd.get()));
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
      EXPECT_NE(head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", body.size())),
                std::string::npos)
          << head;
      EXPECT_EQ(head.find("Content-Encoding: gzip\r\n") != std::string::npos, c.gzip) << head;
      if (c.gzip) {
        EXPECT_LT(body.size(), want->size() / 4);
        EXPECT_TRUE(Gunzip(body) == *want);
      } else {
        EXPECT_TRUE(body == *want);
      }
      // HEAD: the same head, no body.
      UniqueFd h = ConnectTo(port);
      Send(h.get(), "HEAD /metrics HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
      EXPECT_EQ(ReadAll(h.get()), head + "\r\n");
    }
  }
}

// The output end to end: the shipping side files samples and publishes while scrapes, every
// other one with gzip, render the snapshots on the server's task; the gzip body follows each new
// snapshot.
TEST(ServerTest, OutputServesWhileShipping) {
  auto out = PrometheusOutput::Start("127.0.0.1:0", 7, task::RealClock(), testing::TestNaming());
  ASSERT_TRUE(out.ok()) << out.error().message();
  PrometheusOutput& o = **out;
  const std::string addr = o.LocalAddress();
  task::Thread ship = task::Go("ship", [&] {
    for (int i = 1; i <= 300; ++i) {
      telemetry::Sample s;
      s.Add("os.mem.bytes_used", i, 'g');
      s.Add(fmt::format("os.disk.d{}.read_sectors", i % 20), i, 'd');
      o.Put(s);
      o.Tick();
    }
  });
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto scrape = [&](bool gzip) {
    UniqueFd fd = ConnectTo(port);
    Send(fd.get(), fmt::format("GET /metrics HTTP/1.1\r\n{}Connection: close\r\n\r\n",
                               gzip ? "Accept-Encoding: gzip\r\n" : ""));
    auto [head, body] = SplitAnswer(ReadAll(fd.get()));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(head.find("Content-Encoding: gzip") != std::string::npos, gzip) << head;
    return gzip ? Gunzip(body) : body;
  };
  for (int i = 0; i < 30; ++i) {
    const std::string body = scrape(i % 2 == 1);
    EXPECT_TRUE(body.empty() || (body.starts_with("# HELP ") && body.ends_with("\n"))) << body;
  }
  ship.Join();
  const std::string plain = scrape(false);
  EXPECT_NE(plain.find("qn_os_mem_bytes_used{host_id=\"7\"} 300\n"), std::string::npos) << plain;
  EXPECT_EQ(scrape(true), plain);
  o.Close(std::chrono::steady_clock::now());
}

std::string Text(const ListenAddress& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.addr.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(a.addr);
    ::inet_ntop(AF_INET6, &sa.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(sa.sin6_port));
  }
  const auto& sa = reinterpret_cast<const sockaddr_in&>(a.addr);
  ::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(sa.sin_port));
}

// A file with `text` in a fresh temporary directory (removed with the object).
struct TempFile {
  std::string dir, path;
  explicit TempFile(std::string_view text) {
    dir = "/tmp/qn-prom-server-XXXXXX";
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    path = dir + "/hosts";
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ~TempFile() {
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  }
};

const char kHosts[] =
    "# 10.0.0.1 commented\n"
    "127.0.0.1\tlocalhost\n"
    "::1     localhost ip6-localhost ip6-loopback\n"
    "127.0.1.1 box.example.org box   # names\r\n"
    "10.1.2.3 box\n"
    "127.0.1.1 box\n"
    "999.1.1.1 broken\n"
    "fe80::1%eth0 scoped\n"
    "  ::1 only6\n"
    "192.0.2.1 partly\n"
    "127.0.0.1 partly";

// IP literals as given; host names from the hosts file only: every address listed for the name,
// in the file's order, without repeats, in any case; anything else a clear error.
TEST(ServerTest, ListenAddresses) {
  TempFile hosts(kHosts);
  const std::string syntax = "prometheus-listen: ADDR:PORT expected";
  const std::string unlisted = "prometheus-listen: the host name is not listed in " + hosts.path;
  struct Case {
    std::string text;
    std::vector<std::string> addrs;  // empty: an error starting with `error`
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:9717", {"127.0.0.1:9717"}, ""},
           {"127.8.9.10:1", {"127.8.9.10:1"}, ""},
           {"[::1]:9717", {"[::1]:9717"}, ""},
           {"10.1.2.3:9717", {"10.1.2.3:9717"}, ""},
           {":9717", {"0.0.0.0:9717"}, ""},
           {"[::]:0", {"[::]:0"}, ""},
           {"localhost:9717", {"127.0.0.1:9717", "[::1]:9717"}, ""},
           {"LocalHost:0", {"127.0.0.1:0", "[::1]:0"}, ""},
           {"ip6-loopback:1", {"[::1]:1"}, ""},
           {"only6:5", {"[::1]:5"}, ""},
           {"BOX:80", {"127.0.1.1:80", "10.1.2.3:80"}, ""},
           {"box.example.org:80", {"127.0.1.1:80"}, ""},
           {"commented:1", {}, unlisted},
           {"names:1", {}, unlisted},
           {"broken:1", {}, unlisted},
           {"scoped:1", {}, unlisted},
           {"nowhere.invalid:9717", {}, unlisted},
           {"localhost", {}, syntax},
           {"127.0.0.1", {}, syntax},
           {"127.0.0.1:65536", {}, syntax},
           {"127.0.0.1:+80", {}, syntax},
           {"::1:9717", {}, syntax},
           {"[localhost]:1", {}, syntax},
           {"999.1.1.1:1", {}, syntax},
           {"bad name:1", {}, syntax},
           {"a/b:1", {}, syntax},
           {"-x:1", {}, syntax},
           {"", {}, syntax},
       }) {
    SCOPED_TRACE(c.text);
    Result<std::vector<ListenAddress>> r = ParseListenAddress(c.text, hosts.path);
    if (c.addrs.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> got;
    for (const ListenAddress& a : *r) {
      got.push_back(Text(a));
      EXPECT_EQ(a.loopback, got.back().starts_with("127.") || got.back().starts_with("[::1]"));
    }
    EXPECT_EQ(got, c.addrs);
  }
  // Without the file (or without the name in it) "localhost" is 127.0.0.1; any other name is an
  // error naming the option.
  const std::string missing = hosts.dir + "/none";
  Result<std::vector<ListenAddress>> local = ParseListenAddress("localhost:9", missing);
  ASSERT_TRUE(local.ok());
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ(Text(local->front()), "127.0.0.1:9");
  Result<std::vector<ListenAddress>> box = ParseListenAddress("box:9", missing);
  ASSERT_FALSE(box.ok());
  EXPECT_TRUE(box.error().message().starts_with("prometheus-listen: cannot look up the host name"))
      << box.error().message();

  auto busy = Server::Listen("127.0.0.1:0", nullptr);
  ASSERT_TRUE(busy.ok());
  auto again = Server::Listen((*busy)->LocalAddress(), nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("cannot listen on 127.0.0.1:"), std::string::npos);
}

// A name listens on each of its addresses that the host has, all on one port (port 0 too):
// "localhost" on 127.0.0.1 and ::1, and a name also listed with an address this host does not
// have on the rest. Every address answers.
TEST(ServerTest, ListensOnEveryAddressOfAName) {
  TempFile hosts(kHosts);
  auto body = std::make_shared<const std::string>(kBody);
  const bool v6 = UniqueFd(::socket(AF_INET6, SOCK_STREAM, 0)).valid();
  for (const auto& [name, want] :
       std::vector<std::pair<std::string, size_t>>{{"localhost:0", v6 ? 2 : 1}, {"partly:0", 1}}) {
    SCOPED_TRACE(name);
    auto s = Server::Listen(
        name,
        [body] {
          return Body{body, 1};
        },
        {}, hosts.path);
    ASSERT_TRUE(s.ok()) << s.error().message();
    (*s)->Start();
    EXPECT_TRUE((*s)->Loopback());
    const std::vector<std::string> addrs = (*s)->LocalAddresses();
    ASSERT_EQ(addrs.size(), want);
    EXPECT_TRUE(addrs[0].starts_with("127.0.0.1:")) << addrs[0];
    const std::string port = addrs[0].substr(addrs[0].rfind(':'));
    for (const std::string& a : addrs) {
      SCOPED_TRACE(a);
      EXPECT_TRUE(a.ends_with(port));
      Result<std::vector<ListenAddress>> la = ParseListenAddress(a);
      ASSERT_TRUE(la.ok());
      UniqueFd fd(::socket(la->front().addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&la->front().addr),
                          la->front().len),
                0);
      Send(fd.get(), "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(ReadAll(fd.get()).ends_with(kBody));
    }
  }
  // The machine's own hosts file: "localhost" is a loopback address.
  auto s = Server::Listen("localhost:0", nullptr);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE((*s)->Loopback());
}

}  // namespace
}  // namespace qn::outputs::prometheus
