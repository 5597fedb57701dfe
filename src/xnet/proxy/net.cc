#include "xnet/proxy/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qn::proxy {
namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return Error(fmt::format("address {}: {}", addr, why));
}

// Milliseconds left until the deadline for poll(): -1 without one, 0 once passed.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits for `events` on fd. Returns 0 when ready, ETIMEDOUT at the deadline, or an errno.
int WaitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int timeout = PollTimeout(deadline);
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return 0;
    if (n == 0) {
      if (timeout == 0 || (deadline && Clock::now() >= *deadline)) return ETIMEDOUT;
      continue;
    }
    if (errno != EINTR) return errno;
  }
}

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
}

void SetKeepAlive(int fd, std::chrono::milliseconds period) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // The kernel counts whole seconds; round up so that 22.5 s becomes 23 s.
  int secs = static_cast<int>((period.count() + 999) / 1000);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

std::string ErrnoText(int err) {
  if (err == ETIMEDOUT) return "i/o timeout";
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return AddrError(hp, kMissingPort);
  size_t j = 0, k = 0;
  std::string_view host;
  if (hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return AddrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return AddrError(hp, kMissingPort);
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return AddrError(hp, kTooManyColons);
      return AddrError(hp, kMissingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrError(hp, kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) {
    return AddrError(hp, "unexpected '[' in address");
  }
  if (hp.substr(k).find(']') != std::string_view::npos) {
    return AddrError(hp, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IP::Is4() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kPrefix, 12) == 0;
}

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IP ip;
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool IPNet::Contains(const IP& addr) const {
  if (v4 && !addr.Is4()) return false;
  if (!v4 && addr.Is4()) return false;
  for (int b = 0; b < bits; ++b) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (b % 8));
    if ((addr.bytes[b / 8] & mask) != (ip.bytes[b / 8] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  IPNet net;
  net.v4 = v4;
  net.bits = v4 ? bits + 96 : bits;
  for (int b = 0; b < 128; ++b) {
    if (b >= net.bits) ip->bytes[b / 8] &= static_cast<uint8_t>(~(0x80 >> (b % 8)));
  }
  net.ip = *ip;
  return net;
}

Result<UniqueFd> DialTCP(std::string_view network, std::string_view address,
                         const DialOptions& options) {
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Error(fmt::format("dial {}: unknown network {}", network, network));
  }
  std::optional<Clock::time_point> deadline;
  if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;

  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Error(fmt::format("dial {}: {}", network, hp.error().message()));
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  const char* node = hp->host.empty() ? nullptr : hp->host.c_str();
  if (!node) hints.ai_flags |= AI_PASSIVE;
  int rc = ::getaddrinfo(node, hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error(fmt::format("dial {}: lookup {}: {}", network, address, why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);

  std::string first_error;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::string remote = SockaddrText(ai->ai_addr);
    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      if (first_error.empty()) {
        first_error = fmt::format("dial {} {}: socket: {}", network, remote, ErrnoText(errno));
      }
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // A non-blocking connect interrupted by a signal goes on in the background.
      if (err == EINPROGRESS || err == EINTR) {
        err = WaitFor(fd.get(), POLLOUT, deadline);
        if (err == 0) {
          socklen_t len = sizeof err;
          if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == 0) {
      if (options.keep_alive.count() > 0) SetKeepAlive(fd.get(), options.keep_alive);
      return fd;
    }
    std::string text =
        err == ETIMEDOUT ? fmt::format("dial {} {}: i/o timeout", network, remote)
                         : fmt::format("dial {} {}: connect: {}", network, remote, ErrnoText(err));
    if (first_error.empty()) first_error = std::move(text);
    if (deadline && Clock::now() >= *deadline) break;
  }
  if (first_error.empty())
    first_error = fmt::format("dial {} {}: no suitable address", network, address);
  return Error(std::move(first_error));
}

Error WriteAll(int fd, std::string_view data, std::optional<Clock::time_point> deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int err = WaitFor(fd, POLLOUT, deadline); err != 0) {
        return Error(fmt::format("write: {}", ErrnoText(err)));
      }
      continue;
    }
    return Error(fmt::format("write: {}", ErrnoText(n < 0 ? errno : EIO)));
  }
  return OkError();
}

Error ReadFull(int fd, void* buf, size_t n, std::optional<Clock::time_point> deadline) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (int err = WaitFor(fd, POLLIN, deadline); err != 0) {
        return Error(fmt::format("read: {}", ErrnoText(err)));
      }
      continue;
    }
    return Error(fmt::format("read: {}", ErrnoText(errno)));
  }
  return OkError();
}

}  // namespace qn::proxy
