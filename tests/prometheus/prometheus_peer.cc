/*
 * Runs a private Prometheus server for a test and queries it through a small blocking HTTP client.
 * The constructor creates a temporary directory, picks a port, writes the configuration, launches
 * the process and polls its readiness endpoint. After that the queries build on one another:
 * WaitForValue repeats QueryValue, which unpacks what Query fetched through HttpRequest. An
 * unanswered request shows up as status 0 and a missing value as nullopt, so callers test the
 * result. The destructor ends the process before it deletes the directory the server writes to.
 */
#include "prometheus_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace qn::testing {
namespace {

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the server can bind the same port itself. Returns 0
// when bind or getsockname fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::string UrlEncode(const std::string& s) {
  std::string out;
  // The loop variable is unsigned because std::isalnum needs a non-negative value and the hex
  // format must give two digits. "a b" becomes "a%20b", and a two-byte UTF-8 character becomes two
  // escapes.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

HttpAnswer HttpRequest(const std::string& addr, const std::string& method, const std::string& path,
                       std::chrono::milliseconds limit) {
  HttpAnswer a;
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  // inet_pton takes dotted IPv4 addresses and no host names, so "localhost:9090" ends here with
  // status 0.
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return a;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Splits the limit into seconds and microseconds: 1500 ms gives 1 s and 500000 us. It applies to
  // each blocking socket call separately, so a peer that keeps sending can take longer in total.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return a;
  }
  // Asking for "Connection: close" lets the end of the stream mark the end of the answer, so the
  // read loop below needs no Content-Length.
  const std::string req =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", method, path, addr);
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = in.find("\r\n\r\n");
  if (!in.starts_with("HTTP/1.") || end == std::string::npos) return a;
  // Skips the nine characters of "HTTP/1.1 "; atoi then stops at the space after the code, so
  // "HTTP/1.1 200 OK" gives 200.
  a.status = std::atoi(in.c_str() + 9);
  a.head = in.substr(0, end + 4);
  a.body = in.substr(end + 4);
  return a;
}

PromtoolResult PromtoolCheckMetrics(const std::string& body) {
  char path[] = "/tmp/qn-promtool-XXXXXX";
  int fd = ::mkstemp(path);
  PromtoolResult r;
  if (fd < 0) return r;
  (void)!::write(fd, body.data(), body.size());
  ::close(fd);
  const std::string cmd = fmt::format("promtool check metrics < {} 2>&1", path);
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // When popen failed, -1 stands in as the status. WIFEXITED is false for it, so the code stays
  // -1, as it does when a signal ended the command.
  const int status = p != nullptr ? ::pclose(p) : -1;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::unlink(path);
  return r;
}

PrometheusPeer::PrometheusPeer(const std::vector<std::string>& targets) {
  std::string t = "/tmp/qn-prometheus-XXXXXX";
  // mkdtemp replaces the X characters inside t itself. On failure dir_ stays empty and ok() false,
  // and the destructor has nothing to remove.
  if (::mkdtemp(t.data()) == nullptr) return;
  dir_ = t;
  port_ = FreePort();
  std::string config =
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
      "scrape_configs:\n  - job_name: qn\n    static_configs:\n      - targets: [";
  for (size_t i = 0; i < targets.size(); ++i) {
    // Two targets yield ['a:1', 'b:2'], and an empty list yields [], which leaves the job with
    // nothing to scrape.
    config += (i == 0 ? "'" : ", '") + targets[i] + "'";
  }
  config += "]\n";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the process starts.
  std::ofstream(dir_ + "/prometheus.yml") << config;
  proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/prometheus", "--config.file=" + dir_ + "/prometheus.yml",
      "--storage.tsdb.path=" + dir_ + "/data", fmt::format("--web.listen-address={}", Addr()),
      "--web.enable-remote-write-receiver", "--log.level=warn"});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (HttpRequest(Addr(), "GET", "/-/ready", std::chrono::milliseconds(500)).status == 200) {
      ready_ = true;
      return;
    }
    if (proc_->Wait(std::chrono::milliseconds(100)).has_value()) return;  // it ended
  }
}

PrometheusPeer::~PrometheusPeer() {
  proc_.reset();  // killed and reaped
  if (!dir_.empty()) {
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PrometheusPeer::Addr() const { return fmt::format("127.0.0.1:{}", port_); }
std::string PrometheusPeer::RemoteWriteUrl() const {
  return fmt::format("http://{}/api/v1/write", Addr());
}
std::string PrometheusPeer::Log() const { return proc_ ? proc_->Err() + proc_->Out() : ""; }

std::optional<nlohmann::json> PrometheusPeer::Query(const std::string& promql,
                                                    std::optional<double> at) {
  std::string path = "/api/v1/query?query=" + UrlEncode(promql);
  if (at) path += fmt::format("&time={:.3f}", *at);
  HttpAnswer a = HttpRequest(Addr(), "GET", path);
  if (a.status != 200) return std::nullopt;
  // With exceptions turned off, a body that is not JSON comes back as a discarded value, which the
  // next line turns into nullopt.
  nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
  return j["data"];
}

std::optional<double> PrometheusPeer::QueryValue(const std::string& promql,
                                                 std::optional<double> at) {
  std::optional<nlohmann::json> d = Query(promql, at);
  if (!d || (*d)["resultType"] != "vector" || (*d)["result"].empty()) return std::nullopt;
  // A sample is a pair of timestamp and value, with the value sent as a string. std::stod also
  // accepts "NaN" and "+Inf".
  return std::stod((*d)["result"][0]["value"][1].get<std::string>());
}

std::optional<double> PrometheusPeer::WaitForValue(const std::string& promql,
                                                   std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The query comes before the deadline check, so even a limit of zero makes one attempt.
    if (auto v = QueryValue(promql)) return v;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace qn::testing
