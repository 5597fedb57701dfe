#include "xnet/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "core/task/queue.h"
#include "log/log.h"
#include "xnet/dial.h"
#include "xnet/env_proxy.h"
#include "xnet/proxy/proxy.h"
#include "xnet/roots.h"

namespace qn::xnet {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How requests leave the process; fixed by NetSetup, read by every request.
struct Transport {
  enum class Mode { kDirect, kHttpProxy, kEnvironment, kDialer };
  Mode mode = Mode::kDirect;
  proxy::URL http_proxy;                  // kHttpProxy
  EnvProxyConfig environment;             // kEnvironment
  std::shared_ptr<proxy::Dialer> dialer;  // kDialer: SOCKS5, possibly behind a bypass list
  bool skip_certs = false;
  const std::string* roots = nullptr;  // trusted roots instead of the system's, when set
  SystemRoots system_roots;            // where the system's roots are, when they are trusted
};

std::mutex config_mu;
// Both guarded by config_mu; allocated once and never freed, so that threads still sending
// while the process exits find them.
std::shared_ptr<const Transport>* transport_slot =
    new std::shared_ptr<const Transport>(std::make_shared<Transport>());
Timeouts* timeouts_slot = new Timeouts();

std::shared_ptr<const Transport> CurrentTransport() {
  std::lock_guard lock(config_mu);
  return *transport_slot;
}

// The share object: DNS cache and TLS sessions only (connection caches stay per handle).
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

Share* GlobalShare() {
  static Share* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* s = new Share();
    s->handle = curl_share_init();
    curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
    curl_share_setopt(
        s->handle, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* p) {
          static_cast<Share*>(p)->locks[data].lock();
        });
    curl_share_setopt(
        s->handle, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void* p) { static_cast<Share*>(p)->locks[data].unlock(); });
    return s;
  }();
  return share;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One handle per thread: its connection cache keeps connections alive between requests.
CURL* ThreadHandle() {
  thread_local std::unique_ptr<CURL, EasyDeleter> handle;
  if (!handle) handle.reset(curl_easy_init());
  return handle.get();
}

// The state of one exchange, seen by the callbacks.
struct Exchange {
  CURL* easy = nullptr;
  proxy::Dialer* dialer = nullptr;
  std::string dial_address;  // the destination, or the HTTP proxy that carries the request
  std::string dial_error;
  bool dialed = false;
  Clock::time_point dialed_at;
  bool https = false;
  Timeouts timeouts;
  curl_off_t upload_size = 0;
  std::optional<Clock::time_point> sent_at;
  std::string abort_reason;
  const task::Done* cancel = nullptr;
  std::string uri;  // path and query, for the cancellation warnings
  std::optional<Clock::time_point> cancelled_at;
  bool saw_status = false;
  size_t max_body = kDefaultMaxBody;
  Response response;
};

curl_socket_t OpenSocket(void* p, curlsocktype purpose, curl_sockaddr*) {
  auto* x = static_cast<Exchange*>(p);
  // After one failed dial the request has failed: do not dial again for another address.
  if (purpose != CURLSOCKTYPE_IPCXN || !x->dial_error.empty()) return CURL_SOCKET_BAD;
  auto conn = x->dialer->Dial("tcp", x->dial_address);
  if (!conn.ok()) {
    x->dial_error = conn.error().message();
    return CURL_SOCKET_BAD;
  }
  x->dialed = true;
  x->dialed_at = Clock::now();
  return conn->release();  // curl closes it
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Enforces the TLS handshake and response header time-outs, which curl has no option for.
int Progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(p);
  auto now = Clock::now();
  // Closed() only reads the signal; the queue's interface is not const-qualified.
  if (x->cancel && const_cast<task::Done*>(x->cancel)->Closed()) {
    log::Warnf("Cancelling request with uri {}", Quote(x->uri));
    x->cancelled_at = now;
    x->abort_reason = "net/http: request canceled";
    return 1;
  }
  const Timeouts& t = x->timeouts;
  if (x->https && x->dialed && t.tls_handshake.count() > 0) {
    curl_off_t app = 0;
    curl_easy_getinfo(x->easy, CURLINFO_APPCONNECT_TIME_T, &app);
    if (app == 0 && now - x->dialed_at > t.tls_handshake) {
      x->abort_reason = "net/http: TLS handshake timeout";
      return 1;
    }
  }
  if (t.response_header.count() > 0) {
    curl_off_t pre = 0, start = 0;
    curl_easy_getinfo(x->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    curl_easy_getinfo(x->easy, CURLINFO_STARTTRANSFER_TIME_T, &start);
    if (pre > 0 && start == 0 && !x->saw_status && ulnow >= x->upload_size) {
      if (!x->sent_at) x->sent_at = now;
      if (now - *x->sent_at > t.response_header) {
        x->abort_reason = "net/http: timeout awaiting response headers";
        return 1;
      }
    }
  }
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) or proxy CONNECT headers before it are dropped.
    x->response.headers.clear();
    x->saw_status = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  x->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  x->response.body_length += len;
  size_t kept = x->response.body.size();
  size_t room = x->max_body > kept ? x->max_body - kept : 0;
  x->response.body.append(data, std::min(len, room));
  return len;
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

void CancelledAfter(std::string_view uri, Clock::time_point since) {
  log::Warnf("Request with uri {} successfully cancelled after {}", Quote(uri),
             FormatDuration(Clock::now() - since));
}

struct UrlParts {
  std::string scheme, host, port, uri;  // uri: path and query
};

Result<UrlParts> SplitRequestURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  std::string query;
  get(CURLUPART_PATH, parts.uri, 0);
  get(CURLUPART_QUERY, query, 0);
  if (!query.empty()) parts.uri += "?" + query;
  if (parts.host.size() >= 2 && parts.host.front() == '[') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Error(fmt::format("unsupported protocol scheme {}", Quote(parts.scheme)));
  }
  return parts;
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

// Logs the cancellation of a request that ran out of time; `since` is when it was due.
void CancelRequest(std::string_view uri, Clock::time_point since) {
  log::Warnf("Cancelling request with uri {}", Quote(uri));
  CancelledAfter(uri, since);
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

// The proxy as curl takes it, and the address our dialer connects to.
std::pair<std::string, std::string> ProxyAddress(const proxy::URL& p) {
  std::string port = p.Port().empty() ? DefaultPort(p.scheme) : p.Port();
  std::string scheme = p.scheme == "socks5" ? "socks5h" : p.scheme;
  std::string addr = proxy::JoinHostPort(p.Hostname(), port);
  return {fmt::format("{}://{}", scheme, addr), addr};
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
  GlobalShare();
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
  {
    std::lock_guard lock(config_mu);
    *transport_slot = tr;
  }
  if (override_os_certs) {
    const std::string& roots = loadCaRootCerts();
    auto with_roots = std::make_shared<Transport>(*tr);
    with_roots->roots = &roots;
    std::lock_guard lock(config_mu);
    *transport_slot = std::move(with_roots);
  }
  return OkError();
}

Result<Response> Do(const Request& req) {
  Share* share = GlobalShare();
  auto tr = CurrentTransport();
  Exchange x;
  x.timeouts = GetTimeouts();
  auto fail = [&](std::string_view why) {
    return Error(
        fmt::format("{} {}: {}", OpName(req.method), Quote(proxy::RedactURL(req.url)), why));
  };
  auto parts = SplitRequestURL(req.url);
  if (!parts.ok()) return fail(parts.error().message());
  // A control character would end the header line early and smuggle in a header of its own.
  for (const Header& h : req.headers) {
    if (!ValidHeaderName(h.name)) return fail("net/http: invalid header field name");
    if (HasControlCharacters(h.value)) {
      return fail(fmt::format("net/http: invalid header field value for {}", Quote(h.name)));
    }
  }
  x.https = parts->scheme == "https";
  x.cancel = req.cancel;
  x.max_body = req.max_body;
  x.uri = parts->uri;

  CURL* easy = ThreadHandle();
  if (!easy) return fail("cannot create an HTTP handle");
  x.easy = easy;
  curl_easy_reset(easy);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_SHARE, share->handle);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);

  // Every connection is dialled by our own dialers.
  TimeoutCapableDialer direct(x.timeouts.connect, milliseconds(0), x.timeouts.keep_alive, true);
  x.dialer = &direct;
  x.dial_address = proxy::JoinHostPort(parts->host, parts->port);
  if (tr->mode == Transport::Mode::kDialer) x.dialer = tr->dialer.get();
  auto http_proxy = HttpProxyFor(*tr, *parts);
  std::string proxy_url;
  if (http_proxy) {
    std::tie(proxy_url, x.dial_address) = ProxyAddress(*http_proxy);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
    if (http_proxy->has_user) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, http_proxy->user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, http_proxy->password.c_str());
    }
  }
  // The proxy choice above is the only one: curl must not apply NO_PROXY from the environment
  // on its own (an explicit proxy has no bypass list; the environment's is applied above).
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  Slist connect_to;
  if (!http_proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // The dialer gets the host name; curl must not look it up itself.
    connect_to.reset(curl_slist_append(nullptr, "::127.0.0.1:"));
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.get());
  }
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, SockOpt);

  if (tr->skip_certs) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (!tr->roots) {
    // The system's roots, where the environment points them (curl's built-in defaults else).
    const SystemRoots& sys = tr->system_roots;
    if (!sys.file.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, sys.file.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, sys.file.c_str());
    }
    if (!sys.dir.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAPATH, sys.dir.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, sys.dir.c_str());
    }
  } else {
    curl_blob blob{const_cast<char*>(tr->roots->data()), tr->roots->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  }

  milliseconds overall = req.timeout.count() > 0 ? req.timeout : x.timeouts.overall;
  if (overall.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(overall.count()));
  long idle_secs =
      x.timeouts.idle.count() > 0 ? long((x.timeouts.idle.count() + 999) / 1000) : 0x7fffffffL;
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, idle_secs);

  // Method and body.
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    x.upload_size = curl_off_t(req.body.size());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Headers exactly as given: curl's own defaults are removed unless the caller set them.
  Slist headers;
  auto append = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      headers.release();
      headers.reset(l);
    }
  };
  for (const Header& h : req.headers) {
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    bool given = false;
    for (const Header& h : req.headers) given = given || EqualFold(h.name, name);
    if (!given) append(std::string(name) + ":");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  auto started = Clock::now();
  CURLcode rc = curl_easy_perform(easy);
  // Nothing of this request may outlive it in the handle.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK) {
    if (x.cancelled_at) {
      CancelledAfter(x.uri, *x.cancelled_at);
      return fail(x.abort_reason);
    }
    if (!x.dial_error.empty()) return fail(x.dial_error);
    if (!x.abort_reason.empty()) return fail(x.abort_reason);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      CancelRequest(parts->uri, started + overall);
      return fail(x.saw_status
                      ? "context deadline exceeded (Client.Timeout or context cancellation "
                        "while reading body)"
                      : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                        "headers)");
    }
    return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &x.response.status);
  if (x.response.status >= 300 && x.response.status < 400) {
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (location) x.response.redirect_url = location;
  }
  return std::move(x.response);
}

}  // namespace qn::xnet
