// Dialers that carry outgoing connections: the direct dialer, a SOCKS5 client (RFC 1928 with the
// user/password method of RFC 1929), a per-host dialer that sends listed destinations past the
// proxy, and the readers of proxy URLs and of the proxy environment variables.
// Dialers are built at start and only read afterwards: Dial may be called from many threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "xnet/proxy/net.h"
#include "xnet/proxy/url.h"

namespace qn::proxy {

// Opens a connection to `address` ("host:port") over `network` ("tcp", "tcp4", "tcp6").
// The socket returned is connected (through any proxy) and in non-blocking mode.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<UniqueFd> Dial(std::string_view network, std::string_view address) = 0;
};

// Connects straight to the destination with a 30 s connect deadline.
class DirectDialer : public Dialer {
 public:
  explicit DirectDialer(DialOptions options = {}) : options_(options) {}
  Result<UniqueFd> Dial(std::string_view network, std::string_view address) override;

 private:
  DialOptions options_;
};

// The dialer used where no proxy applies. The transport set-up replaces it once at start.
std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> dialer);

// Credentials of a SOCKS5 proxy.
struct Auth {
  std::string User;
  std::string Password;
};

// One SOCKS5 proxy. The whole exchange with the proxy runs under `handshake_timeout`.
class Socks5Dialer : public Dialer {
 public:
  Socks5Dialer(std::string network, std::string addr, const Auth* auth,
               std::shared_ptr<Dialer> forward);
  Result<UniqueFd> Dial(std::string_view network, std::string_view address) override;

  const std::string& addr() const { return addr_; }
  const std::string& user() const { return user_; }
  void set_handshake_timeout(std::chrono::milliseconds t) { handshake_timeout_ = t; }

 private:
  Error Handshake(int fd, std::string_view host, int port);

  std::string user_;
  std::string password_;
  std::string network_;
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
  std::chrono::milliseconds handshake_timeout_{30000};
};

// Sends destinations on its bypass lists to `bypass` and all others to `def`.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass);

  Result<UniqueFd> Dial(std::string_view network, std::string_view address) override;

  // Comma-separated entries: networks ("10.0.0.0/8"), IPs, zones ("*.example.com"), hosts.
  void AddFromString(std::string_view list);
  void AddIP(const IP& ip);
  void AddNetwork(const IPNet& net);
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  // The dialer chosen for `host` (a name or an IP address without port).
  Dialer* DialerFor(std::string_view host) const;
  Dialer* def() const { return def_.get(); }
  Dialer* bypass() const { return bypass_.get(); }

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

// A dialer for the proxy at `u` ("socks5://user:pass@host:port"), reached through `forward`.
// A null `u` is a missing URL.
Result<std::shared_ptr<Dialer>> FromURL(const URL* u, std::shared_ptr<Dialer> forward);

// The proxy named by SOCKS_SERVER, ALL_PROXY or all_proxy (the first usable one), with
// NO_PROXY/no_proxy as its bypass list; the direct dialer when none is usable.
std::shared_ptr<Dialer> FromEnvironment();

}  // namespace qn::proxy
