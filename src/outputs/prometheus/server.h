// The /metrics listener: a small HTTP/1.1 server on one thread. It answers GET and HEAD of
// /metrics with the body its owner renders, 404 for any other path, 405 for any other method,
// 400 for a request it cannot parse and 431 for one larger than its limit. It holds a bounded
// number of connections (when full, an idle keep-alive connection makes room, else new ones wait
// in the listen backlog until a slot frees), and closes connections whose request does not
// arrive in time, whose answer is not read in time, or that stay idle too long. Requests are
// parsed with http-parser.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "core/task/go.h"

namespace qn::outputs::prometheus {

struct ServerOptions {
  size_t max_connections = 16;
  // From the connection (or the first byte of a further request) to the end of the request.
  std::chrono::milliseconds request_timeout{5000};
  // From the start to the end of writing one answer.
  std::chrono::milliseconds write_timeout{10000};
  // A keep-alive connection with no request under way (a scraper keeps one between scrapes).
  std::chrono::milliseconds idle_timeout{60000};
  // Request line, headers and any body of one request.
  size_t max_request_bytes = 8192;
};

// A parsed ADDR:PORT: an IPv4 literal ("127.0.0.1:9717"), an IPv6 literal in brackets
// ("[::1]:9717") or an empty address for every IPv4 address (":9717"). Host names are refused:
// the agent resolves nothing to choose where it listens.
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool loopback = false;
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

// The body of GET /metrics, made on the server's thread. It must not block.
using BodyFn = std::function<std::shared_ptr<const std::string>()>;

class Server {
 public:
  // Binds and listens on `addr` (the option's text, for errors). The thread starts with Start.
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr, BodyFn body,
                                                ServerOptions opts = {});
  ~Server();

  // Starts the server's task.
  void Start();
  // Stops the task and closes every connection; waits for the thread. Idempotent.
  void Stop();

  // The bound address, "127.0.0.1:41234" or "[::1]:41234".
  std::string LocalAddress() const;
  bool Loopback() const { return loopback_; }

 private:
  Server(UniqueFd listener, UniqueFd wake, bool loopback, BodyFn body, ServerOptions opts);
  void Run();

  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd: Stop writes it
  const bool loopback_;
  BodyFn body_;
  const ServerOptions opts_;
  std::atomic<bool> stop_{false};
  task::Thread thread_;
};

}  // namespace qn::outputs::prometheus
