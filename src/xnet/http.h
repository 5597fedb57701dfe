// The process-wide HTTP/1.1 client (own connections over non-blocking sockets, http-parser and
// mbedTLS): proxy choice, dialing, TLS roots and time-outs are set once by NetSetup and apply to
// every request sent with Do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qn::task {
class Done;
}  // namespace qn::task

namespace qn::xnet {

struct Header {
  std::string name, value;
};

// The most bytes of an answer's body kept by default; the rest is read and thrown away.
inline constexpr size_t kDefaultMaxBody = size_t{4} << 20;

struct Request {
  std::string method;  // "GET", "POST", "PUT", "DELETE", ...
  std::string url;     // absolute http:// or https:// URL
  // Sent as given (the client adds nothing but Host); a name or value holding a control
  // character (CR, LF, any other C0 byte or DEL) fails the request before anything is sent.
  std::vector<Header> headers;
  std::string body;                      // sent as is when not empty (no 100-continue)
  std::chrono::milliseconds timeout{0};  // overall limit; 0 = the client's default (60 s)
  // Optional cancellation signal: once closed, the request is abandoned (noticed within about
  // a second) with "net/http: request canceled".
  const task::Done* cancel = nullptr;
  // The most bytes of the answer's body kept in Response::body; the rest is discarded as it
  // arrives, so a huge answer costs time but no memory.
  size_t max_body = kDefaultMaxBody;
};

struct Response {
  long status = 0;              // HTTP status code
  std::vector<Header> headers;  // response headers in order
  std::string body;             // at most Request::max_body bytes
  uint64_t body_length = 0;     // bytes the body had; above body.size() when it was cut
  std::string redirect_url;     // Location of a 3xx (redirects are never followed)
};

// Sends one request through the process-wide transport (proxy choice, dialer, TLS roots and
// time-outs as set by NetSetup; before NetSetup: direct, system roots, default time-outs).
// Safe for concurrent use by many threads; connections are kept alive in one pool per process
// (per destination and route) and closed after the idle time-out.
// A transport failure returns an Error whose text says what failed (our own dialer's text for
// proxy/dial failures, "context deadline exceeded"-like texts for time-outs), named after the
// request as in `Get "https://host/path": dial tcp ...` (a password in the URL shows as "xxxxx").
Result<Response> Do(const Request& req);

// Once at start-up, before requests are sent: proxy-uri, override-os-certs, skip-certs. Reads
// the proxy variables (for "auto") and, for the system's roots, SSL_CERT_FILE and SSL_CERT_DIR.
Error NetSetup(const std::string& proxy_uri, bool override_os_certs, bool skip_certs);

// The proxy the transport uses for `url` ("http://host:port", "socks5h://host:port", without
// credentials), or "" when the request goes direct or through the SOCKS5 dialer.
std::string ProxyForRequest(const std::string& url);

// The transport's time-outs. Zero turns a time-out off.
struct Timeouts {
  std::chrono::milliseconds connect{30000};          // every dial
  std::chrono::milliseconds tls_handshake{15000};    // from connected to TLS done
  std::chrono::milliseconds response_header{30000};  // from request sent to response headers
  std::chrono::milliseconds idle{180000};            // idle pooled connections are closed
  std::chrono::milliseconds overall{60000};          // whole exchange, unless Request::timeout
  std::chrono::milliseconds keep_alive{22500};       // TCP keep-alive period of dialled sockets
};

// Replaces the time-outs for requests started afterwards (tests shorten them).
void SetTimeouts(const Timeouts& timeouts);
Timeouts GetTimeouts();

}  // namespace qn::xnet
