// The client of the monitoring service's HTTPS API: one way to build every request (base URL,
// API version, path, sorted query, fixed headers, gzip-compressed JSON body), HTTP failures as
// errors, JSON answers decoded, dry-run answering writes locally, and request/byte counters for
// the agent's self metrics. The endpoint operations are in api/endpoints.h.
//
// Thread safety: one Client is shared by many threads. Headers, Log and the read-only mode are
// set before the client is shared and only read afterwards; the counters have their own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/endpoints.h"
#include "api/json.h"
#include "base/error.h"
#include "xnet/http.h"

namespace qn::api {

// The client's product token and version, sent in "User-Agent".
inline constexpr std::string_view kUserAgent = "quenlo-api-client/v0.2.4";
// The API version path segment.
inline constexpr std::string_view kAPIVersion = "v2";
inline constexpr std::string_view kDefaultBaseURL = "https://api.quenlo.com/api";
// The error of a request answered with a redirect (never followed).
inline constexpr std::string_view kRedirectRefused = "api-client does not follow HTTP redirects";

// The process-wide API base URL (option api-uri), set by the agent before the client is used.
void SetBaseURL(std::string url);
std::string BaseURL();

// Where a client reports unexpected answers.
class Logger {
 public:
  virtual ~Logger() = default;
  // Receives one formatted warning.
  virtual void Warning(std::string_view text) = 0;

  template <typename... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    Warning(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Forwards to the agent's levelled logger at warning level.
class LevelledLogger : public Logger {
 public:
  void Warning(std::string_view text) override;
};

// The answer of one request. The body has been consumed by the client.
struct ApiResponse {
  long status_code = 0;
  std::string status;  // "404 Not Found"
  std::vector<xnet::Header> headers;
};

// What a request produced: an answer, an error, or both (an HTTP status error keeps the answer
// so that callers can show the status).
struct Answer {
  std::optional<ApiResponse> response;
  Error error;
};

// The answer of AgentsService::GetConfig with the decoded option values.
struct ConfigAnswer : Answer {
  std::map<std::string, std::string> config;
};

// Query parameters; sent in URL query encoding sorted by key.
using Query = std::map<std::string, std::string>;

// Receives a decoded JSON answer and stores it where the caller wants it.
using Decoder = std::function<Error(const nlohmann::json&)>;

// Decodes an answer body for `decode`: a blank body is no answer (the error "EOF" when a positive
// `content_length` announced one), anything else must start with one JSON value nested at most
// kMaxJsonDepth levels. The error is the JSON reader's or the decoder's.
Error DecodeAnswer(const std::string& body, long long content_length, const Decoder& decode);

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_sent;  // by first path segment
};

class Client {
 public:
  // Use NewClient: the client registers itself for the process-wide statistics.
  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sent with every request, under the canonical form of their names.
  std::map<std::string, std::string> Headers;
  AgentsService Agents{this};
  EventsService Events{this};
  HostsService Hosts{this};
  // Reports unexpected answer bodies; none by default.
  std::shared_ptr<Logger> Log;

  // Dry-run mode: requests other than GET and HEAD are answered locally with "200 OK".
  void SetReadOnly(bool read_only) { readOnly_ = read_only; }
  bool ReadOnly() const { return readOnly_; }

  // Overall time limit of one exchange (60 s).
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // Sends one request to BaseURL() + "/v2" + path + query. `path` starts with "/" and may carry a
  // query part of its own. `body`, when given, is sent as gzip-compressed JSON; `decode`, when
  // given, receives the JSON answer.
  Answer makeRequest(std::string_view method, std::string_view path, const Query& query,
                     const Json* body, const Decoder* decode);

  // Requests sent, compressed body bytes sent, and those bytes by first path segment.
  Stats GetStats() const;

 private:
  std::string token_;
  bool gzipEnabled_ = true;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  std::chrono::milliseconds timeout_{60000};

  mutable std::mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_;  // guarded by statsMux_
  uint64_t requestCount_ = 0;                  // guarded by statsMux_
};

// A new client with the fixed headers, registered for GetStats. Clients live as long as the
// process (the registry keeps them).
std::shared_ptr<Client> NewClient(std::string token);

// The statistics of every client created so far, summed and merged.
Stats GetStats();

// gzip (RFC 1952) of `data` at zlib `level` (-1 is the default level).
Result<std::string> Gzip(std::string_view data, int level);
// Decompresses a gzip stream of at most `max_size` bytes decompressed (the local API sink).
Result<std::string> Gunzip(std::string_view data, size_t max_size = 64 << 20);

// Go-style URL query encoding of one key or value ("a b&c" gives "a+b%26c").
std::string QueryEscape(std::string_view s);
// "k1=v1&k2=v2" sorted by key.
std::string EncodeQuery(const Query& query);
// The canonical form of a header name ("content-type" gives "Content-Type").
std::string CanonicalHeaderKey(std::string_view name);
// The standard reason phrase of an HTTP status code, or "" for an unknown one.
std::string_view StatusText(long code);

}  // namespace qn::api
