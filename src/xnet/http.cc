#include "xnet/http.h"

#include <mbedtls/base64.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "core/task/queue.h"
#include "log/log.h"
#include "xnet/dial.h"
#include "xnet/env_proxy.h"
#include "xnet/proxy/proxy.h"
#include "xnet/response.h"
#include "xnet/roots.h"
#include "xnet/stream.h"

namespace qn::xnet {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The most bytes of a proxy's answer to CONNECT.
constexpr size_t kMaxConnectAnswer = 16 << 10;
// Idle connections kept per destination; more are closed when returned.
constexpr size_t kMaxIdlePerKey = 4;

// How requests leave the process; fixed by NetSetup, read by every request.
struct Transport {
  enum class Mode { kDirect, kHttpProxy, kEnvironment, kDialer };
  Mode mode = Mode::kDirect;
  proxy::URL http_proxy;                  // kHttpProxy
  EnvProxyConfig environment;             // kEnvironment
  std::shared_ptr<proxy::Dialer> dialer;  // kDialer: SOCKS5, possibly behind a bypass list
  bool skip_certs = false;
  std::shared_ptr<const RootCerts> roots;  // trusted instead of the system's, when set
  SystemRoots system_roots;                // where the system's roots are, when they are trusted
  uint64_t serial = 0;                     // tells pooled connections of set-ups apart

  // The TLS settings, made on the first HTTPS request (reading the system's roots once).
  Result<std::shared_ptr<TlsConfig>> Tls() const {
    std::lock_guard lock(tls_mu);
    if (!tls) {
      std::shared_ptr<const RootCerts> trusted = roots;
      if (!trusted && !skip_certs) {
        ASSIGN_OR_RETURN(trusted, LoadSystemRoots(system_roots));
      }
      ASSIGN_OR_RETURN(tls, TlsConfig::Make(std::move(trusted), skip_certs));
    }
    return tls;
  }
  mutable std::mutex tls_mu;
  mutable std::shared_ptr<TlsConfig> tls;  // guarded by tls_mu
};

std::mutex config_mu;
// Both guarded by config_mu; allocated once and never freed, so that threads still sending
// while the process exits find them.
std::shared_ptr<const Transport>* transport_slot =
    new std::shared_ptr<const Transport>(std::make_shared<Transport>());
Timeouts* timeouts_slot = new Timeouts();
uint64_t next_serial = 1;  // guarded by config_mu

std::shared_ptr<const Transport> CurrentTransport() {
  std::lock_guard lock(config_mu);
  return *transport_slot;
}

// Kept-alive connections by destination (and route), newest last.
class Pool {
 public:
  std::unique_ptr<Stream> Take(const std::string& key, milliseconds idle_timeout) {
    std::vector<Idle> expired;  // closed outside the lock
    std::unique_ptr<Stream> found;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return nullptr;
      auto now = Clock::now();
      while (!it->second.empty() && !found) {
        Idle c = std::move(it->second.back());
        it->second.pop_back();
        if (idle_timeout.count() > 0 && now - c.since > idle_timeout) {
          expired.push_back(std::move(c));
        } else {
          found = std::move(c.stream);
        }
      }
      if (it->second.empty()) idle_.erase(it);
    }
    // A connection that the server closed, or on which it sent anything unasked, is not used.
    if (found) {
      pollfd p{found->fd(), POLLIN, 0};
      if (found->Buffered() > 0 || ::poll(&p, 1, 0) != 0) found.reset();
    }
    return found;
  }

  void Put(const std::string& key, std::unique_ptr<Stream> s, milliseconds idle_timeout) {
    std::vector<Idle> dropped;
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    // Closes what has idled too long everywhere, so that nothing stays open for good.
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      auto keep = std::stable_partition(list.begin(), list.end(), [&](const Idle& c) {
        return idle_timeout.count() <= 0 || now - c.since <= idle_timeout;
      });
      std::move(keep, list.end(), std::back_inserter(dropped));
      list.erase(keep, list.end());
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    auto& list = idle_[key];
    if (list.size() >= kMaxIdlePerKey) {
      dropped.push_back(std::move(list.front()));
      list.erase(list.begin());
    }
    list.push_back({std::move(s), now});
  }

  void Clear() {
    std::map<std::string, std::vector<Idle>> old;
    std::lock_guard lock(mu_);
    old.swap(idle_);
  }

 private:
  struct Idle {
    std::unique_ptr<Stream> stream;
    Clock::time_point since;
  };
  std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;  // guarded by mu_
};

Pool& ConnectionPool() {
  static auto* pool = new Pool();
  return *pool;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && !HasControlCharacters(name) &&
         name.find_first_of(" :") == std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "Get", "Post": how a failed request is named in its error.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

struct UrlParts {
  std::string scheme;     // "http" or "https"
  std::string host;       // without brackets
  std::string port;       // always set
  std::string authority;  // host and port as written, for the Host header
  std::string uri;        // path and query, "/" at least
};

Result<UrlParts> SplitRequestURL(const std::string& url) {
  ASSIGN_OR_RETURN(proxy::URL u, proxy::ParseURL(url));
  if (u.scheme != "http" && u.scheme != "https") {
    return Error(fmt::format("unsupported protocol scheme {}", Quote(u.scheme)));
  }
  UrlParts parts;
  parts.scheme = u.scheme;
  parts.host = u.Hostname();
  if (parts.host.empty()) return Error("http: no Host in request URL");
  parts.port = u.Port();
  if (parts.port.empty()) {
    parts.port = u.scheme == "https" ? "443" : "80";
  } else {
    auto n = ParseUint(parts.port, 10, 16);
    if (!n.ok() || *n == 0) return Error(fmt::format("invalid port {} in URL", Quote(parts.port)));
  }
  parts.authority = u.host;
  std::string_view rest = u.path;
  rest = rest.substr(0, rest.find('#'));
  parts.uri = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return parts;
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

// The HTTP proxy that carries a request, if any.
std::optional<proxy::URL> HttpProxyFor(const Transport& tr, const UrlParts& parts) {
  switch (tr.mode) {
    case Transport::Mode::kHttpProxy:
      // Link-local destinations (cloud metadata services) are never reached through a proxy.
      if (parts.host.starts_with("169.254.")) return std::nullopt;
      return tr.http_proxy;
    case Transport::Mode::kEnvironment:
      return tr.environment.ProxyFor(parts.scheme, parts.host, parts.port);
    default:
      return std::nullopt;
  }
}

// The proxy as it is named to users ("http://host:port"), and the address dialled.
std::pair<std::string, std::string> ProxyAddress(const proxy::URL& p) {
  std::string port = p.Port().empty() ? DefaultPort(p.scheme) : p.Port();
  std::string scheme = p.scheme == "socks5" ? "socks5h" : p.scheme;
  std::string addr = proxy::JoinHostPort(p.Hostname(), port);
  return {fmt::format("{}://{}", scheme, addr), addr};
}

std::string BasicAuth(const proxy::URL& p) {
  std::string plain = p.user + ":" + p.password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  size_t len = 0;
  mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  out.resize(len);
  return "Basic " + out;
}

// The target of a 3xx answer's Location, made absolute against the request's URL.
std::string ResolveLocation(const UrlParts& base, std::string_view loc) {
  if (loc.empty()) return "";
  if (loc.find("://") != std::string_view::npos) return std::string(loc);
  std::string origin = base.scheme + "://" + base.authority;
  if (loc.starts_with("//")) return base.scheme + ":" + std::string(loc);
  if (loc.front() == '/') return origin + std::string(loc);
  std::string_view path = base.uri;
  path = path.substr(0, path.find('?'));
  if (loc.front() == '?') return origin + std::string(path) + std::string(loc);
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(loc);
}

void CancelledAfter(std::string_view uri, Clock::time_point since) {
  log::Warnf("Request with uri {} successfully cancelled after {}", Quote(uri),
             FormatDuration(Clock::now() - since));
}

// One request on its way: its limits and what ended it.
class Exchange {
 public:
  enum class Stop { kNone, kCancel, kOverall, kPhase };

  Exchange(const Request& req, const Timeouts& t, const UrlParts& parts)
      : req_(req), t_(t), parts_(parts), started_(Clock::now()) {
    milliseconds overall = req.timeout.count() > 0 ? req.timeout : t.overall;
    if (overall.count() > 0) overall_ = started_ + overall;
  }

  // Waits until the socket is ready for `events`, or a limit ends the wait: the cancel signal,
  // the overall deadline or the deadline of the current phase.
  Stop Wait(int fd, short events, std::optional<Clock::time_point> phase) {
    for (;;) {
      if (req_.cancel && req_.cancel->Closed()) return Stop::kCancel;
      auto now = Clock::now();
      if (overall_ && now >= *overall_) return Stop::kOverall;
      if (phase && now >= *phase) return Stop::kPhase;
      long long wait = -1;
      auto limit = [&](Clock::time_point until) {
        long long ms = std::chrono::ceil<milliseconds>(until - now).count();
        if (wait < 0 || ms < wait) wait = ms;
      };
      if (overall_) limit(*overall_);
      if (phase) limit(*phase);
      // The cancel signal has no descriptor: look at it a few times a second.
      if (req_.cancel && (wait < 0 || wait > 100)) wait = 100;
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, wait < 0 ? -1 : static_cast<int>(std::min(wait, 1LL << 30)));
      if (n > 0) return Stop::kNone;
      if (n < 0 && errno != EINTR) return Stop::kNone;  // the next read or write tells why
    }
  }

  // Moves all of `data` into the stream, or says why not.
  Result<Stop> WriteAll(Stream& s, std::string_view data, std::optional<Clock::time_point> phase) {
    while (!data.empty()) {
      IoResult r = s.Write(data.data(), data.size());
      if (r.status == IoResult::kOk) {
        data.remove_prefix(r.n);
        continue;
      }
      if (r.status == IoResult::kError) return Error(r.error);
      if (r.status == IoResult::kEof) return Error("write: broken pipe");
      Stop stop = Wait(s.fd(), r.status == IoResult::kWantRead ? POLLIN : POLLOUT, phase);
      if (stop != Stop::kNone) return stop;
    }
    return Stop::kNone;
  }

  // Reads what is there (at least one byte, or the end); kEof as n == 0 with ok.
  Result<Stop> ReadSome(Stream& s, char* buf, size_t cap, size_t& got,
                        std::optional<Clock::time_point> phase) {
    for (;;) {
      IoResult r = s.Read(buf, cap);
      if (r.status == IoResult::kOk) {
        got = r.n;
        return Stop::kNone;
      }
      if (r.status == IoResult::kEof) {
        got = 0;
        return Stop::kNone;
      }
      if (r.status == IoResult::kError) return Error(r.error);
      Stop stop = Wait(s.fd(), r.status == IoResult::kWantWrite ? POLLOUT : POLLIN, phase);
      if (stop != Stop::kNone) return stop;
    }
  }

  // The text of a request ended by a limit; logs the cancellation warnings.
  std::string Ended(Stop stop, const char* phase_text, bool reading_body) {
    switch (stop) {
      case Stop::kCancel: {
        auto at = Clock::now();
        log::Warnf("Cancelling request with uri {}", Quote(parts_.uri));
        CancelledAfter(parts_.uri, at);
        return "net/http: request canceled";
      }
      case Stop::kOverall:
        log::Warnf("Cancelling request with uri {}", Quote(parts_.uri));
        CancelledAfter(parts_.uri, *overall_);
        return reading_body ? "context deadline exceeded (Client.Timeout or context cancellation "
                              "while reading body)"
                            : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                              "headers)";
      default:
        return phase_text;
    }
  }

  std::optional<Clock::time_point> overall() const { return overall_; }
  const Timeouts& timeouts() const { return t_; }

 private:
  const Request& req_;
  const Timeouts& t_;
  const UrlParts& parts_;
  Clock::time_point started_;
  std::optional<Clock::time_point> overall_;
};

using Stop = Exchange::Stop;

// A failure, and whether the request may go again on a fresh connection.
struct Failure {
  std::string text;
  bool retry = false;
};

// Runs the TLS handshake over `lower` for `host`, under the handshake time-out.
Result<std::unique_ptr<Stream>> StartTls(Exchange& x, const Transport& tr,
                                         std::unique_ptr<Stream> lower, const std::string& host) {
  ASSIGN_OR_RETURN(std::shared_ptr<TlsConfig> config, tr.Tls());
  ASSIGN_OR_RETURN(std::unique_ptr<TlsStream> tls,
                   TlsStream::Make(std::move(config), std::move(lower), host));
  std::optional<Clock::time_point> phase;
  if (x.timeouts().tls_handshake.count() > 0) phase = Clock::now() + x.timeouts().tls_handshake;
  for (;;) {
    IoResult r = tls->Handshake();
    if (r.status == IoResult::kOk) return std::unique_ptr<Stream>(std::move(tls));
    if (r.status != IoResult::kWantRead && r.status != IoResult::kWantWrite) {
      return Error(r.error.empty() ? "TLS handshake failed" : r.error);
    }
    Stop stop = x.Wait(tls->fd(), r.status == IoResult::kWantRead ? POLLIN : POLLOUT, phase);
    if (stop != Stop::kNone) return Error(x.Ended(stop, "net/http: TLS handshake timeout", false));
  }
}

// Asks an HTTP proxy for a tunnel to `target` ("host:port").
Error OpenTunnel(Exchange& x, Stream& s, const proxy::URL& p, const std::string& target,
                 std::optional<Clock::time_point> phase) {
  std::string ask = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (p.has_user) ask += "Proxy-Authorization: " + BasicAuth(p) + "\r\n";
  ask += "\r\n";
  const char* timeout_text = "proxyconnect tcp: i/o timeout";
  auto sent = x.WriteAll(s, ask, phase);
  if (!sent.ok()) return Error("proxyconnect tcp: " + sent.error().message());
  if (*sent != Stop::kNone) return Error(x.Ended(*sent, timeout_text, false));
  std::string answer;
  char buf[2048];
  size_t end;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() > kMaxConnectAnswer) return Error("proxyconnect tcp: answer too long");
    size_t got = 0;
    auto r = x.ReadSome(s, buf, sizeof buf, got, phase);
    if (!r.ok()) return Error("proxyconnect tcp: " + r.error().message());
    if (*r != Stop::kNone) return Error(x.Ended(*r, timeout_text, false));
    if (got == 0) return Error("proxyconnect tcp: unexpected EOF");
    answer.append(buf, got);
  }
  // The tunnel is silent until we speak: anything after the answer is a broken proxy.
  if (end + 4 != answer.size()) return Error("proxyconnect tcp: unexpected data after the answer");
  // "HTTP/1.1 200 Connection established"
  std::string_view line(answer.data(), answer.find("\r\n"));
  size_t sp = line.find(' ');
  if (!line.starts_with("HTTP/1.") || sp == std::string_view::npos || line.size() < sp + 4) {
    return Error("proxyconnect tcp: malformed answer");
  }
  std::string_view code = line.substr(sp + 1, 3);
  auto status = ParseUint(code, 10, 16);
  if (!status.ok()) return Error("proxyconnect tcp: malformed answer");
  if (*status < 200 || *status > 299) {
    return Error(
        fmt::format("proxyconnect tcp: the proxy refused the tunnel with status {}", *status));
  }
  return OkError();
}

// Opens a new connection for the request: dial (direct, through the SOCKS dialer or to the HTTP
// proxy), CONNECT through the proxy for https, TLS for https.
Result<std::unique_ptr<Stream>> Connect(Exchange& x, const Transport& tr, const UrlParts& parts,
                                        const std::optional<proxy::URL>& http_proxy) {
  const Timeouts& t = x.timeouts();
  milliseconds connect = t.connect;
  // The dial never outlasts the whole request.
  if (auto overall = x.overall()) {
    auto left = std::chrono::ceil<milliseconds>(*overall - Clock::now());
    if (left.count() <= 0) return Error(x.Ended(Stop::kOverall, "", false));
    if (connect.count() <= 0 || left < connect) connect = left;
  }
  TimeoutCapableDialer direct(connect, milliseconds(0), t.keep_alive, true);
  proxy::Dialer* dialer = tr.mode == Transport::Mode::kDialer ? tr.dialer.get() : &direct;
  std::string address = proxy::JoinHostPort(parts.host, parts.port);
  if (http_proxy) address = ProxyAddress(*http_proxy).second;
  auto connect_started = Clock::now();
  auto fd = dialer->Dial("tcp", address);
  if (!fd.ok()) {
    if (x.overall() && Clock::now() >= *x.overall())
      return Error(x.Ended(Stop::kOverall, "", false));
    return fd.error();
  }
  std::unique_ptr<Stream> s = std::make_unique<SocketStream>(std::move(fd).value());
  if (http_proxy) {
    if (http_proxy->scheme == "https") {
      ASSIGN_OR_RETURN(s, StartTls(x, tr, std::move(s), http_proxy->Hostname()));
    }
    if (parts.scheme == "https") {
      std::optional<Clock::time_point> phase;
      if (t.connect.count() > 0) phase = connect_started + t.connect;
      RETURN_IF_ERROR(
          OpenTunnel(x, *s, *http_proxy, proxy::JoinHostPort(parts.host, parts.port), phase));
    }
  }
  if (parts.scheme == "https") {
    ASSIGN_OR_RETURN(s, StartTls(x, tr, std::move(s), parts.host));
  }
  return s;
}

// The request's bytes on the wire.
std::string RequestBytes(const Request& req, const UrlParts& parts,
                         const std::optional<proxy::URL>& http_proxy) {
  bool absolute = http_proxy && parts.scheme == "http";
  std::string out;
  out.reserve(256 + req.body.size());
  out += req.method;
  out += ' ';
  if (absolute) out += parts.scheme + "://" + parts.authority;
  out += parts.uri;
  out += " HTTP/1.1\r\n";
  bool has_host = false;
  for (const Header& h : req.headers) has_host = has_host || EqualFold(h.name, "Host");
  if (!has_host) out += "Host: " + parts.authority + "\r\n";
  for (const Header& h : req.headers) {
    if (EqualFold(h.name, "Content-Length") || EqualFold(h.name, "Transfer-Encoding")) continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (absolute && http_proxy->has_user) {
    out += "Proxy-Authorization: " + BasicAuth(*http_proxy) + "\r\n";
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out += fmt::format("Content-Length: {}\r\n", req.body.size());
  }
  out += "\r\n";
  out += req.body;
  return out;
}

// Sends the request on `s` and reads the answer. On success `keep` says whether the
// connection can carry another request.
Result<Response> RoundTrip(Exchange& x, Stream& s, const Request& req, const std::string& wire,
                           bool& keep, bool& retry) {
  keep = false;
  retry = false;
  auto sent = x.WriteAll(s, wire, std::nullopt);
  if (!sent.ok()) {
    retry = true;  // a kept-alive connection the server had closed
    return sent.error();
  }
  if (*sent != Stop::kNone) return Error(x.Ended(*sent, "", false));

  std::optional<Clock::time_point> phase;
  if (x.timeouts().response_header.count() > 0) {
    phase = Clock::now() + x.timeouts().response_header;
  }
  ResponseParser parser(req.method == "HEAD", req.max_body);
  char buf[16384];
  while (!parser.complete()) {
    size_t got = 0;
    auto r = x.ReadSome(s, buf, sizeof buf, got, parser.headers_done() ? std::nullopt : phase);
    if (!r.ok()) {
      retry = !parser.started();
      return r.error();
    }
    if (*r != Stop::kNone) {
      return Error(
          x.Ended(*r, "net/http: timeout awaiting response headers", parser.headers_done()));
    }
    if (got == 0) {
      retry = !parser.started();
      RETURN_IF_ERROR(parser.Eof());
      break;
    }
    RETURN_IF_ERROR(parser.Feed(std::string_view(buf, got)));
  }
  keep = parser.keep_alive() && s.Buffered() == 0;
  return std::move(parser.response());
}

// The pool key of a request's connection: the set-up, the route and the destination.
std::string PoolKey(const Transport& tr, const UrlParts& parts,
                    const std::optional<proxy::URL>& http_proxy) {
  std::string key =
      fmt::format("{}|{}|{}", tr.serial, parts.scheme, proxy::JoinHostPort(parts.host, parts.port));
  if (http_proxy) {
    key +=
        "|" + ProxyAddress(*http_proxy).first + "|" + http_proxy->user + ":" + http_proxy->password;
  }
  return key;
}

}  // namespace

void SetTimeouts(const Timeouts& timeouts) {
  std::lock_guard lock(config_mu);
  *timeouts_slot = timeouts;
}

Timeouts GetTimeouts() {
  std::lock_guard lock(config_mu);
  return *timeouts_slot;
}

std::string ProxyForRequest(const std::string& url) {
  auto parts = SplitRequestURL(url);
  if (!parts.ok()) return "";
  auto p = HttpProxyFor(*CurrentTransport(), *parts);
  return p ? ProxyAddress(*p).first : "";
}

namespace {

// The exchange with a SOCKS5 proxy is part of dialing: it gets the connect time-out.
void LimitHandshake(proxy::Dialer* d, milliseconds limit) {
  if (auto* per_host = dynamic_cast<proxy::PerHost*>(d)) d = per_host->def();
  if (auto* socks = dynamic_cast<proxy::Socks5Dialer*>(d)) socks->set_handshake_timeout(limit);
}

}  // namespace

Error NetSetup(const std::string& proxy_uri, bool override_os_certs, bool skip_certs) {
  Timeouts t = GetTimeouts();
  proxy::SetDirect(
      std::make_shared<TimeoutCapableDialer>(t.connect, milliseconds(0), t.keep_alive));

  auto tr = std::make_shared<Transport>();
  tr->skip_certs = skip_certs;
  tr->system_roots = SystemRootsFromEnvironment();
  if (proxy_uri == "auto") {
    auto d = proxy::FromEnvironment();
    if (d == proxy::Direct()) {
      tr->mode = Transport::Mode::kEnvironment;
      tr->environment = EnvProxyConfig::FromEnvironment();
    } else {
      tr->mode = Transport::Mode::kDialer;
      tr->dialer = std::move(d);
      LimitHandshake(tr->dialer.get(), t.connect);
    }
  } else if (!proxy_uri.empty()) {
    ASSIGN_OR_RETURN(proxy::URL u, proxy::ParseURL(proxy_uri));
    if (u.scheme == "http" || u.scheme == "https") {
      if (u.host.empty()) return Error("proxy: invalid URL");
      tr->mode = Transport::Mode::kHttpProxy;
      tr->http_proxy = std::move(u);
    } else if (u.scheme == "socks" || u.scheme == "socks5") {
      ASSIGN_OR_RETURN(tr->dialer, proxy::FromURL(&u, proxy::Direct()));
      LimitHandshake(tr->dialer.get(), t.connect);
      tr->mode = Transport::Mode::kDialer;
    } else {
      return Error("unknown scheme " + u.scheme);
    }
  }
  if (override_os_certs) tr->roots = loadCaRootCerts();
  {
    std::lock_guard lock(config_mu);
    tr->serial = next_serial++;
    *transport_slot = std::move(tr);
  }
  ConnectionPool().Clear();
  return OkError();
}

Result<Response> Do(const Request& req) {
  auto tr = CurrentTransport();
  Timeouts t = GetTimeouts();
  auto fail = [&](std::string_view why) {
    return Error(
        fmt::format("{} {}: {}", OpName(req.method), Quote(proxy::RedactURL(req.url)), why));
  };
  auto parts = SplitRequestURL(req.url);
  if (!parts.ok()) return fail(parts.error().message());
  if (req.method.empty() || !ValidHeaderName(req.method)) {
    return fail(fmt::format("net/http: invalid method {}", Quote(req.method)));
  }
  // A control character would end the header line early and smuggle in a header of its own.
  for (const Header& h : req.headers) {
    if (!ValidHeaderName(h.name)) return fail("net/http: invalid header field name");
    if (HasControlCharacters(h.value)) {
      return fail(fmt::format("net/http: invalid header field value for {}", Quote(h.name)));
    }
  }

  Exchange x(req, t, *parts);
  auto http_proxy = HttpProxyFor(*tr, *parts);
  std::string key = PoolKey(*tr, *parts, http_proxy);
  std::string wire = RequestBytes(req, *parts, http_proxy);
  Pool& pool = ConnectionPool();
  for (int attempt = 0;; ++attempt) {
    // A kept-alive connection may have been closed by the server just now: a request that got
    // nothing back on one goes once more on a new connection.
    std::unique_ptr<Stream> s = attempt == 0 ? pool.Take(key, t.idle) : nullptr;
    bool reused = s != nullptr;
    if (!s) {
      auto conn = Connect(x, *tr, *parts, http_proxy);
      if (!conn.ok()) return fail(conn.error().message());
      s = std::move(conn).value();
    }
    bool keep = false, retry = false;
    auto resp = RoundTrip(x, *s, req, wire, keep, retry);
    if (!resp.ok()) {
      if (reused && retry) continue;
      return fail(resp.error().message());
    }
    if (keep) pool.Put(key, std::move(s), t.idle);
    if (resp->status >= 300 && resp->status < 400) {
      for (const Header& h : resp->headers) {
        if (EqualFold(h.name, "Location")) resp->redirect_url = ResolveLocation(*parts, h.value);
      }
    }
    return resp;
  }
}

}  // namespace qn::xnet
