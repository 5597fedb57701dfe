/*
 * Reads seven families of kernel values, each in its own method, and puts them into one sample per
 * tick. Every method follows the same path: read the source, parse it, hand the parse error to the
 * source's logger, and put values only if that passed; otherwise it sets its family's bit in a
 * shared mask. Collect returns the mask, and the task turns it into the checkin state after the
 * sample has been queued. Sources, parse buffers and loggers live as long as the collector and are
 * reused on each tick, so one task must own it.
 */
#include "sys/stats/operator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "sys/fields.h"
#include "sys/kfile.h"
#include "sys/stats/net.h"
#include "sys/stats/pressure.h"
#include "sys/stats/sockstat.h"
#include "sys/stats/softnet.h"

namespace qn::sys::stats {
namespace {

// Gauges are levels that go up and down; counters are running totals, of which the difference
// between two samples matters.
constexpr uint8_t kG = telemetry::kTypeGauge;
constexpr uint8_t kD = telemetry::kTypeCounter;

// The four metric names are written out in full, so a tick puts them without building strings.
struct PressureFile {
  std::string_view rel;       // below the /proc root
  std::string_view log_name;  // the loggers' prefix
  std::string_view some_us, some_avg10, full_us, full_avg10;
};
// The position here is also the index into pressure_, so the constructor and collectPressure must
// walk this table in the same order.
constexpr std::array<PressureFile, 3> kPressure = {{
    {"pressure/cpu", "proc-pressure-cpu", "os.pressure.cpu.some_us", "os.pressure.cpu.some_avg10",
     "os.pressure.cpu.full_us", "os.pressure.cpu.full_avg10"},
    {"pressure/memory", "proc-pressure-memory", "os.pressure.memory.some_us",
     "os.pressure.memory.some_avg10", "os.pressure.memory.full_us",
     "os.pressure.memory.full_avg10"},
    {"pressure/io", "proc-pressure-io", "os.pressure.io.some_us", "os.pressure.io.some_avg10",
     "os.pressure.io.full_us", "os.pressure.io.full_avg10"},
}};

// The position of a name is the bit number of its family in OperatorFamily: "softnet" at index 4
// belongs to 1u << 4. A new family needs its name at the matching place.
constexpr std::array<std::string_view, 7> kFamilyNames = {
    "pressure", "link", "conntrack", "sockstat", "softnet", "clock", "mdstat"};

// "<prefix><component>.<leaf>" in `buf`, as a view.
std::string_view metricName(fmt::memory_buffer& buf, std::string_view prefix,
                            std::string_view component, std::string_view leaf) {
  // The view returned points into `buf` and is good until the next call with the same buffer, so
  // each name must be used before the next is made. "os.net.", "eth0" and "mtu" give
  // "os.net.eth0.mtu".
  buf.clear();
  buf.append(prefix);
  buf.append(component);
  buf.push_back('.');
  buf.append(leaf);
  return {buf.data(), buf.size()};
}

}  // namespace

std::string operatorFamilyNames(uint32_t families) {
  std::string s;
  // Goes from the lowest bit up, so the names come in table order: 17 is bits 0 and 4 and gives
  // "pressure, softnet". No bits give an empty string.
  for (size_t i = 0; i < kFamilyNames.size(); ++i) {
    if ((families & (1u << i)) == 0) continue;
    if (!s.empty()) s += ", ";
    s += kFamilyNames[i];
  }
  return s;
}

// The sources built with a final `true` are the ones whose kAbsent answer the methods below accept
// as no failure: the two conntrack files, sockstat6 and mdstat. For the others a missing file
// counts as failed.
OperatorCollector::OperatorCollector(const Roots& roots, size_t page_size, AdjtimexFn adjtimex)
    : page_size_(page_size),
      adjtimex_(adjtimex),
      net_dev_(
          std::make_unique<FileSource>(roots.Proc("net/dev"), "link-state/proc-net-dev", 4096)),
      conntrack_count_(
          std::make_unique<FileSource>(roots.Proc("sys/net/netfilter/nf_conntrack_count"),
                                       "nf-conntrack-count", 1024, FileShape::kOneRecord, true)),
      conntrack_max_(std::make_unique<FileSource>(roots.Proc("sys/net/netfilter/nf_conntrack_max"),
                                                  "nf-conntrack-max", 1024, FileShape::kOneRecord,
                                                  true)),
      sockstat_(std::make_unique<FileSource>(roots.Proc("net/sockstat"), "proc-net-sockstat", 1024,
                                             FileShape::kOneRecord)),
      // Absent when the kernel runs without IPv6.
      sockstat6_(std::make_unique<FileSource>(roots.Proc("net/sockstat6"), "proc-net-sockstat6",
                                              1024, FileShape::kOneRecord, true)),
      softnet_(std::make_unique<FileSource>(roots.Proc("net/softnet_stat"), "proc-net-softnet_stat",
                                            4096)),
      mdstat_(std::make_unique<FileSource>(roots.Proc("mdstat"), "proc-mdstat", 4096,
                                           FileShape::kTable, true)),
      link_log_(explogger::New("sys-class-net/read:")),
      clock_log_(explogger::New("adjtimex:")),
      links_(roots) {
  for (size_t i = 0; i < kPressure.size(); ++i) {
    pressure_[i] = std::make_unique<FileSource>(roots.Proc(kPressure[i].rel), kPressure[i].log_name,
                                                256, FileShape::kOneRecord);
  }
}

OperatorCollector::~OperatorCollector() = default;

uint32_t OperatorCollector::Collect(explogger::TimePoint now, telemetry::Sample& out) {
  // Each method only adds bits to the mask, so a failure in one family neither stops the next nor
  // hides an earlier one.
  uint32_t failed = 0;
  collectPressure(now, out, failed);
  collectLinks(now, out, failed);
  collectConntrack(now, out, failed);
  collectSockstat(now, out, failed);
  collectSoftnet(now, out, failed);
  collectClock(now, out, failed);
  collectMdstat(now, out, failed);
  return failed;
}

// The three files stand alone: a failed one sets the family's bit and the loop goes on, so the bit
// can be set while the other two files' values are in the sample.
void OperatorCollector::collectPressure(explogger::TimePoint now, telemetry::Sample& out,
                                        uint32_t& failed) {
  for (size_t i = 0; i < kPressure.size(); ++i) {
    std::string_view text;
    if (pressure_[i]->Read(now, text) != FileSource::Got::kText) {
      failed |= kFamilyPressure;
      continue;
    }
    Result<Pressure> p = parsePressure(text);
    // Parsed is told of success as well as failure, and `p` may be dereferenced only after it has
    // answered true.
    if (!pressure_[i]->Parsed(now, p.error())) {
      failed |= kFamilyPressure;
      continue;
    }
    const PressureFile& f = kPressure[i];
    out.Put(f.some_us, p->some_total_us, kD);
    out.Put(f.some_avg10, p->some_avg10, kG);
    // A file without a "full" line gives no full metrics; zeros would look like a measured value.
    if (p->has_full) {
      out.Put(f.full_us, p->full_total_us, kD);
      out.Put(f.full_avg10, p->full_avg10, kG);
    }
  }
}

void OperatorCollector::collectLinks(explogger::TimePoint now, telemetry::Sample& out,
                                     uint32_t& failed) {
  std::string_view text;
  if (net_dev_->Read(now, text) != FileSource::Got::kText) {
    failed |= kFamilyLink;
    return;
  }
  // The names are views into `text`, so interfaces_ is good for this call only and is filled anew
  // on each tick.
  Error err = listProcNetDevInterfaces(text, interfaces_);
  // A file cut inside its heading lists nothing without an error; it is made one here, or the link
  // values would vanish silently.
  if (err.ok() && interfaces_.empty()) err = Error("no interfaces");
  if (!net_dev_->Parsed(now, err)) {
    failed |= kFamilyLink;
    return;
  }
  // There is no return here on purpose: the reader still delivers the links it could read, and
  // those are sent although the family is marked as failed.
  if (!link_log_->VerifyNoError(now, links_.Read(interfaces_, link_values_))) {
    failed |= kFamilyLink;
  }
  fmt::memory_buffer name;
  for (const LinkReader::Value& v : link_values_) {
    out.Put(metricName(name, "os.net.", v.component, "up"), v.state.up ? 1 : 0, kG);
    out.Put(metricName(name, "os.net.", v.component, "mtu"), static_cast<double>(v.state.mtu), kG);
    // Links that state no speed, such as lo, get no speed metric instead of a made-up 0.
    if (v.state.has_speed) {
      out.Put(metricName(name, "os.net.", v.component, "speed_mbps"),
              static_cast<double>(v.state.speed_mbps), kG);
    }
    out.Put(metricName(name, "os.net.", v.component, "carrier_changes"),
            static_cast<double>(v.state.carrier_changes), kD);
  }
}

void OperatorCollector::collectConntrack(explogger::TimePoint now, telemetry::Sample& out,
                                         uint32_t& failed) {
  // The entry count and the limit are read separately, so one of them can be sent when the other
  // is garbled.
  const std::array<std::pair<FileSource*, std::string_view>, 2> files = {
      {{conntrack_count_.get(), "os.netfilter.conntrack.entries"},
       {conntrack_max_.get(), "os.netfilter.conntrack.max"}}};
  for (const auto& [source, metric] : files) {
    std::string_view text;
    const FileSource::Got got = source->Read(now, text);
    if (got == FileSource::Got::kAbsent) continue;
    if (got != FileSource::Got::kText) {
      failed |= kFamilyConntrack;
      continue;
    }
    uint64_t v = 0;
    // The kernel ends the number with a newline, which has to go before the strict parse.
    const bool ok = ParseU64(TrimSpace(text), v);
    if (!source->Parsed(now, ok ? Error() : Error("not a count"))) {
      failed |= kFamilyConntrack;
      continue;
    }
    out.Put(metric, static_cast<double>(v), kG);
  }
}

void OperatorCollector::collectSockstat(explogger::TimePoint now, telemetry::Sample& out,
                                        uint32_t& failed) {
  // Socket memory is counted in pages: 263 pages of 4096 bytes are sent as 1077248.
  const double page = static_cast<double>(page_size_);
  std::string_view text;
  if (sockstat_->Read(now, text) != FileSource::Got::kText) {
    failed |= kFamilySockstat;
  } else if (Result<Sockstat> s = parseSockstat(text); !sockstat_->Parsed(now, s.error())) {
    failed |= kFamilySockstat;
  } else {
    out.Put("os.net.sockstat.sockets_used", static_cast<double>(s->sockets_used), kG);
    out.Put("os.net.sockstat.tcp.inuse", static_cast<double>(s->tcp_inuse), kG);
    out.Put("os.net.sockstat.tcp.orphan", static_cast<double>(s->tcp_orphan), kG);
    out.Put("os.net.sockstat.tcp.tw", static_cast<double>(s->tcp_tw), kG);
    out.Put("os.net.sockstat.tcp.alloc", static_cast<double>(s->tcp_alloc), kG);
    out.Put("os.net.sockstat.tcp.mem_bytes", static_cast<double>(s->tcp_mem_pages) * page, kG);
    out.Put("os.net.sockstat.udp.inuse", static_cast<double>(s->udp_inuse), kG);
    out.Put("os.net.sockstat.udp.mem_bytes", static_cast<double>(s->udp_mem_pages) * page, kG);
  }
  // The IPv6 file is read whatever became of the first one. If it is absent, the return leaves a
  // bit set by the first file in place.
  const FileSource::Got got = sockstat6_->Read(now, text);
  if (got == FileSource::Got::kAbsent) return;
  if (got != FileSource::Got::kText) {
    failed |= kFamilySockstat;
  } else if (Result<Sockstat6> s = parseSockstat6(text); !sockstat6_->Parsed(now, s.error())) {
    failed |= kFamilySockstat;
  } else {
    out.Put("os.net.sockstat6.tcp.inuse", static_cast<double>(s->tcp_inuse), kG);
    out.Put("os.net.sockstat6.udp.inuse", static_cast<double>(s->udp_inuse), kG);
  }
}

void OperatorCollector::collectSoftnet(explogger::TimePoint now, telemetry::Sample& out,
                                       uint32_t& failed) {
  std::string_view text;
  if (softnet_->Read(now, text) != FileSource::Got::kText) {
    failed |= kFamilySoftnet;
    return;
  }
  Result<Softnet> s = parseSoftnetStat(text);
  if (!softnet_->Parsed(now, s.error())) {
    failed |= kFamilySoftnet;
    return;
  }
  out.Put("os.net.softnet.processed", static_cast<double>(s->processed), kD);
  out.Put("os.net.softnet.dropped", static_cast<double>(s->dropped), kD);
  out.Put("os.net.softnet.time_squeezed", static_cast<double>(s->time_squeezed), kD);
}

void OperatorCollector::collectClock(explogger::TimePoint now, telemetry::Sample& out,
                                     uint32_t& failed) {
  // The clock is read by a call and not from a file, so its errors go through a logger of its own.
  // An unsynchronised clock is a value, sync_status 0, and not a failure.
  Result<ClockState> c = readClock(adjtimex_);
  if (!clock_log_->VerifyNoError(now, c.error())) {
    failed |= kFamilyClock;
    return;
  }
  out.Put("os.time.sync_status", c->synced ? 1 : 0, kG);
  out.Put("os.time.offset_us", c->offset_us, kG);
  out.Put("os.time.maxerror_us", c->maxerror_us, kG);
  out.Put("os.time.esterror_us", c->esterror_us, kG);
}

void OperatorCollector::collectMdstat(explogger::TimePoint now, telemetry::Sample& out,
                                      uint32_t& failed) {
  std::string_view text;
  const FileSource::Got got = mdstat_->Read(now, text);
  if (got == FileSource::Got::kAbsent) return;
  // The parse runs only if text was read; its error goes straight to Parsed, and arrays_ is used
  // only after that succeeded.
  if (got != FileSource::Got::kText || !mdstat_->Parsed(now, parseMdstat(text, arrays_))) {
    failed |= kFamilyMdstat;
    return;
  }
  fmt::memory_buffer name;
  for (const MdArray& a : arrays_) {
    const std::string component = telemetry::ScrubMetricNameComponent(a.name);
    // `c` may point into `component`, which therefore has to live as long as the loop body. A name
    // with nothing left after cleaning becomes "_", so the metric name keeps its level.
    const std::string_view c = component.empty() ? std::string_view("_") : component;
    out.Put(metricName(name, "os.md.", c, "disks_active"), a.disks_active, kG);
    out.Put(metricName(name, "os.md.", c, "disks_total"), a.disks_total, kG);
    // An array of 4 disks with 3 in service gives 1; an inactive one with 2 members and none in
    // service gives 2.
    out.Put(metricName(name, "os.md.", c, "degraded"), a.disks_total - a.disks_active, kG);
    if (a.syncing) out.Put(metricName(name, "os.md.", c, "sync_percent"), a.sync_percent, kG);
  }
}

namespace {

// Ties the collector to the sample pool, the output queue and the checkin state.
class OperatorTask final : public collect::Collector {
 public:
  OperatorTask(uint64_t host, const Roots& roots, size_t page_size, AdjtimexFn adjtimex)
      : host_(host), collector_(roots, page_size, adjtimex), pool_(telemetry::SamplePool::New()) {}

  // Returns false only if the queue does not take the sample; a tick without values reports an
  // error and returns true, so that later ticks get their chance.
  bool Pass(polytick::Time tick, SampleQueue& out, checkin::State& state) override {
    telemetry::Sample s = pool_->Take(host_, TickSecond(tick));
    const uint32_t failed = collector_.Collect(tick, s);
    if (s.Points.empty()) {
      // The unsent sample goes back to the pool for reuse.
      pool_->Give(std::move(s));
      state.Error("");
      return true;
    }
    // The sample is moved away here and must not be touched afterwards. The state is set after
    // this, so Ok and Warn speak of a sample that was queued.
    if (!out.Put(std::move(s))) return false;
    if (failed == 0) {
      state.Ok();
    } else {
      state.Warn("no values from " + operatorFamilyNames(failed));
    }
    return true;
  }

 private:
  const uint64_t host_;
  OperatorCollector collector_;
  const std::shared_ptr<telemetry::SamplePool> pool_;
};

}  // namespace

std::unique_ptr<collect::Collector> NewOperatorStatus(uint64_t host, const Roots& roots,
                                                      AdjtimexFn adjtimex) {
  // sysconf answers -1 on failure, which must not be cast to a size; 4096 stands in for it.
  const long page = ::sysconf(_SC_PAGESIZE);
  return std::make_unique<OperatorTask>(host, roots, page > 0 ? static_cast<size_t>(page) : 4096,
                                        adjtimex);
}

void GetOperatorStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                       const Roots& roots, AdjtimexFn adjtimex) {
  RunMade(NewOperatorStatus(host, roots, adjtimex), out, ticks, state);
}

}  // namespace qn::sys::stats
