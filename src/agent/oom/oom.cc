#include "agent/oom/oom.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "base/unique_fd.h"
#include "core/telemetry/telemetry.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qn::agent::oom {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInvoked = "invoked oom-killer:";
constexpr std::string_view kKilled = "Killed process ";

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::string_view recordMessage(std::string_view record) {
  const size_t semi = record.find(';');
  if (semi == std::string_view::npos) return {};
  std::string_view message = record.substr(semi + 1);
  return message.substr(0, message.find('\n'));
}

bool isOomInvocation(std::string_view message) {
  return message.find(kInvoked) != std::string_view::npos;
}

std::string decodeEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hexDigit(s[i + 2]) >= 0 &&
        hexDigit(s[i + 3]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 2]) * 16 + hexDigit(s[i + 3]));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::optional<KilledProcess> parseKilledProcess(std::string_view message) {
  const size_t at = message.find(kKilled);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kKilled.size());
  const size_t open = rest.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view pid = trim(rest.substr(0, open));
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view after = rest.substr(open + 1);
  size_t close = after.rfind(") ");
  if (close == std::string_view::npos) {
    if (after.empty() || after.back() != ')') return std::nullopt;
    close = after.size() - 1;
  }
  std::string_view name = trim(after.substr(0, close));
  if (name.empty()) return std::nullopt;
  return KilledProcess{std::string(pid), decodeEscapes(name)};
}

api::Event oomEvent(ts::Ts start, uint64_t host, std::string_view name) {
  api::Event e;
  e.Start = start.value();
  e.UUID = uuid::Rand();
  e.Host = host;
  e.Type = "Out of Memory Killer";
  e.Level = "crit";
  if (!name.empty()) {
    e.Metric = "os.ps." + telemetry::ScrubMetricNameComponent(name) + ".bytes_resident_mem";
  }
  e.Message = std::string(trim("OOM killed process " + std::string(name)));
  return e;
}

EventSender apiSender(std::shared_ptr<api::Client> client) {
  return [client = std::move(client)](api::Event& e) -> Error {
    api::Answer a = client->Events.Create(e);
    if (!a.error.ok()) return a.error;
    if (a.response && a.response->status_code != 200) return Error(a.response->status);
    return Error();
  };
}

void detectOomEvents(std::shared_ptr<api::Client> client, uint64_t host) {
  detectOomEvents("/dev/kmsg", host, apiSender(std::move(client)));
}

void detectOomEvents(const std::string& path, uint64_t host, const EventSender& send,
                     task::Clock& clock) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    log::Debugln("detectOomEvents: cannot open /dev/kmsg:", ErrnoText("open", path, errno));
    return;
  }
  // Only records written from now on.
  if (::lseek(fd.get(), 0, SEEK_END) < 0) {
    log::Warnln("detectOomEvents: Seek failed:", ErrnoText("seek", path, errno));
    return;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    log::Warnln("detectOomEvents: SetNonblock failed:", errnoText(errno));
    return;
  }
  watchRecords(fd.get(), host, send, clock);
}

void watchRecords(int fd, uint64_t host, const EventSender& send, task::Clock& clock) {
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) {
    log::Warnln("detectOomEvents: EpollCreate failed:", errnoText(errno));
    return;
  }
  epoll_event want{};
  want.events = EPOLLIN;
  want.data.fd = fd;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &want) != 0) {
    log::Warnln("detectOomEvents: EpollCtl failed:", errnoText(errno));
    return;
  }
  std::vector<char> buf(kRecordBuffer);
  for (int64_t burst = 1;; ++burst) {
    epoll_event ev{};
    int n;
    do {
      // A stop and continue of the process (a debugger attaching) interrupts the wait.
      n = ::epoll_wait(ep.get(), &ev, 1, -1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || ev.data.fd != fd) {
      log::Warnf("detectOomEvents: EpollWait failed nevents={} fd={} err={}", n, int{ev.data.fd},
                 n < 0 ? errnoText(errno) : std::string("<nil>"));
      return;
    }
    const ts::Ts start(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count()));
    int64_t records = 0;
    int64_t invocations = 0;
    std::vector<KilledProcess> killed;
    bool slept = false;
    bool ended = false;
    for (;;) {
      const ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        // The reader fell behind and records were overwritten: go on with the oldest left.
        if (err == EPIPE) continue;
        // No more records now. An out-of-memory report that has not yet named every killed
        // process gets one second for the kernel to write the rest.
        if (slept || invocations <= static_cast<int64_t>(killed.size())) break;
        clock.Sleep(1s);
        slept = true;
        continue;
      }
      if (r == 0) {
        ended = true;
        break;
      }
      std::string_view record(buf.data(), static_cast<size_t>(r));
      log::Debugf("KMSG [{}/{}]: {}", burst, records,
                  record.substr(0, record.find_last_not_of('\n') + 1));
      std::string_view message = recordMessage(record);
      if (isOomInvocation(message)) {
        ++invocations;
      } else if (std::optional<KilledProcess> k = parseKilledProcess(message)) {
        killed.push_back(std::move(*k));
      }
      ++records;
    }
    if (invocations > 0) {
      // A report that never named its victim still counts, without a metric.
      if (killed.empty()) killed.push_back({});
      for (const KilledProcess& k : killed) {
        api::Event e = oomEvent(start, host, k.name);
        if (Error err = send(e); !err.ok()) {
          log::Warnln("OOM Killer event for process", k.name, "could not be sent:", err);
        } else {
          log::Println("OOM Killer event sent for process", k.name, "PID", k.pid);
        }
      }
    }
    if (ended) {
      log::Warn("detectOomEvents: the kernel message log ended");
      return;
    }
  }
}

}  // namespace qn::agent::oom
