// A local stand-in for the monitoring service's API: it accepts the agent's endpoints over HTTP
// or HTTPS, checks the bearer token, decodes gzip JSON bodies, records each request as one JSON
// line, and answers with chosen statuses, bodies and delays. Tests and users point `api-uri` at it.
//
// Control requests (never sent by the agent) live under "/_sink/":
//   POST /_sink/replies   {"status":503,"body":"...","headers":{"Location":"..."},"delay_ms":0,
//                          "times":1,"fill":"[","fill_bytes":0}  queues replies for the next API
//                          requests ("times": -1 makes it the default reply until reset;
//                          "fill_bytes" of "fill" repeated follow the body, streamed, so a
//                          huge answer costs the sink no memory)
//   GET  /_sink/requests  the records so far, as a JSON array
//   POST /_sink/reset     forgets records and replies
// They need the same bearer token as the API when one is set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "base/error.h"

namespace qn::apisink {

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  // After the body: `fill` repeated (cut to) `fill_bytes` bytes, written as it goes.
  std::string fill;
  uint64_t fill_bytes = 0;
};

struct Options {
  std::string listen = "127.0.0.1:0";  // IPv4 literal or [IPv6 literal], and port
  std::string token;                   // required "Bearer" token; empty accepts any request
  std::string prefix = "/api";         // the path of the base URL the agent uses
  std::string cert_file, key_file;     // serve HTTPS when both are set
  std::optional<Reply> default_reply;  // answers every API request when set
  std::string config_json = "{}";      // the answer to the configuration fetch
  std::chrono::milliseconds idle_timeout{120000};  // idle keep-alive connections are closed
};

class Server {
 public:
  // Binds, listens and starts serving. Serving HTTPS ignores SIGPIPE for the process.
  static Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  uint64_t connections() const { return accepted_.load(); }
  // "http://127.0.0.1:PORT/api" (or https).
  std::string BaseURL() const;

  // Replies for the next API requests, in order, before the default reply.
  void PushReply(Reply reply);
  void SetDefaultReply(std::optional<Reply> reply);
  // Every request so far, oldest first.
  std::vector<api::Json> Records() const;
  // Waits until at least `n` requests were recorded; returns how many there are.
  size_t WaitForRecords(size_t n, std::chrono::milliseconds timeout) const;
  // Forgets records and queued replies and restores the default reply of the options.
  void Reset();
  // Called with each record's JSON line (no line end), under the server's output lock.
  void OnRecord(std::function<void(const std::string&)> fn);

  // Stops accepting, ends open connections and waits for their threads. Idempotent.
  void Stop();

 private:
  struct Conn;
  struct Request;
  explicit Server(Options options);
  Error Listen();
  void AcceptLoop();
  void Serve(Conn* conn);
  Reply Handle(const Request& req);
  void Record(api::Json record);
  void ReapFinished(bool all);

  Options options_;  // default_reply guarded by mu_
  const std::optional<Reply> initial_default_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::thread acceptor_;
  std::atomic<uint64_t> accepted_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                              // guarded by mu_
  std::deque<Reply> queued_;                           // guarded by mu_
  std::vector<api::Json> records_;                     // guarded by mu_
  std::vector<std::unique_ptr<Conn>> conns_;           // guarded by mu_
  std::function<void(const std::string&)> on_record_;  // guarded by mu_
};

}  // namespace qn::apisink
