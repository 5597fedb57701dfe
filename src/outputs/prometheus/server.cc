#include "outputs/prometheus/server.h"

#include <arpa/inet.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace qn::outputs::prometheus {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
// How many connections one wake-up accepts at most, so that a flood cannot starve the others.
constexpr int kAcceptBurst = 64;
constexpr int kBacklog = 128;

std::string Errno(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// One client connection and the request it is sending or the answer it is being sent.
struct Conn {
  UniqueFd fd;
  http_parser parser{};
  std::string url;
  size_t requestBytes = 0;  // bytes of the current request received so far
  bool complete = false;    // a whole request is in; the parser is paused after it
  bool idle = false;        // a keep-alive connection between requests
  std::string pending;      // bytes received after the completed request
  // The answer.
  bool writing = false;
  std::string head;
  std::shared_ptr<const std::string> body;  // null: none (or not for HEAD)
  size_t written = 0;
  bool closeAfter = false;
  Clock::time_point deadline;
};

int OnUrl(http_parser* p, const char* at, size_t n) {
  auto* c = static_cast<Conn*>(p->data);
  c->url.append(at, n);
  return 0;
}

int OnMessageBegin(http_parser* p) {
  static_cast<Conn*>(p->data)->url.clear();
  return 0;
}

int OnMessageComplete(http_parser* p) {
  static_cast<Conn*>(p->data)->complete = true;
  http_parser_pause(p, 1);  // one request at a time: the rest waits for this answer
  return 0;
}

const http_parser_settings& Settings() {
  static const http_parser_settings s = [] {
    http_parser_settings s{};
    http_parser_settings_init(&s);
    s.on_message_begin = OnMessageBegin;
    s.on_url = OnUrl;
    s.on_message_complete = OnMessageComplete;
    return s;
  }();
  return s;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// The head of an answer; the error answers carry a one-line text body.
std::string Head(int code, size_t length, bool close, std::string_view content_type,
                 std::string_view extra = {}) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}{}\r\n", code,
                     StatusText(code), content_type, length, extra,
                     close ? "Connection: close\r\n" : "");
}

class Loop {
 public:
  Loop(int listener, int wake, const BodyFn& body, const ServerOptions& opts,
       const std::atomic<bool>& stop)
      : listener_(listener), wake_(wake), body_(body), opts_(opts), stop_(stop) {}

  void Run() {
    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
    while (!stop_.load()) {
      fds.clear();
      polled.clear();
      fds.push_back({wake_, POLLIN, 0});
      // With every slot taken by a request under way, new connections wait in the listen
      // backlog (a negative descriptor is not polled).
      fds.push_back({HasRoom() ? listener_ : -1, POLLIN, 0});
      std::optional<Clock::time_point> next;
      for (Conn& c : conns_) {
        fds.push_back({c.fd.get(), static_cast<short>(c.writing ? POLLOUT : POLLIN), 0});
        polled.push_back(&c);
        if (!next || c.deadline < *next) next = c.deadline;
      }
      int timeout = -1;
      if (next) {
        auto wait = std::chrono::ceil<milliseconds>(*next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // cannot happen with valid descriptors; nothing to serve then
      }
      if (fds[0].revents != 0) return;  // Stop
      std::vector<Conn*> done;
      for (size_t i = 0; i < polled.size(); ++i) {
        const short ev = fds[i + 2].revents;
        if (ev == 0) continue;
        if (!Serve(*polled[i], ev)) done.push_back(polled[i]);
      }
      const Clock::time_point now = Clock::now();
      for (Conn& c : conns_) {
        if (now >= c.deadline && std::find(done.begin(), done.end(), &c) == done.end()) {
          done.push_back(&c);
        }
      }
      for (Conn* c : done) conns_.remove_if([c](const Conn& x) { return &x == c; });
      if (fds[1].revents != 0) Accept();
    }
  }

 private:
  bool HasRoom() const {
    if (conns_.size() < opts_.max_connections) return true;
    for (const Conn& c : conns_) {
      if (c.idle) return true;
    }
    return false;
  }

  void Accept() {
    for (int i = 0; i < kAcceptBurst && HasRoom(); ++i) {
      UniqueFd fd(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;  // EAGAIN, or an error of that one connection
      if (conns_.size() >= opts_.max_connections && !EvictIdle()) {
        // Cannot happen (Accept runs only with room), but never exceed the bound.
        return;
      }
      Conn& c = conns_.emplace_back();
      c.fd = std::move(fd);
      StartRequest(c, false);
      c.deadline = Clock::now() + opts_.request_timeout;
    }
  }

  // Closes the keep-alive connection idle the longest; false when none is idle.
  bool EvictIdle() {
    auto oldest = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->idle && (oldest == conns_.end() || it->deadline < oldest->deadline)) oldest = it;
    }
    if (oldest == conns_.end()) return false;
    conns_.erase(oldest);
    return true;
  }

  void StartRequest(Conn& c, bool idle) {
    http_parser_init(&c.parser, HTTP_REQUEST);
    c.parser.data = &c;
    c.url.clear();
    c.requestBytes = 0;
    c.complete = false;
    c.idle = idle;
    c.writing = false;
    c.head.clear();
    c.body.reset();
    c.written = 0;
    c.closeAfter = false;
  }

  // Handles poll events; false when the connection is to be closed.
  bool Serve(Conn& c, short events) {
    if (c.writing) {
      if ((events & (POLLERR | POLLHUP)) != 0 && (events & POLLOUT) == 0) return false;
      return Write(c);
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (!Feed(c, std::string_view(buf, static_cast<size_t>(n)))) return false;
      if (c.writing) return Write(c);
      if (static_cast<size_t>(n) < sizeof buf) return true;
    }
  }

  // Parses received bytes; false when the connection is to be closed at once.
  bool Feed(Conn& c, std::string_view data) {
    if (c.idle) {
      c.idle = false;
      c.deadline = Clock::now() + opts_.request_timeout;
    }
    c.requestBytes += data.size();
    const size_t parsed = http_parser_execute(&c.parser, &Settings(), data.data(), data.size());
    const auto err = HTTP_PARSER_ERRNO(&c.parser);
    if (c.complete) {
      const std::string_view rest = data.substr(std::min(parsed, data.size()));
      if (c.requestBytes - rest.size() > opts_.max_request_bytes) {
        Fail(c, 431);
        return true;
      }
      if (rest.size() > opts_.max_request_bytes) return false;
      c.pending.assign(rest);
      Answer(c);
      return true;
    }
    if (err != HPE_OK) {
      Fail(c, 400);
      return true;
    }
    if (c.requestBytes > opts_.max_request_bytes) {
      Fail(c, 431);
      return true;
    }
    return true;
  }

  void Fail(Conn& c, int code) {
    const std::string_view text = code == 400 ? "bad request\n" : "request too large\n";
    c.head = Head(code, text.size(), true, "text/plain; charset=utf-8");
    c.head += text;
    c.closeAfter = true;
    BeginWrite(c);
  }

  void Answer(Conn& c) {
    const bool keep = http_should_keep_alive(&c.parser) != 0;
    const auto method = static_cast<http_method>(c.parser.method);
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(c.url.data(), c.url.size(), 0, &u) != 0) {
      Fail(c, 400);
      return;
    }
    std::string_view path;
    if ((u.field_set & (1 << UF_PATH)) != 0) {
      path = std::string_view(c.url).substr(u.field_data[UF_PATH].off, u.field_data[UF_PATH].len);
    }
    c.closeAfter = !keep;
    constexpr std::string_view kText = "text/plain; charset=utf-8";
    if (path != kMetricsPath) {
      constexpr std::string_view kNotFound = "404 page not found\n";
      c.head = Head(404, kNotFound.size(), !keep, kText);
      if (method != HTTP_HEAD) c.head += kNotFound;
    } else if (method != HTTP_GET && method != HTTP_HEAD) {
      constexpr std::string_view kNotAllowed = "method not allowed\n";
      c.head = Head(405, kNotAllowed.size(), !keep, kText, "Allow: GET, HEAD\r\n");
      c.head += kNotAllowed;
    } else {
      std::shared_ptr<const std::string> body = body_();
      const size_t length = body ? body->size() : 0;
      c.head = Head(200, length, !keep, kContentType);
      if (method == HTTP_GET) c.body = std::move(body);
    }
    BeginWrite(c);
  }

  void BeginWrite(Conn& c) {
    c.writing = true;
    c.written = 0;
    c.deadline = Clock::now() + opts_.write_timeout;
  }

  // Writes what the socket takes; false when the connection is to be closed.
  bool Write(Conn& c) {
    for (;;) {
      const size_t body_size = c.body ? c.body->size() : 0;
      const size_t total = c.head.size() + body_size;
      if (c.written >= total) break;
      std::string_view part = c.written < c.head.size()
                                  ? std::string_view(c.head).substr(c.written)
                                  : std::string_view(*c.body).substr(c.written - c.head.size());
      const ssize_t n = ::send(c.fd.get(), part.data(), part.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      c.written += static_cast<size_t>(n);
    }
    if (c.closeAfter) return false;
    // The next request on this connection, with whatever of it came already.
    std::string pending = std::move(c.pending);
    c.pending.clear();
    StartRequest(c, true);
    c.deadline = Clock::now() + opts_.idle_timeout;
    if (pending.empty()) return true;
    if (!Feed(c, pending)) return false;
    return c.writing ? Write(c) : true;
  }

  const int listener_;
  const int wake_;
  const BodyFn& body_;
  const ServerOptions& opts_;
  const std::atomic<bool>& stop_;
  std::list<Conn> conns_;  // stable addresses: the parser points at its connection
};

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const Error bad(
      "prometheus-listen: ADDR:PORT expected, with ADDR an IP address (IPv6 in brackets)");
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad;
  std::string host(text.substr(0, colon));
  uint16_t port = 0;
  if (!ParsePort(text.substr(colon + 1), port)) return bad;
  ListenAddress out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return bad;
    out.loopback = IN6_IS_ADDR_LOOPBACK(&sa.sin6_addr) ||
                   (IN6_IS_ADDR_V4MAPPED(&sa.sin6_addr) && sa.sin6_addr.s6_addr[12] == 127);
    std::memcpy(&out.addr, &sa, sizeof sa);
    out.len = sizeof sa;
    return out;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (host.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return bad;
  }
  out.loopback = (ntohl(sa.sin_addr.s_addr) >> 24) == 127;
  std::memcpy(&out.addr, &sa, sizeof sa);
  out.len = sizeof sa;
  return out;
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, BodyFn body,
                                               ServerOptions opts) {
  Result<ListenAddress> la = ParseListenAddress(addr);
  if (!la.ok()) return la.error();
  UniqueFd fd(::socket(la->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Error(Errno("prometheus-listen: socket"));
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&la->addr), la->len) != 0) {
    return Error(Errno(fmt::format("prometheus-listen: cannot listen on {}", addr)));
  }
  if (::listen(fd.get(), kBacklog) != 0) return Error(Errno("prometheus-listen: listen"));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Error(Errno("prometheus-listen: eventfd"));
  return std::unique_ptr<Server>(
      new Server(std::move(fd), std::move(wake), la->loopback, std::move(body), opts));
}

Server::Server(UniqueFd listener, UniqueFd wake, bool loopback, BodyFn body, ServerOptions opts)
    : listener_(std::move(listener)),
      wake_(std::move(wake)),
      loopback_(loopback),
      body_(std::move(body)),
      opts_(opts) {}

Server::~Server() { Stop(); }

void Server::Start() {
  if (thread_.Joinable() || stop_.load()) return;
  thread_ = task::Go("PromServer", [this] { Run(); });
}

void Server::Run() {
  Loop loop(listener_.get(), wake_.get(), body_, opts_, stop_);
  loop.Run();
}

void Server::Stop() {
  stop_.store(true);
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.Joinable()) thread_.Join();
}

std::string Server::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(sa->sin6_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(sa->sin_port));
}

}  // namespace qn::outputs::prometheus
