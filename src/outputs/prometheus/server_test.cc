#include "outputs/prometheus/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <chrono>
#include <thread>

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
  explicit Fixture(ServerOptions o = {}) {
    auto body = std::make_shared<const std::string>(kBody);
    auto s = Server::Listen(
        "127.0.0.1:0", [body] { return body; }, o);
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

// A request that never ends is cut off at the time-out. With every slot taken by a request under
// way, a new connection waits until one is cut off; an idle keep-alive connection makes room at
// once instead.
TEST(ServerTest, SlowClientsAndConnectionLimit) {
  ServerOptions o;
  o.max_connections = 2;
  o.request_timeout = 400ms;
  o.idle_timeout = 60s;
  Fixture f(o);
  UniqueFd slow1 = f.Connect(), slow2 = f.Connect();
  Send(slow1.get(), "GET /metr");
  Send(slow2.get(), "GET /metr");
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(50ms);
  {
    UniqueFd third = f.Connect();
    Send(third.get(), "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(ReadAll(third.get()).ends_with(kBody));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "answered before a slot freed";
  }
  EXPECT_EQ(ReadAll(slow1.get()), "");  // closed without an answer
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Two keep-alive connections, idle after their first answer: a third takes the place of one.
  UniqueFd a = f.Connect(), b = f.Connect();
  for (int fd : {a.get(), b.get()}) {
    Send(fd, "HEAD /metrics HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(ReadAll(fd, 17).starts_with("HTTP/1.1 200 OK"));
  }
  UniqueFd c = f.Connect();
  Send(c.get(), "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ReadAll(c.get()).ends_with(kBody));
}

// The output end to end: the shipping side files samples and publishes while scrapes render
// the snapshots on the server's task.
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
  std::string last;
  for (int i = 0; i < 30; ++i) {
    UniqueFd fd = ConnectTo(port);
    Send(fd.get(), "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
    last = ReadAll(fd.get());
    EXPECT_TRUE(last.starts_with("HTTP/1.1 200 OK\r\n")) << last;
  }
  ship.Join();
  UniqueFd fd = ConnectTo(port);
  Send(fd.get(), "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
  last = ReadAll(fd.get());
  EXPECT_NE(last.find("qn_os_mem_bytes_used{host_id=\"7\"} 300\n"), std::string::npos) << last;
  o.Close(std::chrono::steady_clock::now());
}

TEST(ServerTest, ListenAddresses) {
  struct Case {
    std::string text;
    bool ok, loopback;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:9717", true, true},
                                         {"127.8.9.10:1", true, true},
                                         {"[::1]:9717", true, true},
                                         {"10.1.2.3:9717", true, false},
                                         {":9717", true, false},
                                         {"[::]:0", true, false},
                                         {"localhost:9717", false, false},
                                         {"127.0.0.1", false, false},
                                         {"127.0.0.1:65536", false, false},
                                         {"127.0.0.1:+80", false, false},
                                         {"::1:9717", false, false},
                                         {"", false, false}}) {
    Result<ListenAddress> r = ParseListenAddress(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(r->loopback, c.loopback) << c.text;
    }
  }
  auto busy = Server::Listen("127.0.0.1:0", nullptr);
  ASSERT_TRUE(busy.ok());
  auto again = Server::Listen((*busy)->LocalAddress(), nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("cannot listen on 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace qn::outputs::prometheus
