/*
 * Sends byte strings to an address over UDP, a Unix stream socket or an in-memory dummy, behind
 * one Client interface. NewClient picks the kind from the network name and address. UDPClient
 * resolves the address and opens its socket at once, so bad addresses fail on creation; the Unix
 * client connects in its first Write, so a missing socket shows up there. After a failed write the
 * Unix client drops its connection and the next Write dials again, while Close is final for both
 * socket kinds. Dummy clients share one process-wide buffer that DummyBuffer reads.
 */
#include "outputs/aggregator/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/text.h"
#include "log/log.h"

namespace qn::aggregator {
namespace {

// The socket is never connected: each Write names dst_ in sendto, so Linux does not report a port
// with no listener and such a write still succeeds. conn_ has no lock, so Close must not overlap a
// Write.
class udpclient final : public Client {
 public:
  udpclient(UniqueFd conn, sockaddr_storage dst, socklen_t dst_len, std::string addr)
      : conn_(std::move(conn)), dst_(dst), dst_len_(dst_len), addr_(std::move(addr)) {}

  std::string Addr() const override { return addr_; }

  Error Close() override {
    conn_.reset();
    return Error();
  }

  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  WriteResult Write(std::string_view bytes) override {
    if (!conn_) return {0, Error("write udp " + addr_ + ": use of closed network connection")};
    for (;;) {
      ssize_t n = ::sendto(conn_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
      if (n >= 0) return {static_cast<size_t>(n), Error()};
      if (errno == EINTR) continue;
      return {0, Error(ErrnoText("write udp", addr_, errno))};
    }
  }

 private:
  UniqueFd conn_;
  sockaddr_storage dst_;
  socklen_t dst_len_;
  std::string addr_;  // the destination in host:port form
};

// dst_ and conn_ give three states: only dst_ set at first and after Reset or an error, both set
// while connected, both empty after Close, from which there is no return.
class unixclient final : public Client {
 public:
  explicit unixclient(std::string path) : dst_(std::move(path)) {}

  std::string Addr() const override {
    std::lock_guard lock(mux_);
    return dst_ ? *dst_ : std::string("<nil>");
  }

  Error Close() override {
    std::lock_guard lock(mux_);
    conn_.reset();
    dst_.reset();
    return Error();
  }

  bool IsPacketOriented() const override { return false; }

  void Reset() override {
    std::lock_guard lock(mux_);
    conn_.reset();
  }

  WriteResult Write(std::string_view bytes) override {
    std::lock_guard lock(mux_);
    if (!conn_) {
      if (!dst_) return {0, Error("UnixClient.Write: closed")};
      // Runs for empty input too, so an empty Write tests whether the socket accepts a connection
      // without sending a byte.
      conn_ = Connect(*dst_);
      if (!conn_) return {0, Error("UnixClient.Write: cannot connect")};
    }
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(conn_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since closing the socket can change errno.
        int err = errno;
        conn_.reset();
        // done may be above zero: those bytes were already taken by the old connection, and the
        // next Write starts on a new one.
        return {done, Error(ErrnoText("write unix", *dst_, err))};
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    // Gets here with nothing sent only when send returned 0; a zero after some progress gives a
    // short count without an error.
    if (done == 0 && !bytes.empty()) {
      conn_.reset();
      return {0, Error(fmt::format("UnixClient.Write: Write returned with nr={} for write len={}",
                                   done, bytes.size()))};
    }
    return {done, Error()};
  }

 private:
  static UniqueFd Connect(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) return UniqueFd();
    std::memcpy(sa.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fd.reset();
    return fd;
  }

  mutable std::mutex mux_;
  std::optional<std::string> dst_;  // guarded by mux_; cleared by Close
  UniqueFd conn_;                   // guarded by mux_; invalid while disconnected
};

struct DummyState {
  std::mutex mu;
  std::string buf;  // guarded by mu
};

DummyState& dummy() {
  static DummyState d;
  return d;
}

class dummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view bytes) override {
    std::lock_guard lock(dummy().mu);
    dummy().buf.append(bytes);
    // Ends each write with a newline: "a" is stored as "a\n" and "" as "\n". The count returned
    // leaves the added byte out.
    if (bytes.empty() || bytes.back() != '\n') dummy().buf.push_back('\n');
    return {bytes.size(), Error()};
  }
};

// Splits "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // Splits at the last colon, since an IPv6 host has its own: "[::1]:53" gives "::1" and "53". An
  // empty host, as in ":53", is accepted.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(address.substr(colon + 1));
  return !port.empty();
}

// A decimal port from 1 to 65535 (leading zeros allowed, no sign).
bool ValidPort(std::string_view port) {
  auto v = ParseUint(port, 10, 16);
  return v.ok() && *v >= 1;
}

}  // namespace

Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return Error(fmt::format("address {}: missing port in address", address));
  }
  // getaddrinfo reads a numeric service leniently (a sign, a base prefix) and takes it modulo
  // 65536: 99999 would silently become 34463.
  if (!ValidPort(port)) return Error(fmt::format("address {}: invalid port", address));
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error(fmt::format("lookup {}: {}", address, ::gai_strerror(rc)));
  sockaddr_storage dst{};
  // Takes only the first address found, copied because freeaddrinfo releases the list.
  std::memcpy(&dst, res->ai_addr, res->ai_addrlen);
  socklen_t dst_len = res->ai_addrlen;
  int family = res->ai_family;
  ::freeaddrinfo(res);
  char hbuf[NI_MAXHOST], sbuf[NI_MAXSERV];
  // Kept as given if getnameinfo fails; otherwise replaced by the numeric form, so a host name
  // shows as its address.
  std::string shown(address);
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&dst), dst_len, hbuf, sizeof(hbuf), sbuf,
                    sizeof(sbuf), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    shown =
        family == AF_INET6 ? fmt::format("[{}]:{}", hbuf, sbuf) : fmt::format("{}:{}", hbuf, sbuf);
  }

  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error(ErrnoText("listen", "udp :0", errno));
  sockaddr_storage local{};
  // All else stays zero, which binds to any local address and a port the kernel picks.
  local.ss_family = static_cast<sa_family_t>(family);
  socklen_t local_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
    return Error(ErrnoText("listen", "udp :0", errno));
  }
  return std::unique_ptr<Client>(
      std::make_unique<udpclient>(std::move(fd), dst, dst_len, std::move(shown)));
}

std::unique_ptr<Client> UnixClient(std::string path) {
  return std::make_unique<unixclient>(std::move(path));
}

// Clears the shared buffer, so text written through earlier dummy clients is lost as well.
std::unique_ptr<Client> DummyClient() {
  {
    std::lock_guard lock(dummy().mu);
    dummy().buf.clear();
  }
  return std::make_unique<dummyClient>();
}

std::string DummyBuffer() {
  std::lock_guard lock(dummy().mu);
  return dummy().buf;
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyAddress) return DummyClient();
  if (network == "auto") network = address.starts_with("/") ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return UDPClient(network, address);
  }
  if (network == "unix") return UnixClient(std::string(address));
  // No value is returned after this, so Panicf must not return.
  qn::log::Panicf("unsupported network type: {}", network);
}

}  // namespace qn::aggregator
