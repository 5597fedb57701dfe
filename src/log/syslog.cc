/*
 * Writes log lines to a local Unix syslog socket. Dial builds a writer and runs Connect, which
 * tries candidates through DialUnix and keeps the first that connects in fd_. Send formats a line
 * with SyslogMessage and passes it to SendOnce; if that fails, it runs Connect and SendOnce once
 * more. fd_ is shared by these steps without a lock.
 */
#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace qn::log {
namespace {

// The number in the angle brackets is facility * 8 + severity: 0 * 8 + 6 = 6.
constexpr int kPriority = 6;  // severity informational, facility code 0

UniqueFd DialUnix(int type, const std::string& path) {
  struct sockaddr_un addr {};
  // Leaves room for the terminating NUL that the zeroed addr supplies; a path that exactly fills
  // sun_path is refused, not cut.
  if (path.size() >= sizeof(addr.sun_path)) return UniqueFd();
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return UniqueFd();
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return UniqueFd();
  return fd;
}

}  // namespace

std::string SyslogMessage(std::string_view tag, int pid, std::chrono::system_clock::time_point t,
                          std::string_view line) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  // Ends the message with a newline without doubling one: "x" gains it, "x\n" keeps its own.
  std::string_view nl = (!line.empty() && line.back() == '\n') ? "" : "\n";
  return fmt::format("<{}>{} {:>2} {:02d}:{:02d}:{:02d} {}[{}]: {}{}", kPriority,
                     kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag, pid,
                     line, nl);
}

SyslogWriter::SyslogWriter(std::string tag, std::vector<std::string> paths, task::Clock& clock)
    : tag_(std::move(tag)), paths_(std::move(paths)), clock_(clock) {}

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(std::string tag,
                                                         std::vector<std::string> paths,
                                                         task::Clock& clock) {
  std::unique_ptr<SyslogWriter> w(new SyslogWriter(std::move(tag), std::move(paths), clock));
  RETURN_IF_ERROR(w->Connect());
  return w;
}

Error SyslogWriter::Connect() {
  // Drops the old socket first, so a failed Connect leaves the writer unconnected, and the next
  // Send begins with "not connected" and dials again.
  fd_.reset();
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : paths_) {
      UniqueFd fd = DialUnix(type, path);
      if (fd) {
        fd_ = std::move(fd);
        return Error();
      }
    }
  }
  return Error("Unix syslog delivery error");
}

Error SyslogWriter::SendOnce(const std::string& message) {
  if (!fd_) return Error("not connected");
  size_t done = 0;
  while (done < message.size()) {
    // MSG_NOSIGNAL: a closed stream peer is an error to handle, not a SIGPIPE.
    ssize_t n = ::send(fd_.get(), message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("write: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error SyslogWriter::Send(std::string_view line) {
  // Formatted once, so the retry repeats the same time stamp. It also starts from the first byte,
  // whatever part the old connection took.
  std::string message = SyslogMessage(tag_, ::getpid(), clock_.Now(), line);
  Error err = SendOnce(message);
  if (err.ok()) return err;
  RETURN_IF_ERROR(Connect());
  return SendOnce(message);
}

void SyslogWriter::WriteLine(std::string_view line) { (void)Send(line); }

}  // namespace qn::log
