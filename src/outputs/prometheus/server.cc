#include "outputs/prometheus/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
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
constexpr std::string_view kText = "text/plain; charset=utf-8";
// How many connections one wake-up accepts at most, so that a flood cannot starve the others.
constexpr int kAcceptBurst = 64;
constexpr int kBacklog = 128;
// A hosts file larger than this is refused.
constexpr size_t kMaxHostsFile = 1 << 20;
// Unsent bytes a connection's socket buffer takes at most (TCP_NOTSENT_LOWAT).
constexpr int kUnsentBytes = 16384;
// Header names longer than this are not kept (none that matters is).
constexpr size_t kMaxFieldName = 32;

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

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quality value ("0", "0.5", "1.000") in thousandths; none when it is not one.
std::optional<int> QValue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  const int whole = v[0] - '0';
  v.remove_prefix(1);
  if (v.empty()) return whole * 1000;
  if (v[0] != '.' || v.size() > 4) return std::nullopt;
  v.remove_prefix(1);
  int frac = 0;
  int scale = 100;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    frac += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

}  // namespace

bool AcceptsGzip(std::string_view value) {
  std::optional<int> gzip, any;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semi = entry.find(';');
    const std::string_view coding = Trim(entry.substr(0, semi));
    int q = 1000;
    if (semi != std::string_view::npos) {
      std::string_view params = entry.substr(semi + 1);
      while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view param = params.substr(0, next);
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos || !EqualFold(Trim(param.substr(0, eq)), "q")) continue;
        q = QValue(Trim(param.substr(eq + 1))).value_or(0);
      }
    }
    if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
      gzip = std::max(gzip.value_or(0), q);
    } else if (coding == "*") {
      any = std::max(any.value_or(0), q);
    }
  }
  if (gzip) return *gzip > 0;
  return any.value_or(0) > 0;
}

namespace {

// What a connection is doing: receiving a request, sending its answer, or waiting between
// requests (keep-alive).
enum class Phase { kRequest, kAnswer, kIdle };

// One client connection and the request it is sending or the answer it is being sent.
struct Conn {
  UniqueFd fd;
  Phase phase = Phase::kRequest;
  // kRequest: when the request began; kAnswer: when the client last took some of the answer;
  // kIdle: when the last answer was written.
  Clock::time_point since;
  Clock::time_point answerStart;
  Clock::time_point deadline;
  // The request.
  http_parser parser{};
  std::string url;
  std::string field;            // the header name being read, lower case, at most kMaxFieldName
  bool inValue = false;         // the parser is in a header value
  bool acceptEncoding = false;  // ... of an Accept-Encoding header
  std::string encodings;        // the Accept-Encoding values, joined by commas
  size_t requestBytes = 0;      // bytes of the current request received so far
  bool complete = false;        // a whole request is in; the parser is paused after it
  std::string pending;          // bytes received after the completed request
  // The answer.
  std::string head;
  std::shared_ptr<const std::string> body;  // null: none (or not for HEAD)
  size_t written = 0;
  bool closeAfter = false;
};

int OnUrl(http_parser* p, const char* at, size_t n) {
  static_cast<Conn*>(p->data)->url.append(at, n);
  return 0;
}

int OnHeaderField(http_parser* p, const char* at, size_t n) {
  auto* c = static_cast<Conn*>(p->data);
  if (c->inValue) {
    c->inValue = false;
    c->field.clear();
  }
  for (size_t i = 0; i < n && c->field.size() <= kMaxFieldName; ++i) c->field += Lower(at[i]);
  return 0;
}

int OnHeaderValue(http_parser* p, const char* at, size_t n) {
  auto* c = static_cast<Conn*>(p->data);
  if (!c->inValue) {
    c->inValue = true;
    c->acceptEncoding = c->field == "accept-encoding";
    if (c->acceptEncoding && !c->encodings.empty()) c->encodings += ',';
  }
  if (c->acceptEncoding) c->encodings.append(at, n);
  return 0;
}

int OnMessageBegin(http_parser* p) {
  auto* c = static_cast<Conn*>(p->data);
  c->url.clear();
  c->field.clear();
  c->inValue = false;
  c->acceptEncoding = false;
  c->encodings.clear();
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
    s.on_header_field = OnHeaderField;
    s.on_header_value = OnHeaderValue;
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

// Writes the head of an answer over `out`; the error answers append a one-line text body.
void Head(std::string& out, int code, size_t length, bool close, std::string_view content_type,
          std::string_view extra = {}) {
  out.clear();
  fmt::format_to(std::back_inserter(out),
                 "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}{}\r\n", code,
                 StatusText(code), content_type, length, extra,
                 close ? "Connection: close\r\n" : "");
}

class Loop {
 public:
  Loop(const std::vector<UniqueFd>& listeners, int wake, const BodyFn& body,
       const ServerOptions& opts, const std::atomic<bool>& stop)
      : listeners_(listeners),
        wake_(wake),
        body_(body),
        opts_(opts),
        stop_(stop),
        gzip_(opts.gzip_level) {}

  void Run() {
    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
    std::vector<Conn*> done;
    const size_t first = 1 + listeners_.size();  // the first connection's place in fds
    while (!stop_.load()) {
      fds.clear();
      polled.clear();
      fds.push_back({wake_, POLLIN, 0});
      // The listeners are served even with every slot taken, as long as a connection can make
      // room (see Evict).
      const Clock::time_point before = Clock::now();
      std::optional<Clock::time_point> next;
      const bool full = Full();
      const std::optional<Clock::time_point> room = full ? Evictable() : before;
      const bool listen = room && *room <= before;
      if (full && room && !listen) next = room;
      for (const UniqueFd& l : listeners_) fds.push_back({listen ? l.get() : -1, POLLIN, 0});
      for (Conn& c : conns_) {
        fds.push_back(
            {c.fd.get(), static_cast<short>(c.phase == Phase::kAnswer ? POLLOUT : POLLIN), 0});
        polled.push_back(&c);
        if (!next || c.deadline < *next) next = c.deadline;
      }
      int timeout = -1;
      if (next) {
        auto wait = std::chrono::ceil<milliseconds>(*next - before).count();
        timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // cannot happen with valid descriptors; nothing to serve then
      }
      if (fds[0].revents != 0) return;  // Stop
      done.clear();
      for (size_t i = 0; i < polled.size(); ++i) {
        const short ev = fds[first + i].revents;
        if (ev == 0) continue;
        if (!Serve(*polled[i], ev)) done.push_back(polled[i]);
      }
      const Clock::time_point now = Clock::now();
      for (Conn& c : conns_) {
        if (now >= c.deadline && std::find(done.begin(), done.end(), &c) == done.end()) {
          Reset(c);
          done.push_back(&c);
        }
      }
      for (Conn* c : done) conns_.remove_if([c](const Conn& x) { return &x == c; });
      for (size_t i = 0; i < listeners_.size(); ++i) {
        if (fds[1 + i].revents != 0) Accept(listeners_[i].get());
      }
    }
  }

 private:
  bool Full() const { return conns_.size() >= std::max<size_t>(opts_.max_connections, 1); }

  // From when `c` may be closed to make room: an idle connection and a request that has begun to
  // arrive but is not whole (a client sends its request at once) at any time; a connection
  // still waiting for its request, or whose answer has just moved, only after evict_after.
  Clock::time_point EvictableAt(const Conn& c) const {
    if (c.phase == Phase::kIdle || (c.phase == Phase::kRequest && c.requestBytes > 0)) {
      return c.since;
    }
    return c.since + opts_.evict_after;
  }

  // When the first connection may be closed to make room; none without connections.
  std::optional<Clock::time_point> Evictable() const {
    std::optional<Clock::time_point> first;
    for (const Conn& c : conns_) {
      if (!first || EvictableAt(c) < *first) first = EvictableAt(c);
    }
    return first;
  }

  void Accept(int listener) {
    for (int i = 0; i < kAcceptBurst; ++i) {
      if (Full()) {
        const std::optional<Clock::time_point> room = Evictable();
        if (!room || *room > Clock::now()) return;  // the rest waits in the backlog
      }
      UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;                 // EAGAIN, or an error of that one connection
      if (Full() && !Evict()) return;  // cannot happen: checked above
      // The kernel takes at most this much of an answer beyond what is on its way to the client:
      // the answers of a client that does not read stall here, where the write limits apply,
      // instead of piling up in a socket buffer that grows to megabytes.
      (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes,
                         sizeof kUnsentBytes);
      Conn& c = conns_.emplace_back();
      c.fd = std::move(fd);
      StartRequest(c, Clock::now());
      // The request is often in already: answered now, the connection may be done before the
      // next one of this burst needs a slot.
      if (!Serve(c, POLLIN)) conns_.pop_back();
    }
  }

  // Closes the connection that has done least with its slot, among those that may be closed
  // (EvictableAt): the one idle the longest, else the partial request begun the longest ago,
  // else the connection waiting the longest for its request, else the answer stalled the longest.
  // False when none may be closed.
  bool Evict() {
    const Clock::time_point now = Clock::now();
    auto victim = conns_.end();
    auto rank = [](const Conn& c) {
      switch (c.phase) {
        case Phase::kIdle:
          return 0;
        case Phase::kRequest:
          return c.requestBytes > 0 ? 1 : 2;
        case Phase::kAnswer:
          break;
      }
      return 3;
    };
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (EvictableAt(*it) > now) continue;
      if (victim == conns_.end() || rank(*it) < rank(*victim) ||
          (rank(*it) == rank(*victim) && it->since < victim->since)) {
        victim = it;
      }
    }
    if (victim == conns_.end()) return false;
    Reset(*victim);
    conns_.erase(victim);
    return true;
  }

  // Makes the close of `c`, if it is sending an answer, a reset: the kernel then keeps nothing
  // of it (the unread rest would otherwise stay in the socket buffer until the client reads it
  // or the kernel gives up).
  static void Reset(Conn& c) {
    if (c.phase != Phase::kAnswer) return;
    const linger hard{1, 0};
    (void)::setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

  // A new request on `c`, begun at `at`.
  void StartRequest(Conn& c, Clock::time_point at) {
    http_parser_init(&c.parser, HTTP_REQUEST);
    c.parser.data = &c;
    c.url.clear();
    c.requestBytes = 0;
    c.complete = false;
    c.phase = Phase::kRequest;
    c.since = at;
    c.head.clear();
    c.body.reset();
    c.written = 0;
    c.closeAfter = false;
    RequestDeadline(c);
  }

  // The request's time-out and its minimum rate, for the bytes received so far.
  void RequestDeadline(Conn& c) const {
    c.deadline = c.since + opts_.request_timeout;
    if (opts_.min_request_rate > 0) {
      const auto earned = milliseconds(c.requestBytes * 1000 / opts_.min_request_rate);
      c.deadline = std::min(c.deadline, c.since + opts_.request_grace + earned);
    }
  }

  void Idle(Conn& c) {
    c.phase = Phase::kIdle;
    c.since = Clock::now();
    c.deadline = c.since + opts_.idle_timeout;
  }

  // Handles poll events; false when the connection is to be closed.
  bool Serve(Conn& c, short events) {
    if (c.phase == Phase::kAnswer) {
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
      if (c.phase == Phase::kAnswer) return Write(c);
      if (static_cast<size_t>(n) < sizeof buf) return true;
    }
  }

  // Parses received bytes; false when the connection is to be closed at once.
  bool Feed(Conn& c, std::string_view data) {
    if (c.phase == Phase::kIdle) StartRequest(c, Clock::now());
    c.requestBytes += data.size();
    RequestDeadline(c);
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
    Head(c.head, code, text.size(), true, kText);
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
    if (path != kMetricsPath) {
      constexpr std::string_view kNotFound = "404 page not found\n";
      Head(c.head, 404, kNotFound.size(), !keep, kText);
      if (method != HTTP_HEAD) c.head += kNotFound;
    } else if (method != HTTP_GET && method != HTTP_HEAD) {
      constexpr std::string_view kNotAllowed = "method not allowed\n";
      Head(c.head, 405, kNotAllowed.size(), !keep, kText, "Allow: GET, HEAD\r\n");
      c.head += kNotAllowed;
    } else {
      Body body = body_();
      std::shared_ptr<const std::string> text = std::move(body.text);
      bool gzip = false;
      if (text && AcceptsGzip(c.encodings)) {
        if (std::shared_ptr<const std::string> z = Compressed(text, body.version)) {
          text = std::move(z);
          gzip = true;
        }
      }
      Head(c.head, 200, text ? text->size() : 0, !keep, kContentType,
           gzip ? "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n"
                : "Vary: Accept-Encoding\r\n");
      if (method == HTTP_GET) c.body = std::move(text);
    }
    BeginWrite(c);
  }

  // The gzip form of `text` (version `version`), made once per body; null when zlib fails.
  std::shared_ptr<const std::string> Compressed(const std::shared_ptr<const std::string>& text,
                                                uint64_t version) {
    if (gz_ && gzSource_ == text.get() && gzVersion_ == version) return gz_;
    // Compressed over in place unless a connection is still sending the last one (all
    // connections live on this thread, so the count cannot change meanwhile).
    if (!gz_ || gz_.use_count() > 1) gz_ = std::make_shared<std::string>();
    gzSource_ = nullptr;
    if (!gzip_.Encode(*text, *gz_)) return nullptr;
    gzSource_ = text.get();
    gzVersion_ = version;
    return gz_;
  }

  void BeginWrite(Conn& c) {
    c.phase = Phase::kAnswer;
    c.written = 0;
    c.answerStart = c.since = Clock::now();
    c.deadline = std::min(c.answerStart + opts_.write_timeout, c.since + opts_.write_stall);
  }

  // Writes what the socket takes; false when the connection is to be closed.
  bool Write(Conn& c) {
    const size_t before = c.written;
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
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (c.written > before) {
          c.since = Clock::now();
          c.deadline = std::min(c.answerStart + opts_.write_timeout, c.since + opts_.write_stall);
        }
        return true;
      }
      c.written += static_cast<size_t>(n);
    }
    if (c.closeAfter) return false;
    // The next request on this connection, with whatever of it came already.
    c.body.reset();
    Idle(c);
    if (c.pending.empty()) return true;
    std::string pending = std::move(c.pending);
    c.pending.clear();
    if (!Feed(c, pending)) return false;
    return c.phase == Phase::kAnswer ? Write(c) : true;
  }

  const std::vector<UniqueFd>& listeners_;
  const int wake_;
  const BodyFn& body_;
  const ServerOptions& opts_;
  const std::atomic<bool>& stop_;
  std::list<Conn> conns_;  // stable addresses: the parser points at its connection
  GzipEncoder gzip_;
  // The last gzip body and the body it was made from.
  std::shared_ptr<std::string> gz_;
  const std::string* gzSource_ = nullptr;
  uint64_t gzVersion_ = 0;
};

bool IsLoopback(const ListenAddress& a) {
  if (a.addr.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(a.addr);
    return IN6_IS_ADDR_LOOPBACK(&sa.sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&sa.sin6_addr) && sa.sin6_addr.s6_addr[12] == 127);
  }
  const auto& sa = reinterpret_cast<const sockaddr_in&>(a.addr);
  return (ntohl(sa.sin_addr.s_addr) >> 24) == 127;
}

// An IPv4 (`v6` false) or IPv6 literal with `port`; none when `host` is not one.
std::optional<ListenAddress> Literal(const std::string& host, bool v6, uint16_t port) {
  ListenAddress out;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&out.addr, &sa, sizeof sa);
    out.len = sizeof sa;
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (host.empty()) {
      sa.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
      return std::nullopt;
    }
    std::memcpy(&out.addr, &sa, sizeof sa);
    out.len = sizeof sa;
  }
  out.loopback = IsLoopback(out);
  return out;
}

// A host name as hosts files and DNS write them: labels of letters, digits, '-' and '_' joined
// by dots, the last one not all digits (that would be a mistyped IPv4 address).
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.front() == '-') return false;
  bool digitsOnly = true;
  for (char c : s) {
    if (c == '.') {
      digitsOnly = true;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-' && c != '_') {
      return false;
    }
    digitsOnly = digitsOnly && digit;
  }
  return !digitsOnly && s.back() != '.';
}

// The hosts file, read with a size bound; only a regular file is read.
Result<std::string> ReadHostsFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Error(Errno(fmt::format("open {}", path)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(Errno(fmt::format("stat {}", path)));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", path));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(Errno(fmt::format("read {}", path)));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > kMaxHostsFile) {
      return Error(fmt::format("{} is larger than {} bytes", path, kMaxHostsFile));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Format(const sockaddr_storage& ss) {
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

uint16_t PortOf(const ListenAddress& a) {
  return a.addr.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6&>(a.addr).sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in&>(a.addr).sin_port);
}

void SetPort(ListenAddress& a, uint16_t port) {
  if (a.addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(a.addr).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(a.addr).sin_port = htons(port);
  }
}

uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

}  // namespace

GzipEncoder::~GzipEncoder() {
  if (init_) deflateEnd(&zs_);
}

bool GzipEncoder::Encode(std::string_view text, std::string& out) {
  if (!init_) {
    // Window bits 15 + 16: the gzip wrapper.
    if (deflateInit2(&zs_, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return false;
    }
    init_ = true;
  } else if (deflateReset(&zs_) != Z_OK) {
    return false;
  }
  if (text.size() > UINT32_MAX / 2) return false;
  // One call with room for the bound finishes the stream.
  out.resize(deflateBound(&zs_, static_cast<uLong>(text.size())));
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs_.avail_in = static_cast<uInt>(text.size());
  zs_.next_out = reinterpret_cast<Bytef*>(out.data());
  zs_.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs_, Z_FINISH);
  if (rc != Z_STREAM_END) return false;
  out.resize(zs_.total_out);
  return true;
}

std::vector<ListenAddress> LookUpHosts(std::string_view hosts, std::string_view name,
                                       uint16_t port) {
  std::vector<ListenAddress> out;
  while (!hosts.empty()) {
    const size_t nl = hosts.find('\n');
    std::string_view line = hosts.substr(0, nl);
    hosts = nl == std::string_view::npos ? std::string_view() : hosts.substr(nl + 1);
    line = line.substr(0, line.find('#'));
    std::optional<ListenAddress> addr;
    bool first = true;
    bool named = false;
    while (!line.empty()) {
      const size_t start = line.find_first_not_of(" \t\r\f\v");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const size_t end = line.find_first_of(" \t\r\f\v");
      const std::string_view field = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view() : line.substr(end);
      if (first) {
        first = false;
        const std::string text(field);
        addr = Literal(text, text.find(':') != std::string::npos, port);
        if (!addr) break;
      } else if (EqualFold(field, name)) {
        named = true;
        break;
      }
    }
    if (!addr || !named) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const ListenAddress& a) {
      return a.len == addr->len && std::memcmp(&a.addr, &addr->addr, a.len) == 0;
    });
    if (!seen) out.push_back(*addr);
  }
  return out;
}

Result<std::vector<ListenAddress>> ParseListenAddress(std::string_view text,
                                                      const std::string& hosts_file) {
  const Error bad(fmt::format(
      "prometheus-listen: ADDR:PORT expected, with ADDR an IP address (IPv6 in brackets) or a "
      "host name listed in {}",
      hosts_file));
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad;
  std::string host(text.substr(0, colon));
  uint16_t port = 0;
  if (!ParsePort(text.substr(colon + 1), port)) return bad;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::optional<ListenAddress> a = Literal(host.substr(1, host.size() - 2), true, port);
    if (!a) return bad;
    return std::vector<ListenAddress>{*a};
  }
  if (std::optional<ListenAddress> a = Literal(host, false, port)) {
    return std::vector<ListenAddress>{*a};
  }
  if (!IsHostName(host)) return bad;
  // Only the hosts file: where the agent listens never depends on a DNS answer.
  Result<std::string> hosts = ReadHostsFile(hosts_file);
  std::vector<ListenAddress> found;
  if (hosts.ok()) found = LookUpHosts(*hosts, host, port);
  if (found.empty() && EqualFold(host, "localhost")) {
    return std::vector<ListenAddress>{*Literal("127.0.0.1", false, port)};
  }
  if (!hosts.ok()) {
    return Error(fmt::format("prometheus-listen: cannot look up the host name: {}",
                             hosts.error().message()));
  }
  if (found.empty()) {
    return Error(fmt::format(
        "prometheus-listen: the host name is not listed in {} (the address to listen on is "
        "never looked up in DNS)",
        hosts_file));
  }
  return found;
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, BodyFn body,
                                               ServerOptions opts, const std::string& hosts_file) {
  Result<std::vector<ListenAddress>> parsed = ParseListenAddress(addr, hosts_file);
  if (!parsed.ok()) return parsed.error();
  std::vector<ListenAddress>& las = *parsed;
  const bool several = las.size() > 1;
  const bool any_port = PortOf(las.front()) == 0;
  // With port 0 the first address chooses the port and the others take the same one; another
  // program may hold that port on another address, so that is tried a few times.
  for (int attempt = 0;; ++attempt) {
    std::vector<UniqueFd> fds;
    bool loopback = true;
    bool retry = false;
    uint16_t port = 0;
    for (ListenAddress la : las) {
      if (port != 0) SetPort(la, port);
      UniqueFd fd(::socket(la.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd) {
        if (several && errno == EAFNOSUPPORT) continue;  // no IPv6 on this host
        return Error(Errno("prometheus-listen: socket"));
      }
      const int one = 1;
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (several && la.addr.ss_family == AF_INET6) {
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      }
      if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&la.addr), la.len) != 0) {
        if (several && errno == EADDRNOTAVAIL) continue;  // not configured here (::1 off)
        if (errno == EADDRINUSE && any_port && port != 0 && attempt < 5) {
          retry = true;
          break;
        }
        return Error(Errno(fmt::format("prometheus-listen: cannot listen on {}", addr)));
      }
      if (::listen(fd.get(), kBacklog) != 0) return Error(Errno("prometheus-listen: listen"));
      if (port == 0) port = BoundPort(fd.get());
      loopback = loopback && la.loopback;
      fds.push_back(std::move(fd));
    }
    if (retry) continue;
    if (fds.empty()) {
      return Error(
          fmt::format("prometheus-listen: cannot listen on {}: no address of it is "
                      "configured on this host",
                      addr));
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Error(Errno("prometheus-listen: eventfd"));
    return std::unique_ptr<Server>(
        new Server(std::move(fds), std::move(wake), loopback, std::move(body), opts));
  }
}

Server::Server(std::vector<UniqueFd> listeners, UniqueFd wake, bool loopback, BodyFn body,
               ServerOptions opts)
    : listeners_(std::move(listeners)),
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
  Loop loop(listeners_, wake_.get(), body_, opts_, stop_);
  loop.Run();
}

void Server::Stop() {
  stop_.store(true);
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.Joinable()) thread_.Join();
}

std::string Server::LocalAddress() const {
  std::vector<std::string> all = LocalAddresses();
  return all.empty() ? "" : all.front();
}

std::vector<std::string> Server::LocalAddresses() const {
  std::vector<std::string> out;
  for (const UniqueFd& l : listeners_) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(l.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    out.push_back(Format(ss));
  }
  return out;
}

}  // namespace qn::outputs::prometheus
