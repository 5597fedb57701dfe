/*
 * Serves the API over HTTP/1.1, with or without TLS, and keeps a JSON record of the API requests.
 * Start opens the socket and launches the accept thread; each connection then gets a thread in
 * which Serve reads a request, asks Handle for the Reply and writes it, until the connection ends.
 * Handle also answers control requests, which read the records or set up later replies. One mutex,
 * mu_, guards the connections, records, queued replies and stop flag, and cv_ wakes waiting
 * threads when a record arrives or the server stops. Stop joins the threads before it releases
 * what they use.
 */
#include "api-sink/sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "api/client.h"
#include "base/text.h"

namespace qn::apisink {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Compared with the declared Content-Length, before the body is waited for.
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Also drops a trailing carriage return, because Serve splits the header at line feeds only. The
// result points into the argument's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Takes the oldest entry from the calling thread's OpenSSL error queue, so it must run on the
// thread where the call failed; with an empty queue only the given text is returned.
std::string SslErrorText(std::string_view what) {
  char buf[256];
  unsigned long e = ERR_get_error();
  if (e == 0) return std::string(what);
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

bool IsDecimal(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

api::Json ErrorBody(std::string_view text) {
  api::Json j = api::Json::object();
  j["error"] = std::string(text);
  return j;
}

std::string Encode(const api::Json& j) { return api::EncodeJSON(j).value_or(std::string("null")); }

Reply JSONReply(int status, const api::Json& body) { return Reply{status, Encode(body), {}, {}}; }

// What an API path names: the route and the body it must carry.
enum class BodyKind { kNone, kObject, kString };
struct Route {
  std::string name;
  std::string method;
  BodyKind body = BodyKind::kNone;
};

// Routes of the API below "<prefix>/v2". Returns the route for `segments`, or none.
std::optional<Route> MatchRoute(const std::vector<std::string_view>& s) {
  // The size tests come before the segments they protect are read. "hosts/42/agents/web/config"
  // has five segments and gives "config" with GET, while "hosts/x/tags" fails because the host
  // must be decimal.
  if (s.size() == 1 && s[0] == "events") return Route{"event", "POST", BodyKind::kObject};
  if (s.size() < 3 || s[0] != "hosts" || !IsDecimal(s[1])) return std::nullopt;
  if (s.size() == 3 && s[2] == "variables") return Route{"variables", "PUT", BodyKind::kObject};
  if (s.size() == 3 && s[2] == "tags") return Route{"tags", "PUT", BodyKind::kObject};
  if (s.size() < 5 || s[2] != "agents" || s[3].empty()) return std::nullopt;
  if (s.size() == 5 && s[4] == "checkin") return Route{"checkin", "POST", BodyKind::kObject};
  if (s.size() == 5 && s[4] == "config") return Route{"config", "GET", BodyKind::kNone};
  if (s.size() == 6 && s[4] == "config" && s[5] == "current") {
    return Route{"config-report", "PUT", BodyKind::kObject};
  }
  if (s.size() == 6 && s[4] == "profiles" && !s[5].empty()) {
    return Route{"profile", "POST", BodyKind::kString};
  }
  return std::nullopt;
}

Result<std::pair<sockaddr_storage, socklen_t>> ParseListen(const std::string& listen) {
  // The last colon is the separator, so "[::1]:8080" keeps its inner colons. Names other than
  // "localhost" are not looked up, and port 0 is accepted and leaves the choice to the kernel.
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Error(fmt::format("bad listen address {}", Quote(listen)));
  std::string host = listen.substr(0, colon);
  Result<uint64_t> port = ParseUint(listen.substr(colon + 1), 10, 16);
  if (!port.ok()) return Error(fmt::format("bad listen port in {}", Quote(listen)));
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
      return Error(fmt::format("bad listen address {}", Quote(listen)));
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
      return Error(fmt::format("bad listen address {}", Quote(listen)));
    }
    len = sizeof(sockaddr_in);
  }
  return std::make_pair(ss, len);
}

}  // namespace

// Owned by conns_ and used by the thread that runs Serve. That thread does not close fd or free
// ssl; it sets done as its last act, and ReapFinished then joins it and cleans up.
struct Server::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::thread thread;
  std::atomic<bool> done{false};

  // Gives the number of bytes, or 0 or -1 when reading is over; a TLS close is -1 as well, so the
  // caller tests for <= 0. The receive timeout set in AcceptLoop also ends up as -1.
  ssize_t Read(char* buf, size_t n) {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    while (true) {
      ssize_t r = recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  // A send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL keeps a
  // vanished peer from raising SIGPIPE on a plain socket; SSL_write has no such flag, which is why
  // Listen ignores the signal.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t w;
      if (ssl != nullptr) {
        int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        w = r > 0 ? r : -1;
      } else {
        w = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

struct Server::Request {
  std::string method, path, query, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* Header(std::string_view name) const {
    std::string want = Lower(name);
    for (const auto& [n, v] : headers) {
      if (Lower(n) == want) return &v;
    }
    return nullptr;
  }
};

// initial_default_ copies from options_ because the parameter has been moved from; options_ must
// therefore be declared before it in the class.
Server::Server(Options options)
    : options_(std::move(options)), initial_default_(options_.default_reply) {}

Server::~Server() { Stop(); }

// If Listen fails, the half-built server is destroyed and Stop releases whatever had been opened.
// The thread may hold a plain pointer because the destructor joins it.
Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> server(new Server(std::move(options)));
  RETURN_IF_ERROR(server->Listen());
  server->acceptor_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

Error Server::Listen() {
  if (!options_.cert_file.empty() || !options_.key_file.empty()) {
    if (options_.cert_file.empty() || options_.key_file.empty()) {
      return Error("HTTPS needs both a certificate and a key");
    }
    // A peer that goes away while we write must not end the process.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return Error(SslErrorText("SSL_CTX_new"));
    // Stored at once so that Stop frees it if a later step fails.
    ssl_ctx_ = ctx;
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1) {
      return Error(SslErrorText("loading certificate " + options_.cert_file));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      return Error(SslErrorText("loading key " + options_.key_file));
    }
  }
  ASSIGN_OR_RETURN(auto addr, ParseListen(options_.listen));
  listen_fd_ = socket(addr.first.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Error(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  // Lets a restarted sink bind the same port while old connections are still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr.first), addr.second) != 0) {
    return Error(fmt::format("bind {}: {}", options_.listen, std::strerror(errno)));
  }
  if (listen(listen_fd_, 128) != 0) return Error(fmt::format("listen: {}", std::strerror(errno)));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return Error(fmt::format("eventfd: {}", std::strerror(errno)));
  return Error();
}

// Joins the host as written in the listen option with the port actually bound, so listening on
// port 0 yields the number the kernel chose. A colon at position 0 means no host was given, and
// the loopback address stays.
std::string Server::BaseURL() const {
  std::string host = "127.0.0.1";
  size_t colon = options_.listen.rfind(':');
  if (colon != std::string::npos && colon > 0) host = options_.listen.substr(0, colon);
  return fmt::format("{}://{}:{}{}", ssl_ctx_ != nullptr ? "https" : "http", host, port_,
                     options_.prefix);
}

void Server::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The one-second limit lets finished connections be reaped even when no new one arrives; a
    // stop does not wait for it, as wake_fd_ ends the poll.
    int r = poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
    }
    ReapFinished(false);
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    timeval tv{};
    tv.tv_sec = options_.idle_timeout.count() / 1000;
    tv.tv_usec = (options_.idle_timeout.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    Conn* c = conn.get();
    // Held from the check until the connection is in conns_. Stop sets the flag and shuts down the
    // listed sockets under the same lock, so a new connection is either refused here or seen by
    // Stop, and its thread cannot be left blocked in a read.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close(fd);
      break;
    }
    conn->thread = std::thread([this, c] {
      Serve(c);
      c->done = true;
    });
    conns_.push_back(std::move(conn));
  }
}

// Joins outside the lock: a connection thread takes mu_ itself, in Record for instance, and would
// never finish if this thread held it while waiting.
void Server::ReapFinished(bool all) {
  std::vector<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
    if (c->ssl != nullptr) SSL_free(c->ssl);
    close(c->fd);
  }
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // True once an earlier call has finished, so the destructor's call does nothing after an
    // explicit Stop.
    if (stopping_ && listen_fd_ < 0) return;
    stopping_ = true;
    // shutdown makes a blocked read or write return but leaves the descriptor number taken;
    // closing here could let the number be reused under a running thread.
    for (auto& c : conns_) shutdown(c->fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(wake_fd_, &one, sizeof one);
  }
  // The acceptor goes first so that conns_ can no longer grow; the remaining threads are joined
  // next, and only then are the descriptors and the TLS context released.
  if (acceptor_.joinable()) acceptor_.join();
  ReapFinished(true);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

void Server::Serve(Conn* conn) {
  if (ssl_ctx_ != nullptr) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    if (conn->ssl == nullptr) return;
    SSL_set_fd(conn->ssl, conn->fd);
    if (SSL_accept(conn->ssl) != 1) return;
  }
  // Bytes received but not yet used. It outlives one request, since a read may already bring the
  // start of the next.
  std::string in;
  char buf[16384];
  auto fill = [&]() {
    ssize_t r = conn->Read(buf, sizeof buf);
    if (r <= 0) return false;
    in.append(buf, static_cast<size_t>(r));
    return true;
  };
  // Answers a request that cannot be processed. These replies bypass Handle, so they leave no
  // record, and the connection ends with them.
  auto fail = [&](int status, std::string_view text) {
    std::string body = Encode(ErrorBody(text));
    conn->WriteAll(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    status, api::StatusText(status), body.size(), body));
  };
  while (true) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHeaderBytes) return fail(431, "request header too large");
      if (!fill()) return;
    }
    Request req;
    std::string_view head(in.data(), end);
    std::vector<std::string_view> lines = Split(head, '\n');
    std::vector<std::string_view> first = Split(Trim(lines[0]), ' ');
    if (first.size() != 3 || !first[2].starts_with("HTTP/1.")) {
      return fail(400, "malformed request line");
    }
    req.method = std::string(first[0]);
    req.version = std::string(first[2]);
    std::string_view target = first[1];
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view line = Trim(lines[i]);
      if (line.empty()) continue;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return fail(400, "malformed header");
      req.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(Trim(line.substr(colon + 1))));
    }
    // Without a Content-Length the end of a chunked body would not be found, and its bytes would
    // be read as the next request.
    if (req.Header("Transfer-Encoding") != nullptr) {
      return fail(501, "only Content-Length bodies are accepted");
    }
    size_t length = 0;
    if (const std::string* cl = req.Header("Content-Length")) {
      Result<uint64_t> n = ParseUint(*cl, 10, 63);
      if (!n.ok()) return fail(400, "bad Content-Length");
      if (*n > kMaxBodyBytes) return fail(413, "request body too large");
      length = static_cast<size_t>(*n);
    }
    // Such a client may hold the body back until it is told to go on, and the read below would be
    // waiting for it.
    if (const std::string* expect = req.Header("Expect");
        expect != nullptr && Lower(*expect) == "100-continue" && length > 0) {
      if (!conn->WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    size_t body_start = end + 4;
    // fill may reallocate the buffer, which leaves head, lines and target dangling; what is needed
    // from them is already copied into req.
    while (in.size() < body_start + length) {
      if (!fill()) return;
    }
    req.body = in.substr(body_start, length);
    in.erase(0, body_start + length);

    bool keep_alive = req.version == "HTTP/1.1";
    if (const std::string* c = req.Header("Connection")) {
      std::string v = Lower(*c);
      if (v == "close") keep_alive = false;
      if (v == "keep-alive") keep_alive = true;
    }
    Reply reply = Handle(req);
    if (reply.delay.count() > 0) {
      // Waits on cv_ instead of sleeping so that Stop can cut the delay short. An API request has
      // been recorded by now, so WaitForRecords is not held up by the delay.
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_for(lock, reply.delay, [this] { return stopping_; })) return;
    }
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                    api::StatusText(reply.status).empty() ? std::string_view("Status")
                                                          : api::StatusText(reply.status));
    bool has_type = false;
    for (const auto& [n, v] : reply.headers) {
      if (Lower(n) == "content-type") has_type = true;
      out += fmt::format("{}: {}\r\n", n, v);
    }
    if (!has_type) out += "Content-Type: application/json\r\n";
    // An empty pattern gives no filler; the loop that builds the chunk would never end with one.
    const uint64_t fill_bytes = reply.fill.empty() ? 0 : reply.fill_bytes;
    out += fmt::format("Content-Length: {}\r\n", reply.body.size() + fill_bytes);
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    if (req.method != "HEAD") out += reply.body;
    if (!conn->WriteAll(out)) return;
    if (req.method != "HEAD" && fill_bytes > 0) {
      // The chunk is a whole number of patterns, so the text runs on unbroken from one chunk to
      // the next: "abc" makes 65538 bytes, and a fill of 100000 is sent as 65538 and 34462.
      std::string chunk;
      while (chunk.size() < 65536) chunk += reply.fill;
      for (uint64_t left = fill_bytes; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        if (!conn->WriteAll(std::string_view(chunk).substr(0, n))) return;
        left -= n;
      }
    }
    if (!keep_alive) return;
  }
}

Reply Server::Handle(const Request& req) {
  api::Json record = api::Json::object();
  record["method"] = req.method;
  record["path"] = req.path;
  record["query"] = req.query;

  bool authorized = true;
  if (!options_.token.empty()) {
    const std::string* auth = req.Header("Authorization");
    authorized = auth != nullptr && *auth == "Bearer " + options_.token;
  }

  // Control requests.
  if (req.path.starts_with("/_sink/")) {
    if (!authorized) return JSONReply(401, ErrorBody("unauthorized"));
    if (req.method == "GET" && req.path == "/_sink/requests") {
      api::Json all = api::Json::array();
      // Records returns a copy, so moving out of it leaves records_ intact.
      for (auto& r : Records()) all.push_back(std::move(r));
      return JSONReply(200, all);
    }
    if (req.method == "POST" && req.path == "/_sink/reset") {
      Reset();
      return JSONReply(200, api::Json::object());
    }
    if (req.method == "POST" && req.path == "/_sink/replies") {
      Reply r;
      int times = 1;
      try {
        nlohmann::json j = nlohmann::json::parse(req.body);
        // A field of the wrong type throws and is answered with 400 below; an absent one takes the
        // default given here.
        r.status = j.value("status", 200);
        r.body = j.value("body", std::string());
        r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
        times = j.value("times", 1);
        r.fill = j.value("fill", std::string());
        r.fill_bytes = j.value("fill_bytes", uint64_t{0});
        if (j.contains("headers")) {
          for (const auto& [n, v] : j["headers"].items()) {
            r.headers.emplace_back(n, v.get<std::string>());
          }
        }
      } catch (const nlohmann::json::exception& e) {
        return JSONReply(400, ErrorBody(e.what()));
      }
      if (r.status < 100 || r.status > 999) return JSONReply(400, ErrorBody("bad status"));
      // A negative count changes the standing reply until it is set again or Reset runs; 3 queues
      // three copies and 0 queues none.
      if (times < 0) {
        SetDefaultReply(r);
      } else {
        for (int i = 0; i < times; ++i) PushReply(r);
      }
      return JSONReply(200, api::Json::object());
    }
    return JSONReply(404, ErrorBody("no such control request"));
  }

  // API requests: record each, whatever its fate.
  api::Json headers = api::Json::object();
  for (const auto& [n, v] : req.headers) {
    if (Lower(n) == "authorization") continue;  // never recorded or printed
    std::string key = api::CanonicalHeaderKey(n);
    if (headers.contains(key)) {
      headers[key] = headers[key].get<std::string>() + ", " + v;
    } else {
      headers[key] = v;
    }
  }
  record["headers"] = std::move(headers);
  record["authorized"] = authorized;
  record["bytes"] = req.body.size();

  // The exits below go through here so that the request is recorded with its outcome. It moves
  // record away, so it may run only once per request.
  auto finish = [&](Reply reply, std::string route, std::string error) {
    record["route"] = std::move(route);
    record["status"] = reply.status;
    if (!error.empty()) record["error"] = std::move(error);
    Record(std::move(record));
    return reply;
  };

  if (!authorized) return finish(JSONReply(401, ErrorBody("unauthorized")), "", "unauthorized");

  std::string base = options_.prefix + "/v2/";
  if (!req.path.starts_with(base)) {
    return finish(JSONReply(404, ErrorBody("not found")), "", "not found");
  }
  std::optional<Route> route =
      MatchRoute(Split(std::string_view(req.path).substr(base.size()), '/'));
  if (!route) return finish(JSONReply(404, ErrorBody("not found")), "", "not found");
  if (req.method != route->method) {
    return finish(
        Reply{405, Encode(ErrorBody("method not allowed")), {{"Allow", route->method}}, {}},
        route->name, "method not allowed");
  }

  // The body: gzip-compressed JSON of the route's kind (the configuration fetch may send {}).
  std::string raw = req.body;
  if (const std::string* enc = req.Header("Content-Encoding")) {
    if (Lower(*enc) != "gzip") {
      return finish(JSONReply(415, ErrorBody("unsupported content encoding")), route->name,
                    "unsupported content encoding " + *enc);
    }
    Result<std::string> plain = api::Gunzip(req.body);
    if (!plain.ok()) {
      return finish(JSONReply(400, ErrorBody(plain.error().message())), route->name,
                    plain.error().message());
    }
    raw = std::move(plain).value();
  }
  // Stored before parsing, so a body that is not valid JSON can still be seen in the record.
  record["raw"] = raw;
  api::Json body;
  if (!raw.empty()) {
    const std::string* type = req.Header("Content-Type");
    if (type == nullptr || !Lower(*type).starts_with("application/json")) {
      return finish(JSONReply(415, ErrorBody("body is not application/json")), route->name,
                    "body is not application/json");
    }
    try {
      body = api::Json::parse(raw);
    } catch (const nlohmann::json::exception& e) {
      return finish(JSONReply(400, ErrorBody(e.what())), route->name, e.what());
    }
  }
  record["body"] = body;
  // An empty request leaves body null, which passes only for a route that needs none.
  bool shape_ok = route->body == BodyKind::kNone     ? (body.is_null() || body.is_object())
                  : route->body == BodyKind::kObject ? body.is_object()
                                                     : body.is_string();
  if (!shape_ok) {
    return finish(JSONReply(400, ErrorBody("unexpected body")), route->name, "unexpected body");
  }
  if (route->name == "config-report" && req.query != "version=1") {
    return finish(JSONReply(400, ErrorBody("unknown report version")), route->name,
                  "unknown report version");
  }

  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Queued replies come first, then the standing one, then the route's own. Requests refused
    // above do not use up a queued reply.
    if (!queued_.empty()) {
      reply = std::move(queued_.front());
      queued_.pop_front();
    } else if (options_.default_reply) {
      reply = *options_.default_reply;
    } else if (route->name == "config") {
      reply.body = options_.config_json;
    } else if (route->name == "config-report") {
      reply.body = "{}";
    }
  }
  return finish(std::move(reply), route->name, "");
}

// The callback runs under mu_, so lines come out one at a time and in the order of records_; it
// must not call methods that take the lock, such as Records or Stop. Handle records before Serve
// writes the reply, so a client that has its answer to an API request can rely on the record being
// there.
void Server::Record(api::Json record) {
  std::lock_guard<std::mutex> lock(mu_);
  if (on_record_) on_record_(Encode(record));
  records_.push_back(std::move(record));
  cv_.notify_all();
}

void Server::PushReply(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_.push_back(std::move(reply));
}

void Server::SetDefaultReply(std::optional<Reply> reply) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.default_reply = std::move(reply);
}

std::vector<api::Json> Server::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

// Returns the count on timeout as well, so the caller must compare it with n.
size_t Server::WaitForRecords(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
  return records_.size();
}

// Goes back to the default reply given to Start, not to one set later; the callback stays.
void Server::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
  queued_.clear();
  options_.default_reply = initial_default_;
}

// Replaces an earlier callback; records made before it was set are kept but not passed to it.
void Server::OnRecord(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_record_ = std::move(fn);
}

}  // namespace qn::apisink
