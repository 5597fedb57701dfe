// The /metrics listener: a small HTTP/1.1 server on one thread. It answers GET and HEAD of
// /metrics with the body its owner renders (gzip-compressed when the request accepts it), 404
// for any other path, 405 for any other method, 400 for a request it cannot parse and 431 for
// one larger than its limit. A slow or silent client can only delay itself: the listener is
// served even with every connection slot taken (the connection doing least with its slot is
// closed to make room), a request must keep arriving at a minimum rate, and an answer the client
// does not read is cut off. Requests are parsed with http-parser.
#pragma once

#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "core/task/go.h"

namespace qn::outputs::prometheus {

struct ServerOptions {
  // Open connections at most. A connection beyond it is still accepted and takes the place of
  // the one doing least with its slot: the connection idle the longest, else the partial request
  // begun the longest ago, else the connection waiting the longest for its request, else the
  // answer stalled the longest. An idle connection or a partial request (a client sends its
  // request at once) may be closed at any time; one waiting for its request, or whose answer
  // last moved, less than evict_after ago is left alone, and while every slot holds such a one
  // new connections wait in the listen backlog (a burst of quick clients queues instead of
  // cutting each other off).
  size_t max_connections = 64;
  std::chrono::milliseconds evict_after{250};
  // A request (from the connection, or from the first byte of a further request) must be whole
  // within request_timeout, and, coming slowly, sooner: within request_grace plus a second for
  // each min_request_rate bytes received so far (0: no such limit).
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds request_grace{2000};
  size_t min_request_rate = 100;
  // An answer must be written within write_timeout of its start, and the client must take some
  // of it at least every write_stall.
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds write_stall{2000};
  // A keep-alive connection with no request under way (a scraper keeps one between scrapes).
  std::chrono::milliseconds idle_timeout{60000};
  // Request line, headers and any body of one request.
  size_t max_request_bytes = 8192;
  // The zlib level of gzip answers (1 fastest to 9 smallest).
  int gzip_level = 1;
};

// One address to listen on.
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool loopback = false;
};

// The addresses of an ADDR:PORT: an IPv4 literal ("127.0.0.1:9717"), an IPv6 literal in
// brackets ("[::1]:9717"), an empty address for every IPv4 address (":9717"), or a host name
// looked up in the hosts file `hosts_file` only, never in DNS ("localhost:9717" gives each
// address the file lists for it, such as 127.0.0.1 and ::1; "localhost" is 127.0.0.1 when the
// file does not list it).
Result<std::vector<ListenAddress>> ParseListenAddress(std::string_view text,
                                                      const std::string& hosts_file = "/etc/hosts");

// The addresses the hosts-file text `hosts` lists for `name` (compared without regard to case),
// in the file's order, without repeats. Lines with an address that does not parse are skipped.
std::vector<ListenAddress> LookUpHosts(std::string_view hosts, std::string_view name,
                                       uint16_t port);

// Whether an Accept-Encoding header value (several headers joined by commas) allows a gzip
// body: "gzip" (or "x-gzip"), else "*", listed with a quality above 0 ("gzip;q=0" refuses it).
// An entry whose quality does not parse allows nothing.
bool AcceptsGzip(std::string_view accept_encoding);

// The body of GET /metrics, made on the server's thread. It must not block. `version` tells
// bodies apart: the same text and version mean the same bytes, so the compressed form is made
// once per version.
struct Body {
  std::shared_ptr<const std::string> text;
  uint64_t version = 0;
};
using BodyFn = std::function<Body()>;

// gzip compression with one zlib stream kept for its owner's life, reset for each body.
class GzipEncoder {
 public:
  explicit GzipEncoder(int level) : level_(level) {}
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Writes the gzip form of `text` over `out`, reusing its capacity. False when zlib fails.
  bool Encode(std::string_view text, std::string& out);

 private:
  const int level_;
  bool init_ = false;
  z_stream zs_{};
};

class Server {
 public:
  // Binds and listens on every address of `addr` (the option's text) that the host can bind;
  // an address family the host lacks (IPv6 switched off) is left out when another address
  // remains. The thread starts with Start.
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr, BodyFn body,
                                                ServerOptions opts = {},
                                                const std::string& hosts_file = "/etc/hosts");
  ~Server();

  // Starts the server's task.
  void Start();
  // Stops the task and closes every connection; waits for the thread. Idempotent.
  void Stop();

  // The first bound address, "127.0.0.1:41234" or "[::1]:41234".
  std::string LocalAddress() const;
  // Every bound address, in the order of ParseListenAddress.
  std::vector<std::string> LocalAddresses() const;
  // Whether every bound address is a loopback address.
  bool Loopback() const { return loopback_; }

 private:
  Server(std::vector<UniqueFd> listeners, UniqueFd wake, bool loopback, BodyFn body,
         ServerOptions opts);
  void Run();

  std::vector<UniqueFd> listeners_;
  UniqueFd wake_;  // an eventfd: Stop writes it
  const bool loopback_;
  BodyFn body_;
  const ServerOptions opts_;
  std::atomic<bool> stop_{false};
  task::Thread thread_;
};

}  // namespace qn::outputs::prometheus
