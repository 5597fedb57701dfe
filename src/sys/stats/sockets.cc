#include "sys/stats/sockets.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>

#include "core/ewma/ewma.h"
#include "log/log.h"
#include "sys/kfile.h"
#include "sys/ps/socktable.h"
#include "sys/taskthrottler/taskthrottler.h"

namespace qn::sys::stats {

namespace {

// A time point in the log's default time form: "2006-01-02 15:04:05.123 +0000 UTC" (local
// time, fraction without trailing zeros).
std::string timeText(polytick::Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  time_t secs = static_cast<time_t>(ns.count() / 1000000000);
  long frac = static_cast<long>(ns.count() % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format(".{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff / 60;
  out += fmt::format(" {}{:02}{:02} {}", off < 0 ? '-' : '+', std::abs(off) / 60,
                     std::abs(off) % 60, tm.tm_zone != nullptr ? tm.tm_zone : "");
  return out;
}

}  // namespace

const std::array<const char*, kTcpStates> kTcpStateNames = {
    "established", "syn_sent",   "syn_recv", "fin_wait1", "fin_wait2", "time_wait",
    "close",       "close_wait", "last_ack", "listen",    "closing"};

std::vector<topPortsType> topPorts(const uint32_t* ports, int n) {
  return topPorts(ports, n, ~PortBlocks{0});
}

std::vector<topPortsType> topPorts(const uint32_t* ports, int n, PortBlocks blocks) {
  std::vector<topPortsType> list;
  if (n < 1) return list;
  const size_t cap = static_cast<size_t>(n);
  list.reserve(cap + 1);
  for (uint32_t port = 1; port < kPorts; ++port) {
    if ((blocks >> (port / kPortsPerBlock) & 1) == 0) {
      port |= kPortsPerBlock - 1;  // the last port of the block: the loop goes on to the next
      continue;
    }
    const uint32_t c = ports[port];
    if (c <= 2) continue;
    const bool full = list.size() >= cap;
    const uint32_t max = list.empty() ? 0 : list.front().count;
    const uint32_t min = list.empty() ? 0 : list.back().count;
    if (full && c <= min) continue;
    const topPortsType e{static_cast<uint16_t>(port), c};
    if (c >= max) {
      list.insert(list.begin(), e);
    } else if (c > min) {
      size_t i = list.size();
      while (i > 0 && list[i - 1].count < c) --i;  // just after the last entry >= c
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), e);
    } else {
      list.push_back(e);
    }
    if (full) list.pop_back();
  }
  if (list.size() == cap && cap > 2 && list.front().count != list.back().count &&
      list[cap - 2].count == list[cap - 1].count) {
    const uint32_t min = list.back().count;
    while (!list.empty() && list.back().count == min) list.pop_back();
  }
  return list;
}

namespace {

// The port counters of one dump, in a fresh anonymous mapping: it starts zero, only the pages of
// ports in use become resident (the others are never touched, not even read), and the whole
// quarter megabyte goes back to the system when the dump has been read.
class PortTable {
 public:
  PortTable() {
    void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) ports_ = static_cast<uint32_t*>(p);
  }
  ~PortTable() {
    if (ports_ != nullptr) ::munmap(ports_, kBytes);
  }
  PortTable(const PortTable&) = delete;
  PortTable& operator=(const PortTable&) = delete;

  uint32_t* data() const { return ports_; }

 private:
  static constexpr size_t kBytes = kPorts * sizeof(uint32_t);
  uint32_t* ports_ = nullptr;
};

}  // namespace

Result<SockCounters> getSockCounters(int n) {
  PortTable ports;
  if (ports.data() == nullptr) return Error("cannot allocate the port counters");
  SockCounters c;
  PortBlocks blocks = 0;
  int code = dumpSockCounters(c.states.data(), ports.data(), blocks, &c.listeners);
  if (code != 0) return Error(fmt::format("C.GetSockCounters {}", code));
  c.top = topPorts(ports.data(), n, blocks);
  return c;
}

telemetry::PointMap netlinkSocketPoints(const SockCounters& c) {
  telemetry::Sample s;
  netlinkSocketPoints(c, s);
  return std::move(s.Points);
}

void netlinkSocketPoints(const SockCounters& c, telemetry::Sample& out) {
  fmt::memory_buffer name;
  auto add = [&](double v) {
    const std::string_view n(name.data(), name.size());
    // The first value of a name stands, as the kernel's table has each state and port once.
    if (!out.Has(n)) out.Put(n, v, telemetry::kTypeGauge);
    name.clear();
  };
  for (size_t i = 0; i < kTcpStates; ++i) {
    fmt::format_to(std::back_inserter(name), "os.net.socket.state.{}", kTcpStateNames[i]);
    add(c.states[i]);
  }
  for (const topPortsType& p : c.top) {
    fmt::format_to(std::back_inserter(name), "os.net.socket.port.p{}", p.port);
    add(p.count);
  }
}

telemetry::PointMap fallbackSocketPoints(const sys::Roots& roots) {
  telemetry::PointMap points;
  std::vector<ps::SocketRow> rows = ps::GetAllSocketData(roots);
  for (size_t i = 0; i < kTcpStates; ++i) {
    const std::map<size_t, std::string> filter = {{3, fmt::format("{:02X}", i + 1)}};
    std::string name = std::string("os.net.socket.state.") + kTcpStateNames[i];
    const double v = static_cast<double>(ps::SelectSockets(rows, filter).size());
    points.emplace(name, telemetry::Specimen{name, v, telemetry::kTypeGauge});
  }
  return points;
}

namespace {

// The line of `text` that starts with `prefix`, after the first `skip` such lines.
std::string_view lineStarting(std::string_view text, std::string_view prefix, int skip = 0) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with(prefix) && skip-- == 0) return line;
  }
  return {};
}

}  // namespace

bool tcpTallyText(std::string_view snmp, std::string_view sockstat, std::string_view sockstat6,
                  std::string& out) {
  // snmp has a line of names, then a line of values, for each protocol.
  const std::string_view parts[] = {lineStarting(snmp, "Tcp: ", 1), lineStarting(sockstat, "TCP: "),
                                    lineStarting(sockstat6, "TCP6: ")};
  out.clear();
  for (std::string_view part : parts) {
    if (part.empty()) return false;
    out.append(part);
    out.push_back('\n');
  }
  return true;
}

bool socketSource::readTally(std::string& out) {
  for (size_t i = 0; i < tallyFiles_.size(); ++i) {
    UniqueFd& fd = tallyFiles_[i];
    const std::string& path = tallyPaths_[i];
    bool keep = true;
    if (!fd) {
      fd = UniqueFd(OpenKernelFd(AT_FDCWD, path.c_str()));
      if (!fd) return false;
      keep = RegeneratesOnRead(fd.get());  // kept only where each read makes the file anew
    }
    const Error e = PreadAll(fd.get(), tallyBuf_, path, FileShape::kOneRecord);
    if (!e.ok() || !keep) fd = UniqueFd();
    if (!e.ok()) return false;
    tallyParts_[i].assign(tallyBuf_.view());
  }
  return tcpTallyText(tallyParts_[0], tallyParts_[1], tallyParts_[2], out);
}

socketSource::socketSource(sys::Roots roots, bool probeNow, task::Clock& clock, std::string netDir)
    : roots_(std::move(roots)),
      clock_(clock),
      tallyPaths_{netDir + "/snmp", netDir + "/sockstat", netDir + "/sockstat6"},
      tallyBuf_(4096) {
  lastProbe_ = clock_.Monotonic();
  if (probeNow) netlink_ = probe();
}

bool socketSource::probe() {
  Result<SockCounters> c = getSockCounters(0);
  if (!c.ok()) return false;
  for (uint32_t s : c->states) {
    if (s != 0) return true;
  }
  return false;
}

Result<telemetry::PointMap> socketSource::Run() {
  telemetry::Sample s;
  if (Error e = Run(s); !e.ok()) return e;
  return std::move(s.Points);
}

Error socketSource::Run(telemetry::Sample& out) {
  if (!netlink_ && clock_.Monotonic() - lastProbe_ >= kReprobe) {
    lastProbe_ = clock_.Monotonic();
    netlink_ = probe();
    if (netlink_) log::Print("GetSocketStatus: netlink socket diagnostics available again");
  }
  if (!netlink_) {
    for (auto& [name, specimen] : fallbackSocketPoints(roots_)) {
      out.Put(name, specimen.Value, specimen.Type);
    }
    return Error();
  }
  const bool tallied = readTally(tally_);
  // states[2]: SYN_RECV (state 3).
  if (tallied && tally_ == lastTally_ && last_.states[2] == 0 &&
      clock_.Monotonic() - lastDump_ < kMaxReuse) {
    ListenerMark listeners;
    if (dumpListeners(listeners) == 0 && listeners == last_.listeners) {
      netlinkSocketPoints(last_, out);
      return Error();
    }
  }
  lastTally_.clear();
  Result<SockCounters> c = getSockCounters(10);
  ++dumps_;
  if (!c.ok()) return c.error();
  last_ = std::move(*c);
  lastDump_ = clock_.Monotonic();
  if (tallied) lastTally_.swap(tally_);
  netlinkSocketPoints(last_, out);
  return Error();
}

void GetSocketStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                     const sys::Roots& roots) {
  socketSource source(roots);
  // The adaptor needs a shared queue; the caller owns `ticks` and outlives this task.
  std::shared_ptr<TickQueue> shared(std::shared_ptr<TickQueue>(), &ticks);
  taskthrottler::TickerToStructChanAdaptor stop(shared);
  auto throttler =
      taskthrottler::NewAdaptiveThrottler(std::chrono::seconds(1), std::chrono::seconds(60), 66,
                                          std::make_unique<ewma::VariableEWMA>(1.0 / 3));
  const std::shared_ptr<telemetry::SamplePool> pool = telemetry::SamplePool::New();
  bool short_of_descriptors = false;  // the last run failed for want of a descriptor
  for (;;) {
    auto [release, stopped] = throttler->Throttle(stop.C().get());
    if (stopped) return;
    const bool netlink = source.netlink();
    telemetry::Sample s = pool->Take(host, TickSecond(release));
    const uint64_t shortages = DescriptorShortages();
    if (Error err = source.Run(s); !err.ok()) {
      pool->Give(std::move(s));
      state.Error("");
      // Out of descriptors, the process collector lets its kept files go at its next pass; the
      // shortage is said once, not on every run until then.
      const bool shortage = DescriptorShortages() != shortages;
      if (!(shortage && short_of_descriptors)) {
        log::Warnln("GetSocketStatus", timeText(release), err.message());
      }
      short_of_descriptors = shortage;
      continue;
    }
    short_of_descriptors = false;
    if (!out.Put(std::move(s))) return;  // the queue was closed: the agent is stopping
    if (netlink && source.netlink()) {
      state.Ok();
    } else {
      state.Warn("");
    }
  }
}

}  // namespace qn::sys::stats
