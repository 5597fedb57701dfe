#include "xnet/proxy/proxy.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"

namespace qn::proxy {
namespace {

std::mutex direct_mu;
std::shared_ptr<Dialer>& DirectSlot() {  // guarded by direct_mu
  static auto* slot = new std::shared_ptr<Dialer>(std::make_shared<DirectDialer>());
  return *slot;
}

constexpr std::string_view kReplyTexts[] = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

std::string_view ReplyText(uint8_t code) {
  if (code < std::size(kReplyTexts)) return kReplyTexts[code];
  return "unknown error";
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<UniqueFd> DirectDialer::Dial(std::string_view network, std::string_view address) {
  return DialTCP(network, address, options_);
}

std::shared_ptr<Dialer> Direct() {
  std::lock_guard lock(direct_mu);
  return DirectSlot();
}

void SetDirect(std::shared_ptr<Dialer> dialer) {
  std::lock_guard lock(direct_mu);
  DirectSlot() = std::move(dialer);
}

Socks5Dialer::Socks5Dialer(std::string network, std::string addr, const Auth* auth,
                           std::shared_ptr<Dialer> forward)
    : network_(std::move(network)), addr_(std::move(addr)), forward_(std::move(forward)) {
  if (auth) {
    user_ = auth->User;
    password_ = auth->Password;
  }
}

Result<UniqueFd> Socks5Dialer::Dial(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error(fmt::format("proxy: no support for SOCKS5 proxy connections of type {}", network));
  }
  ASSIGN_OR_RETURN(UniqueFd conn, forward_->Dial(network_, addr_));
  ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address));
  auto port = ParseInt(hp.port, 10, 64);
  if (!port.ok()) return Error("proxy: failed to parse port number: " + hp.port);
  if (*port < 1 || *port > 0xffff) return Error("proxy: port number out of range: " + hp.port);
  // `conn` closes on every failure return.
  RETURN_IF_ERROR(Handshake(conn.get(), hp.host, static_cast<int>(*port)));
  return conn;
}

Error Socks5Dialer::Handshake(int fd, std::string_view host, int port) {
  std::optional<Clock::time_point> deadline;
  if (handshake_timeout_.count() > 0) deadline = Clock::now() + handshake_timeout_;
  auto fail = [&](std::string_view what, const Error& e) {
    return Error(fmt::format("proxy: {} SOCKS5 proxy at {}: {}", what, addr_, e.message()));
  };

  std::string buf = {5};
  bool with_auth = !user_.empty() && user_.size() < 256 && password_.size() < 256;
  if (with_auth) {
    buf += std::string_view("\x02\x00\x02", 3);
  } else {
    buf += std::string_view("\x01\x00", 2);
  }
  if (Error e = WriteAll(fd, buf, deadline); !e.ok()) return fail("failed to write greeting to", e);

  uint8_t reply[4];
  if (Error e = ReadFull(fd, reply, 2, deadline); !e.ok()) {
    return fail("failed to read greeting from", e);
  }
  if (reply[0] != 5) {
    return Error(
        fmt::format("proxy: SOCKS5 proxy at {} has unexpected version {}", addr_, reply[0]));
  }
  if (reply[1] == 0xff) {
    return Error(fmt::format("proxy: SOCKS5 proxy at {} requires authentication", addr_));
  }
  if (reply[1] == 2) {
    buf = {1, static_cast<char>(user_.size())};
    buf += user_;
    buf += static_cast<char>(password_.size());
    buf += password_;
    if (Error e = WriteAll(fd, buf, deadline); !e.ok()) {
      return fail("failed to write authentication request to", e);
    }
    if (Error e = ReadFull(fd, reply, 2, deadline); !e.ok()) {
      return fail("failed to read authentication reply from", e);
    }
    if (reply[1] != 0) {
      return Error(fmt::format("proxy: SOCKS5 proxy at {} rejected username/password", addr_));
    }
  }

  buf = {5, 1, 0};
  if (auto ip = ParseIP(host)) {
    if (ip->Is4()) {
      buf += '\x01';
      buf.append(reinterpret_cast<const char*>(ip->bytes.data()) + 12, 4);
    } else {
      buf += '\x04';
      buf.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
    }
  } else {
    if (host.size() > 255) {
      return Error(fmt::format("proxy: destination hostname too long: {}", host));
    }
    buf += '\x03';
    buf += static_cast<char>(host.size());
    buf += host;
  }
  buf += static_cast<char>(port >> 8);
  buf += static_cast<char>(port & 0xff);
  if (Error e = WriteAll(fd, buf, deadline); !e.ok()) {
    return fail("failed to write connect request to", e);
  }

  if (Error e = ReadFull(fd, reply, 4, deadline); !e.ok()) {
    return fail("failed to read connect reply from", e);
  }
  if (std::string_view text = ReplyText(reply[1]); !text.empty()) {
    return Error(fmt::format("proxy: SOCKS5 proxy at {} failed to connect: {}", addr_, text));
  }
  size_t discard = 0;
  switch (reply[3]) {
    case 1:
      discard = 4;
      break;
    case 4:
      discard = 16;
      break;
    case 3: {
      uint8_t len;
      if (Error e = ReadFull(fd, &len, 1, deadline); !e.ok()) {
        return fail("failed to read domain length from", e);
      }
      discard = len;
      break;
    }
    default:
      return Error(fmt::format("proxy: got unknown address type {} from SOCKS5 proxy at {}",
                               reply[3], addr_));
  }
  uint8_t bound[255];
  if (Error e = ReadFull(fd, bound, discard, deadline); !e.ok()) {
    return fail("failed to read address from", e);
  }
  if (Error e = ReadFull(fd, bound, 2, deadline); !e.ok()) {
    return fail("failed to read port from", e);
  }
  return OkError();
}

PerHost::PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

Result<UniqueFd> PerHost::Dial(std::string_view network, std::string_view address) {
  ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address));
  return DialerFor(hp.host)->Dial(network, address);
}

Dialer* PerHost::DialerFor(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    for (const IPNet& net : bypassNetworks_) {
      if (net.Contains(*ip)) return bypass_.get();
    }
    for (const IP& b : bypassIPs_) {
      if (b == *ip) return bypass_.get();
    }
    return def_.get();
  }
  for (const std::string& zone : bypassZones_) {
    if (host.ends_with(zone)) return bypass_.get();
    if (host == std::string_view(zone).substr(1)) return bypass_.get();
  }
  for (const std::string& h : bypassHosts_) {
    if (host == h) return bypass_.get();
  }
  return def_.get();
}

void PerHost::AddFromString(std::string_view list) {
  for (;;) {
    size_t comma = list.find(',');
    std::string_view entry = TrimSpaces(list.substr(0, comma));
    if (!entry.empty()) {
      if (entry.find('/') != std::string_view::npos) {
        if (auto net = ParseCIDR(entry)) AddNetwork(*net);
      } else if (auto ip = ParseIP(entry)) {
        AddIP(*ip);
      } else if (entry.starts_with("*.")) {
        AddZone(entry.substr(1));
      } else {
        AddHost(entry);
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

void PerHost::AddIP(const IP& ip) { bypassIPs_.push_back(ip); }

void PerHost::AddNetwork(const IPNet& net) { bypassNetworks_.push_back(net); }

void PerHost::AddZone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  std::string z(zone);
  if (!z.starts_with('.')) z.insert(0, 1, '.');
  bypassZones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  bypassHosts_.emplace_back(host);
}

Result<std::shared_ptr<Dialer>> FromURL(const URL* u, std::shared_ptr<Dialer> forward) {
  if (!u || u->host.empty() || u->scheme.empty()) return Error("proxy: invalid URL");
  Auth auth;
  const Auth* auth_ptr = nullptr;
  if (u->has_user) {
    auth.User = u->user;
    if (u->has_password) auth.Password = u->password;
    auth_ptr = &auth;
  }
  std::string host = u->host;
  if (u->Port().empty()) {
    if (!SplitHostPort(host + ":1080").ok()) return Error("proxy: invalid Host " + host);
    host += ":1080";
  } else {
    auto port = ParseInt(u->Port(), 10, 64);
    if (!port.ok() || *port < 1 || *port > 0xffff) return Error("proxy: invalid port in " + host);
  }
  if (u->scheme == "socks" || u->scheme == "socks5") {
    return std::shared_ptr<Dialer>(
        std::make_shared<Socks5Dialer>("tcp", std::move(host), auth_ptr, std::move(forward)));
  }
  return Error("proxy: unknown scheme: " + u->scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = Getenv(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto u = ParseURL(value);
    if (!u.ok()) continue;
    auto dialer = FromURL(&*u, Direct());
    if (!dialer.ok()) continue;
    std::string no_proxy = Getenv("NO_PROXY");
    if (no_proxy.empty()) no_proxy = Getenv("no_proxy");
    if (no_proxy.empty()) return *dialer;
    auto per_host = std::make_shared<PerHost>(*dialer, Direct());
    per_host->AddFromString(no_proxy);
    return per_host;
  }
  return Direct();
}

}  // namespace qn::proxy
