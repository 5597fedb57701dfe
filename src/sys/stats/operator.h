// The operator collector: the kernel's signs of trouble that the other collectors leave out,
// read once a second into one sample. Pressure stall times ("os.pressure."), the link state of
// the network collector's interfaces ("os.net.<interface>."), connection tracking
// ("os.netfilter.conntrack."), socket counts and memory ("os.net.sockstat.", "os.net.sockstat6."),
// receive-path drops ("os.net.softnet."), clock synchronisation ("os.time.") and software RAID
// arrays ("os.md.<array>."). Each family is read on its own: one that fails is left out of the
// tick and logged, and the others are sent.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/checkin.h"
#include "sys/stats/clock.h"
#include "sys/stats/collector.h"
#include "sys/stats/link.h"
#include "sys/stats/mdstat.h"

namespace qn::sys::stats {

// The families, as bits of OperatorCollector::Collect's answer.
enum OperatorFamily : uint32_t {
  kFamilyPressure = 1u << 0,
  kFamilyLink = 1u << 1,
  kFamilyConntrack = 1u << 2,
  kFamilySockstat = 1u << 3,
  kFamilySoftnet = 1u << 4,
  kFamilyClock = 1u << 5,
  kFamilyMdstat = 1u << 6,
};

// The family names of a set of bits, joined by ", " ("pressure, softnet").
std::string operatorFamilyNames(uint32_t families);

// Reads every family once per call, with its own files, buffers and rate-limited loggers (one
// per file and step, "<source>/open:" and "<source>/parse:"). Not thread-safe: one collector
// task owns it.
class OperatorCollector {
 public:
  // `page_size` turns the socket memory pages into bytes; `adjtimex` reads the clock.
  explicit OperatorCollector(const Roots& roots, size_t page_size,
                             AdjtimexFn adjtimex = ::adjtimex);
  ~OperatorCollector();

  // Puts this tick's values of every family that read soundly into `out` and returns the set
  // of families that failed (each failure logged). Connection tracking without its module and
  // a host without software RAID give no values and are no failure; neither is an interface
  // that vanishes while it is read.
  uint32_t Collect(explogger::TimePoint now, telemetry::Sample& out);

 private:
  void collectPressure(explogger::TimePoint now, telemetry::Sample& out, uint32_t& failed);
  void collectLinks(explogger::TimePoint now, telemetry::Sample& out, uint32_t& failed);
  void collectConntrack(explogger::TimePoint now, telemetry::Sample& out, uint32_t& failed);
  void collectSockstat(explogger::TimePoint now, telemetry::Sample& out, uint32_t& failed);
  void collectSoftnet(explogger::TimePoint now, telemetry::Sample& out, uint32_t& failed);
  void collectClock(explogger::TimePoint now, telemetry::Sample& out, uint32_t& failed);
  void collectMdstat(explogger::TimePoint now, telemetry::Sample& out, uint32_t& failed);

  const size_t page_size_;
  const AdjtimexFn adjtimex_;
  std::array<std::unique_ptr<FileSource>, 3> pressure_;  // cpu, memory, io
  std::unique_ptr<FileSource> net_dev_;
  std::unique_ptr<FileSource> conntrack_count_;
  std::unique_ptr<FileSource> conntrack_max_;
  std::unique_ptr<FileSource> sockstat_;
  std::unique_ptr<FileSource> sockstat6_;
  std::unique_ptr<FileSource> softnet_;
  std::unique_ptr<FileSource> mdstat_;
  std::unique_ptr<explogger::ExpLogger> link_log_;
  std::unique_ptr<explogger::ExpLogger> clock_log_;
  LinkReader links_;
  std::vector<std::string_view> interfaces_;
  std::vector<LinkReader::Value> link_values_;
  std::vector<MdArray> arrays_;
};

// The collector: one sample per tick. Reports Ok when every family read soundly, Warn naming
// the families that failed when others were sent, and Error (empty message) when nothing was
// sent. GetOperatorStatus runs one on the calling thread.
std::unique_ptr<collect::Collector> NewOperatorStatus(uint64_t host, const Roots& roots,
                                                      AdjtimexFn adjtimex = ::adjtimex);
// `adjtimex` reads the clock (tests give a fixed clock state).
void GetOperatorStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                       const Roots& roots, AdjtimexFn adjtimex = ::adjtimex);

}  // namespace qn::sys::stats
