// qn-aggregator-listener: a small stand-in for the aggregator that shows what the agent sends.
//
//   qn-aggregator-listener [-unix PATH] [-udp HOST:PORT] [-json]
//
// Listens on a Unix stream socket and/or a UDP port, decodes binary frames (stream and
// datagrams) and text lines (datagrams), and prints one line per observation on standard output:
// "host ts name value type", or a JSON object per line with -json. Malformed input is reported
// on standard error: a bad datagram or text line is skipped; a bad frame on a stream ends that
// connection (the stream cannot be resynchronised). Once listening it reports the addresses on
// standard error ("listening on udp 127.0.0.1:PORT"); on SIGINT or SIGTERM it prints the counts
// and exits 0.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "outputs/aggregator/decode.h"
#include "outputs/aggregator/wire.h"

namespace {

using qn::UniqueFd;
using qn::aggregator::DecodedObservation;

// Runs a single-threaded poll loop that turns socket input into printed observations. main parses
// the flags and hands them to Run, which opens the sockets, accepts stream connections and reads
// bytes; Listener decodes them and passes the results to Printer. Stream bytes are gathered per
// connection until a frame is complete, while a datagram is decoded on its own. The counters are
// shared: Run counts connections, Listener the rest, and Run prints them at the end. Signals
// arrive through a readable descriptor in the same loop, so no handler runs and no locking is
// needed.
struct Counts {
  uint64_t frames = 0;
  uint64_t lines = 0;
  uint64_t observations = 0;
  uint64_t errors = 0;
  uint64_t connections = 0;
};

struct Options {
  std::string unix_path;
  std::string udp_addr;
  bool json = false;
};

void Usage() {
  std::fprintf(stderr, "usage: qn-aggregator-listener [-unix PATH] [-udp HOST:PORT] [-json]\n");
}

// Takes one or two dashes and the value either after "=" or as the next argument, so
// "--udp=HOST:PORT" and "-udp HOST:PORT" give the same result. When a flag is repeated, the last
// value wins.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    std::string_view name = a, value;
    bool has_value = false;
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name == "-json") {
      o.json = true;
      continue;
    }
    if (name != "-unix" && name != "-udp") {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag %s needs a value\n", argv[i]);
        return false;
      }
      value = argv[++i];
    }
    (name == "-unix" ? o.unix_path : o.udp_addr) = std::string(value);
  }
  if (o.unix_path.empty() && o.udp_addr.empty()) {
    std::fprintf(stderr, "give -unix PATH, -udp HOST:PORT or both\n");
    return false;
  }
  return true;
}

class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  void Print(const DecodedObservation& o) {
    line_.clear();
    if (json_) {
      nlohmann::ordered_json j;
      j["host"] = o.host;
      j["ts"] = o.ts;
      j["name"] = o.name;
      j["value"] = o.value;
      j["type"] = std::string(1, o.type);
      // Invalid UTF-8 in a name is replaced instead of making dump throw, which would end the
      // program.
      line_ = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      line_ = std::to_string(o.host) + " " + std::to_string(o.ts) + " " + o.name + " ";
      qn::aggregator::AppendPlainFloat(o.value, line_);
      line_.push_back(' ');
      line_.push_back(o.type);
    }
    line_.push_back('\n');
    std::fwrite(line_.data(), 1, line_.size(), stdout);
  }

 private:
  bool json_;
  std::string line_;
};

// The reason comes from errno, so a caller that fails without a system call must set it first, as
// ListenUnix does with ENAMETOOLONG. The return value is the exit status.
int Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

UniqueFd ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The length must stay below the array size so that the zeroed structure leaves a terminating
  // NUL after the path.
  if (path.size() >= sizeof(sa.sun_path)) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  // A socket left behind by an earlier run is replaced; any other file is not touched.
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link, even one to a socket, is refused with
  // EEXIST.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return UniqueFd();
    }
    ::unlink(path.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd ListenUdp(const std::string& addr, std::string& bound) {
  // The last colon splits host from port, so "[::1]:9000" gives "[::1]" and "9000"; the brackets
  // come off below because getaddrinfo takes the bare address.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    errno = EINVAL;
    return UniqueFd();
  }
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host with AI_PASSIVE means all local interfaces. getaddrinfo reports through its own
  // return codes, so errno is set by hand for Fail.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd fd(::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int rcvbuf = 4 << 20;
  if (fd) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  if (!fd || ::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    ::freeaddrinfo(res);
    return UniqueFd();
  }
  ::freeaddrinfo(res);
  // Reads back the address in use, because with port 0 the kernel has picked the number. If the
  // conversion to text fails, bound keeps what the caller put there.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  (void)::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  char h[NI_MAXHOST], s[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, h, sizeof(h), s, sizeof(s),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    bound = ss.ss_family == AF_INET6 ? std::string("[") + h + "]:" + s : std::string(h) + ":" + s;
  }
  return fd;
}

// One accepted stream connection. Run keeps these in a map keyed by descriptor; messages use id,
// which starts at 1, since descriptor numbers are reused.
struct Conn {
  UniqueFd fd;
  uint64_t id;
  std::string buf;  // bytes of an incomplete frame
};

// obs_ is a scratch list reused between frames: it is cleared before each decode and printed only
// after the decode succeeded, so values from a bad frame do not come out.
class Listener {
 public:
  explicit Listener(const Options& o) : printer_(o.json) {}

  // Handles one datagram: a binary frame, or text lines separated by line feeds.
  void Datagram(std::string_view d) {
    if (d.empty()) return;  // the agent's probe
    if (qn::aggregator::LooksBinary(d)) {
      obs_.clear();
      qn::Result<size_t> r = qn::aggregator::DecodeFrame(d, obs_);
      // DecodeFrame gives the number of bytes it used, or 0 when the frame is incomplete. A
      // datagram has no continuation, so it must hold exactly one whole frame.
      if (!r.ok() || *r != d.size()) {
        ++counts_.errors;
        std::fprintf(stderr, "udp datagram of %zu bytes: %s\n", d.size(),
                     !r.ok()   ? r.error().message().c_str()
                     : *r == 0 ? "truncated frame"
                               : "bytes after the frame");
        return;
      }
      ++counts_.frames;
      Emit();
      return;
    }
    while (!d.empty()) {
      size_t nl = d.find('\n');
      std::string_view line = d.substr(0, nl);
      d.remove_prefix(nl == std::string_view::npos ? d.size() : nl + 1);
      if (line.empty()) continue;
      qn::Result<DecodedObservation> o = qn::aggregator::DecodeTextLine(line);
      if (!o.ok()) {
        ++counts_.errors;
        std::fprintf(stderr, "udp text: %s\n", o.error().message().c_str());
        continue;
      }
      ++counts_.lines;
      ++counts_.observations;
      printer_.Print(*o);
    }
  }

  // Consumes the complete frames buffered for a stream connection. False when the stream is
  // broken and the connection must be closed.
  bool StreamBytes(Conn& c) {
    std::string_view in = c.buf;
    bool ok = true;
    while (!in.empty()) {
      obs_.clear();
      qn::Result<size_t> r = qn::aggregator::DecodeFrame(in, obs_);
      // The agent never writes a larger frame; waiting for one would only hide a broken stream
      // (text lines written to the socket, for instance).
      if (r.ok() && *r == 0 && in.size() >= 2) {
        // Big-endian 16-bit length: bytes 0x01 0x02 give 258. The casts matter where char is
        // signed, as a byte of 0x80 or more would otherwise become negative.
        const size_t len = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
        if (len > qn::aggregator::kMaxStreamFrame) {
          r = qn::Error("frame length " + std::to_string(len) + " exceeds the " +
                        std::to_string(qn::aggregator::kMaxStreamFrame) + "-byte limit");
        }
      }
      if (!r.ok()) {
        ++counts_.errors;
        std::fprintf(stderr, "unix connection %llu: %s; closing it\n",
                     static_cast<unsigned long long>(c.id), r.error().message().c_str());
        ok = false;
        break;
      }
      if (*r == 0) break;
      ++counts_.frames;
      Emit();
      in.remove_prefix(*r);
    }
    // Drops what was decoded and keeps the start of the next frame: 100 buffered bytes with 30
    // left undecoded erase the first 70. The view in points into this buffer, so the erase must
    // wait until the loop is done.
    c.buf.erase(0, c.buf.size() - in.size());
    return ok;
  }

  // Called when the peer closes or recv fails, not after StreamBytes returned false, so a broken
  // connection is counted as one error.
  void StreamEnded(const Conn& c) {
    if (c.buf.empty()) return;
    ++counts_.errors;
    std::fprintf(stderr, "unix connection %llu: closed inside a frame (%zu bytes)\n",
                 static_cast<unsigned long long>(c.id), c.buf.size());
  }

  Counts& counts() { return counts_; }

 private:
  void Emit() {
    for (const DecodedObservation& o : obs_) printer_.Print(o);
    counts_.observations += obs_.size();
  }

  Printer printer_;
  Counts counts_;
  std::vector<DecodedObservation> obs_;
};

int Run(const Options& opts) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // Blocked signals stay pending for signalfd to read; left unblocked, SIGINT or SIGTERM would end
  // the process before the socket is unlinked and the counts are printed.
  if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return Fail("sigprocmask");
  UniqueFd sig(::signalfd(-1, &mask, SFD_CLOEXEC));
  if (!sig) return Fail("signalfd");

  UniqueFd unix_fd, udp_fd;
  if (!opts.unix_path.empty()) {
    unix_fd = ListenUnix(opts.unix_path);
    if (!unix_fd) return Fail("listen unix " + opts.unix_path);
    std::fprintf(stderr, "listening on unix %s\n", opts.unix_path.c_str());
  }
  if (!opts.udp_addr.empty()) {
    std::string bound = opts.udp_addr;
    udp_fd = ListenUdp(opts.udp_addr, bound);
    if (!udp_fd) return Fail("listen udp " + opts.udp_addr);
    std::fprintf(stderr, "listening on udp %s\n", bound.c_str());
  }
  std::fflush(stderr);

  Listener listener(opts);
  std::map<int, Conn> conns;
  std::vector<pollfd> fds;
  // Large enough for the biggest UDP payload, so recv does not cut a datagram short.
  std::vector<char> buf(64 * 1024);
  bool running = true;
  while (running) {
    // Rebuilt on each pass because connections come and go. The listening socket stands before the
    // connections, so a descriptor number freed by an erase in this pass cannot be handed to a new
    // connection until the next one.
    fds.clear();
    fds.push_back({sig.get(), POLLIN, 0});
    if (unix_fd) fds.push_back({unix_fd.get(), POLLIN, 0});
    if (udp_fd) fds.push_back({udp_fd.get(), POLLIN, 0});
    for (auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Fail("poll");
    }
    for (const pollfd& p : fds) {
      // Hang-ups and errors count as well as data; for a connection, the recv below then returns
      // what is left, 0 or an error.
      if (p.revents == 0) continue;
      if (p.fd == sig.get()) {
        running = false;
      } else if (unix_fd && p.fd == unix_fd.get()) {
        UniqueFd a(::accept4(unix_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (a) {
          int fd = a.get();
          conns[fd] = Conn{std::move(a), ++listener.counts().connections, {}};
        }
      } else if (udp_fd && p.fd == udp_fd.get()) {
        ssize_t n = ::recv(udp_fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0) listener.Datagram(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else {
        auto it = conns.find(p.fd);
        if (it == conns.end()) continue;
        ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          listener.StreamEnded(it->second);
          conns.erase(it);
          continue;
        }
        it->second.buf.append(buf.data(), static_cast<size_t>(n));
        if (!listener.StreamBytes(it->second)) conns.erase(it);
      }
    }
    // Output to a pipe or file is block-buffered, so without this a reader would not see the lines
    // as they arrive.
    std::fflush(stdout);
  }
  if (!opts.unix_path.empty()) ::unlink(opts.unix_path.c_str());
  const Counts& c = listener.counts();
  std::fprintf(stderr, "connections=%llu frames=%llu lines=%llu observations=%llu errors=%llu\n",
               static_cast<unsigned long long>(c.connections),
               static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.lines),
               static_cast<unsigned long long>(c.observations),
               static_cast<unsigned long long>(c.errors));
  return 0;
}

}  // namespace

// Exit status 2 is for bad arguments, 1 for a failure in Run and 0 for a normal stop.
int main(int argc, char** argv) {
  Options opts;
  if (!ParseArgs(argc, argv, opts)) {
    Usage();
    return 2;
  }
  return Run(opts);
}
