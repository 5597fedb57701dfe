// A real Prometheus server for the tests (Debian's prometheus): started on a free loopback port
// with its own temporary TSDB directory and configuration, a 1 s scrape interval and the
// remote-write receiver on; queried through its HTTP API; stopped by pid. Also `promtool check
// metrics` and a plain HTTP/1.1 client for loopback addresses.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace qn::testing {

// One answer of a plain HTTP request: the status code (0 when there was none), the head and
// the body.
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends `method` `path` to `addr` ("127.0.0.1:9717") with "Connection: close" and reads the
// answer until the peer closes (at most `limit`).
HttpAnswer HttpRequest(const std::string& addr, const std::string& method, const std::string& path,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));

// `promtool check metrics` on `body`: its exit code and what it printed.
struct PromtoolResult {
  int code = -1;
  std::string output;
};
PromtoolResult PromtoolCheckMetrics(const std::string& body);

class PrometheusPeer {
 public:
  // Starts Prometheus scraping each of `targets` ("127.0.0.1:PORT", at /metrics) every second,
  // and waits until it is ready. Check ok() before use.
  explicit PrometheusPeer(const std::vector<std::string>& targets = {});
  ~PrometheusPeer();
  PrometheusPeer(const PrometheusPeer&) = delete;
  PrometheusPeer& operator=(const PrometheusPeer&) = delete;

  bool ok() const { return ready_; }
  std::string Addr() const;            // "127.0.0.1:PORT"
  std::string RemoteWriteUrl() const;  // "http://127.0.0.1:PORT/api/v1/write"
  std::string Log() const;             // what Prometheus printed

  // The "data" of an instant query at `at` (now when empty), or nullopt (error, not "success").
  std::optional<nlohmann::json> Query(const std::string& promql,
                                      std::optional<double> at = std::nullopt);
  // The value of the first sample of an instant vector query, or nullopt when there is none.
  std::optional<double> QueryValue(const std::string& promql,
                                   std::optional<double> at = std::nullopt);
  // Polls QueryValue until it has a value (at most `limit`).
  std::optional<double> WaitForValue(const std::string& promql,
                                     std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
};

// Percent-encodes a query parameter.
std::string UrlEncode(const std::string& s);

}  // namespace qn::testing
