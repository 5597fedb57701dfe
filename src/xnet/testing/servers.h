// Loopback peers for tests of the transport: a small HTTP/1.1 server and a relaying SOCKS5
// server that records the destinations it was asked for. Both speak the wire protocols for
// real; each connection runs on its own thread, and the destructor stops everything.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "xnet/proxy/net.h"

namespace qn::xnet::testing {

// A listening loopback socket on a free port and the threads serving it.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_.get(), 16);
    socklen_t len = sizeof sa;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  virtual ~LoopbackServer() { Stop(); }

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 protected:
  // Starts accepting; `serve` runs on its own thread for each connection.
  void Start(std::function<void(int fd)> serve) {
    serve_ = std::move(serve);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        connections_++;
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve_(fd); });
      }
    });
  }
  // Stops accepting, wakes every connection and joins the threads. Call from the derived
  // destructor so that no worker runs while the derived members are destroyed.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int fd : open_fds_) ::close(fd);
  }
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

 private:
  UniqueFd listener_;
  int port_ = 0;
  std::function<void(int)> serve_;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;           // guarded by mu_
  std::vector<int> open_fds_;       // guarded by mu_; closed after the workers are joined
  std::list<std::thread> workers_;  // guarded by mu_ while accepting
  std::atomic<int> connections_{0};
};

struct SeenRequest {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it (1, 2, ...)
};

// HTTP/1.1 with keep-alive. `respond` returns the raw response, or "" to never answer; a
// response that begins with kClose is sent without it and the connection is closed after it.
class HttpServer : public LoopbackServer {
 public:
  static constexpr std::string_view kClose = "<close>";
  using Handler = std::function<std::string(const SeenRequest&)>;
  explicit HttpServer(Handler respond) : respond_(std::move(respond)) {
    Start([this](int fd) { Serve(fd); });
  }
  ~HttpServer() override { Stop(); }

  std::vector<SeenRequest> requests() {
    std::lock_guard lock(seen_mu_);
    return seen_;
  }

  static std::string Reply(int status, std::string_view reason, std::string_view body,
                           std::string_view extra_headers = "") {
    return std::string("HTTP/1.1 ") + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra_headers) + "\r\n" + std::string(body);
  }

 private:
  void Serve(int fd) {
    int id = connections();
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buf)) return;
      }
      SeenRequest req;
      req.connection = id;
      std::string_view head(buf.data(), end);
      size_t eol = head.find("\r\n");
      req.request_line = std::string(head.substr(0, eol));
      size_t content_length = 0;
      while (eol != std::string_view::npos) {
        head.remove_prefix(eol + 2);
        eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      buf.erase(0, end + 4);
      while (buf.size() < content_length) {
        if (!ReadMore(fd, buf)) return;
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);
      {
        std::lock_guard lock(seen_mu_);
        seen_.push_back(req);
      }
      std::string reply = respond_(req);
      if (reply.empty()) {  // never answer: wait for the client to give up
        while (ReadMore(fd, buf)) {
        }
        return;
      }
      bool close_after = reply.starts_with(kClose);
      if (close_after) reply.erase(0, kClose.size());
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      if (close_after) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }
  static bool ReadMore(int fd, std::string& buf) {
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  Handler respond_;
  std::mutex seen_mu_;
  std::vector<SeenRequest> seen_;  // guarded by seen_mu_
};

// A SOCKS5 server (no authentication) that connects to the requested destination itself and
// relays bytes both ways. It records each destination as it was asked for it.
class RelaySocksServer : public LoopbackServer {
 public:
  RelaySocksServer() {
    Start([this](int fd) { Serve(fd); });
  }
  ~RelaySocksServer() override { Stop(); }

  // Destinations in the form they arrived: "name:port" for names ("[ip]" never appears for
  // names), "ip:port" for addresses, prefixed by "name " or "ip ".
  std::vector<std::string> destinations() {
    std::lock_guard lock(mu_);
    return destinations_;
  }

 private:
  void Serve(int fd) {
    uint8_t b[262];
    auto deadline = proxy::Clock::now() + std::chrono::seconds(5);
    if (!proxy::ReadFull(fd, b, 2, deadline).ok() || b[0] != 5) return;
    if (!proxy::ReadFull(fd, b + 2, b[1], deadline).ok()) return;
    if (!proxy::WriteAll(fd, std::string_view("\x05\x00", 2), deadline).ok()) return;
    if (!proxy::ReadFull(fd, b, 4, deadline).ok()) return;
    std::string host, kind;
    if (b[3] == 3) {
      if (!proxy::ReadFull(fd, b, 1, deadline).ok()) return;
      size_t n = b[0];
      if (!proxy::ReadFull(fd, b, n, deadline).ok()) return;
      host.assign(reinterpret_cast<char*>(b), n);
      kind = "name ";
    } else if (b[3] == 1) {
      if (!proxy::ReadFull(fd, b, 4, deadline).ok()) return;
      host = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
             std::to_string(b[3]);
      kind = "ip ";
    } else {
      return;
    }
    if (!proxy::ReadFull(fd, b, 2, deadline).ok()) return;
    std::string port = std::to_string(b[0] << 8 | b[1]);
    {
      std::lock_guard lock(mu_);
      destinations_.push_back(kind + host + ":" + port);
    }
    auto target = proxy::DialTCP("tcp", proxy::JoinHostPort(host, port), {});
    std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    if (!target.ok()) reply[1] = 5;
    if (!proxy::WriteAll(fd, reply, deadline).ok() || !target.ok()) return;
    Relay(fd, target->get());
  }
  void Relay(int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stopping()) {
      if (::poll(fds, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0) {
          if (errno == EAGAIN) continue;
          return;
        }
        if (!proxy::WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)),
                             std::nullopt)
                 .ok()) {
          return;
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<std::string> destinations_;  // guarded by mu_
};

}  // namespace qn::xnet::testing
