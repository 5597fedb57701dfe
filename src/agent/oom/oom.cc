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

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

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
  e.Message = std::string(trimSpace("OOM killed process " + std::string(name)));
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
