/*
 * Turns the kernel's text in /proc/net/dev, /proc/net/snmp and /proc/net/netstat into named metric
 * points and queues them as samples. Two parsers do the work: one reads a table with a row for
 * each interface, the other reads pairs of lines where names stand above their values. Each has a
 * form that fills a caller's sample and a wrapper that returns just the points. On every tick the
 * collector reads the three files in turn, takes a sample from that file's pool, has it parsed,
 * then queues it or gives it back to the pool. The flag that limits the netstat dump is shared by
 * the whole process.
 */
#include "sys/stats/net.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>

#include "log/log.h"
#include "sys/fields.h"

namespace qn::sys::stats {
namespace {

constexpr uint8_t kD = telemetry::kTypeCounter;

// Order matters here: the field at position i after the interface's colon is reported under entry
// i, so the entries have to follow the column order of /proc/net/dev.
constexpr std::array<std::string_view, 16> kDevColumns = {
    "rx_bytes",      "rx_packets",   "rx_errs",    "rx_drop",      "rx_fifo", "rx_frame",
    "rx_compressed", "rx_multicast", "tx_bytes",   "tx_packets",   "tx_errs", "tx_drop",
    "tx_fifo",       "tx_colls",     "tx_carrier", "tx_compressed"};

// Entries in this and the following name tables must be lower case, because the parser lowers a
// name before looking it up. The declared size must equal the number of entries: a spare slot
// would be an empty view, which matches the empty piece between two blanks.
constexpr std::array<std::string_view, 17> kIp = {
    "inreceives", "inhdrerrors", "inaddrerrors", "forwdatagrams", "inunknownprotos", "indiscards",
    "indelivers", "outrequests", "outdiscards",  "outnoroutes",   "reasmtimeout",    "reasmreqds",
    "reasmoks",   "reasmfails",  "fragoks",      "fragfails",     "fragcreates"};
constexpr std::array<std::string_view, 11> kTcp = {
    "activeopens", "passiveopens", "attemptfails", "estabresets", "currestab",   "insegs",
    "outsegs",     "retranssegs",  "inerrs",       "outrsts",     "incsumerrors"};
constexpr std::array<std::string_view, 6> kUdp = {"indatagrams",  "noports",      "inerrors",
                                                  "outdatagrams", "rcvbuferrors", "sndbuferrors"};
constexpr std::array<std::string_view, 2> kIpExt = {"intruncatedpkts", "innoroutes"};
constexpr std::array<std::string_view, 45> kTcpExt = {"delayedacks",
                                                      "listendrops",
                                                      "listenoverflows",
                                                      "ofopruned",
                                                      "syncookiesfailed",
                                                      "syncookiesrecv",
                                                      "syncookiessent",
                                                      "tcpabortfailed",
                                                      "tcpabortonclose",
                                                      "tcpabortondata",
                                                      "tcpabortonlinger",
                                                      "tcpabortonmemory",
                                                      "tcpabortonsyn",
                                                      "tcpabortontimeout",
                                                      "tcpbacklogdrop",
                                                      "tcpdsackignorednoundo",
                                                      "tcpdsackignoredold",
                                                      "tcpdsackundo",
                                                      "tcpfackreorder",
                                                      "tcpfastretrans",
                                                      "tcpfullundo",
                                                      "tcplossfailures",
                                                      "tcplostretransmit",
                                                      "tcpmemorypressures",
                                                      "tcpminttldrop",
                                                      "tcppartialundo",
                                                      "tcprcvcollapsed",
                                                      "tcprenofailures",
                                                      "tcprenorecovery",
                                                      "tcprenorecoveryfail",
                                                      "tcprenoreorder",
                                                      "tcpretransfail",
                                                      "tcpsackdiscard",
                                                      "tcpsackfailures",
                                                      "tcpsackrecovery",
                                                      "tcpsackrecoveryfail",
                                                      "tcpsackreorder",
                                                      "tcpschedulerfailed",
                                                      "tcpslowstartretrans",
                                                      "tcptimeouts",
                                                      "tcptsreorder",
                                                      "tw",
                                                      "twkilled",
                                                      "twrecycled",
                                                      "tcpsynretrans"};

// Keys carry the colon and the blank because the parser compares them with the heading up to and
// including its first blank, and cuts exactly two characters to get the protocol. The blank also
// keeps "Ip: " from matching an "IpExt: " line.
const std::array<CounterSet, 3> kSnmpSets = {{{"Ip: ", kIp}, {"Tcp: ", kTcp}, {"Udp: ", kUdp}}};
const std::array<CounterSet, 2> kNetstatSets = {{{"IpExt: ", kIpExt}, {"TcpExt: ", kTcpExt}}};

// Shared by all collectors in the process, so the netstat content is dumped at most once however
// many of them run.
std::atomic<bool> netstatDumped{false};

// One instance serves every parse; constinit makes the compiler insist on constant initialization,
// so it is ready before any dynamic initializer runs.
constinit telemetry::ComponentScrubber interfaceNames("parseProcNetDev");

// The next piece of `s` up to a single blank (pieces may be empty, as with two blanks).
bool nextPiece(std::string_view& s, std::string_view& piece, bool& more) {
  // The flag, not an empty `s`, marks the end: "1 " yields "1" and then one empty piece, and only
  // the call after that returns false.
  if (!more) return false;
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) {
    piece = s;
    s = {};
    more = false;
  } else {
    piece = s.substr(0, sp);
    s.remove_prefix(sp + 1);
  }
  return true;
}

size_t countPieces(std::string_view s) {
  // Starts at one because n blanks separate n + 1 pieces, the same split nextPiece makes: "a  b"
  // counts as 3. Empty text therefore counts as 1, not 0.
  size_t n = 1;
  for (char c : s) n += c == ' ';
  return n;
}

bool wanted(const CounterSet& set, std::string_view lower) {
  for (std::string_view n : set.names) {
    if (n == lower) return true;
  }
  return false;
}

// Changes only A to Z and ignores the locale: 'T' (84) becomes 't' (116), while digits and other
// bytes pass through.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::span<const CounterSet> snmpCounterSets() { return kSnmpSets; }
std::span<const CounterSet> netstatCounterSets() { return kNetstatSets; }

// Parses into a local sample, so points gathered before an error are dropped with it and the
// caller sees either a full map or the error.
Result<telemetry::PointMap> parseProcNetDev(std::string_view text, bool per_interface) {
  telemetry::Sample s;
  if (Error e = parseProcNetDev(text, per_interface, s); !e.ok()) return e;
  return std::move(s.Points);
}

Error parseProcNetDev(std::string_view text, bool per_interface, telemetry::Sample& m) {
  std::array<double, kDevColumns.size()> totals{};
  bool any = false;
  std::array<std::string_view, kDevColumns.size()> f;
  fmt::memory_buffer prefix;  // on the stack for any sane interface name
  fmt::memory_buffer metric;
  auto view = [](const fmt::memory_buffer& b) { return std::string_view(b.data(), b.size()); };
  Lines lines(text);
  std::string_view line;
  // The first two lines are column headings without a colon; left in, they would trigger the error
  // below.
  for (int skip = 0; skip < 2 && lines.Next(line); ++skip) {
  }
  while (lines.Next(line)) {
    line = TrimSpace(line);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Error("Unexpected number of elements in line from /proc/net/dev: 1");
    }
    // Cutting at the colon rather than at a blank also handles a counter that directly follows it,
    // as in "eth0:123".
    const std::string_view name = line.substr(0, colon);
    // Skipping here, before `any` is set, means that text with only unreported interfaces ends in
    // the "No samples" error.
    if (!reportedInterface(name)) continue;
    // The limit keeps n within both `f` and the column table. A short row adds only the columns it
    // has.
    const size_t n = std::min(SplitFields(line.substr(colon + 1), f), f.size());
    if (n > 0) any = true;
    if (per_interface) {
      prefix.clear();
      prefix.append(std::string_view("os.net."));
      prefix.append(interfaceNames(name));
      prefix.push_back('.');
    }
    for (size_t i = 0; i < n; ++i) {
      const double v = NumberOrZero(f[i]);
      totals[i] += v;
      if (per_interface) {
        metric.clear();
        metric.append(view(prefix));
        metric.append(kDevColumns[i]);
        PutPoint(m, view(metric), v, kD);
      }
    }
  }
  // Without this check, text with no usable row would be reported as sixteen totals of zero.
  if (!any) return Error("No samples to return after parsing /proc/net/dev");
  // All sixteen totals are written, even a column that no row reached, which stays at 0.
  for (size_t i = 0; i < kDevColumns.size(); ++i) {
    metric.clear();
    metric.append(std::string_view("os.net."));
    metric.append(kDevColumns[i]);
    PutPoint(m, view(metric), totals[i], kD);
  }
  return Error();
}

// Applies the same row rules as parseProcNetDev but collects only the names. `out` is cleared
// first and receives views, not copies, so the text behind them must outlive it. On an error it
// still holds the names found before the bad line.
Error listProcNetDevInterfaces(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  Lines lines(text);
  std::string_view line;
  for (int skip = 0; skip < 2 && lines.Next(line); ++skip) {
  }
  while (lines.Next(line)) {
    line = TrimSpace(line);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Error("Unexpected number of elements in line from /proc/net/dev: 1");
    }
    const std::string_view name = line.substr(0, colon);
    if (reportedInterface(name)) out.push_back(name);
  }
  return Error();
}

Result<telemetry::PointMap> parseProcNetCounters(std::string_view text,
                                                 std::span<const CounterSet> sets) {
  telemetry::Sample s;
  if (Error e = parseProcNetCounters(text, sets, s); !e.ok()) return e;
  return std::move(s.Points);
}

// Reads a heading line and the values line below it as a pair, matching them by position. "Tcp:
// ActiveOpens CurrEstab" above "Tcp: 7 3" gives os.netstat.tcp.activeopens 7 and
// os.netstat.tcp.currestab 3. A malformed pair ends the reading but keeps the points found so far;
// a bad number in a wanted counter fails the whole call.
Error parseProcNetCounters(std::string_view text, std::span<const CounterSet> sets,
                           telemetry::Sample& m) {
  fmt::memory_buffer metric;
  Lines lines(text);
  std::string_view heading;
  while (lines.Next(heading)) {
    const size_t blank = heading.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view key = heading.substr(0, blank + 1);
    const CounterSet* set = nullptr;
    for (const CounterSet& s : sets) {
      if (s.key == key) set = &s;
    }
    // A protocol outside the sets is passed over one line at a time: its values line starts with
    // the same key, so it lands here too.
    if (set == nullptr) continue;
    std::string_view names = TrimSpace(heading.substr(key.size()));
    std::string_view values_line;
    if (names.empty()) break;
    // The values must come on the very next line under the same key; otherwise names and numbers
    // could be paired across protocols.
    if (!lines.Next(values_line) || !values_line.starts_with(key)) break;
    std::string_view values = TrimSpace(values_line.substr(key.size()));
    // Unequal counts would leave names without a value or shift them onto the wrong one. Empty
    // values need their own test, since countPieces gives 1 for them and would agree with a single
    // name.
    if (values.empty() || countPieces(names) != countPieces(values)) {
      break;
    }
    // "Tcp: " gives the protocol "tcp".
    std::string_view proto = key.substr(0, key.size() - 2);
    std::string_view name, value;
    bool more_names = true, more_values = true;
    // Both sides advance together before any filtering, so skipping an unwanted name below also
    // uses up its value and keeps the pairs aligned.
    while (nextPiece(names, name, more_names) && nextPiece(values, value, more_values)) {
      metric.clear();
      metric.append(std::string_view("os.netstat."));
      for (char c : proto) metric.push_back(lowerAscii(c));
      metric.push_back('.');
      const size_t name_at = metric.size();
      for (char c : name) metric.push_back(lowerAscii(c));
      // Taken only after the last push_back, because growth may move the buffer and leave an
      // earlier view dangling. name_at is an offset for the same reason.
      const std::string_view full(metric.data(), metric.size());
      if (!wanted(*set, full.substr(name_at))) continue;
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // The whole piece must be a decimal integer that fits int64_t, so an empty piece, "12x" or
      // an overflow is an error. Values of unwanted names never get this far.
      if (ec != std::errc() || p != value.data() + value.size()) return Error("EOF");
      PutPoint(m, full, static_cast<double>(v), kD);
    }
  }
  // Reached after a normal end as well as after a break, so a cut-off text fails only if it left
  // no points.
  if (m.Points.empty()) return Error("EOF");
  return Error();
}

namespace {

class NetCollector final : public collect::Collector {
 public:
  NetCollector(uint64_t host, bool per_interface, const Roots& roots)
      : host_(host),
        per_interface_(per_interface),
        dev_(roots.Proc("net/dev"), "proc-net-dev", 4096),
        snmp_(roots.Proc("net/snmp"), "proc-net-snmp", 4096, FileShape::kOneRecord),
        netstat_(roots.Proc("net/netstat"), "proc-net-netstat", 4096, FileShape::kOneRecord) {}

  // Handles the files in a fixed order and returns false as soon as the queue refuses a sample,
  // leaving the remaining files unread for that tick. A read or parse failure does not stop the
  // pass; the next file is still tried.
  bool Pass(polytick::Time tick, SampleQueue& out, checkin::State& state) override {
    // Computed once so that the samples from all three files carry the same timestamp.
    const ts::Ts second = TickSecond(tick);
    std::string_view text;
    // Only /proc/net/dev reports on the state, and an open failure of it is only logged.
    FileSource::Got got = dev_.Read(tick, text);
    if (got == FileSource::Got::kText) {
      telemetry::Sample s = dev_pool_->Take(host_, second);
      if (dev_.Parsed(tick, parseProcNetDev(text, per_interface_, s))) {
        if (!out.Put(std::move(s))) return false;
        state.Ok();
      } else {
        // A sample that failed to parse may hold part of the points, so it goes back to the pool
        // instead of the queue.
        dev_pool_->Give(std::move(s));
        state.Error("");
      }
    } else if (got == FileSource::Got::kReadFailed) {
      state.Error("");
    }
    if (snmp_.Read(tick, text) == FileSource::Got::kText) {
      telemetry::Sample s = snmp_pool_->Take(host_, second);
      if (snmp_.Parsed(tick, parseProcNetCounters(text, kSnmpSets, s))) {
        if (!out.Put(std::move(s))) return false;
      } else {
        snmp_pool_->Give(std::move(s));
      }
    }
    got = netstat_.Read(tick, text);
    if (got == FileSource::Got::kText) {
      telemetry::Sample s = netstat_pool_->Take(host_, second);
      if (netstat_.Parsed(tick, parseProcNetCounters(text, kNetstatSets, s))) {
        return out.Put(std::move(s));
      }
      netstat_pool_->Give(std::move(s));
    }
    // A parsed netstat sample has already returned above. The exchange stands last so that the
    // process-wide flag is used up only when the other conditions hold.
    if (got != FileSource::Got::kOpenFailed && netstat_.parse_log().IsFirstError() &&
        !netstatDumped.exchange(true)) {
      // The file is read afresh, so the dump may differ from the text that failed. The read's
      // result is ignored, and an empty buffer logs nothing.
      ReadBuffer content;
      (void)ReadKernelFile(netstat_.path(), content);
      if (content.size() > 0) {
        log::Print(std::string("/proc/net/netstat content:\n") + std::string(content.view()));
      }
    }
    return true;
  }

 private:
  const uint64_t host_;
  const bool per_interface_;
  FileSource dev_;
  FileSource snmp_;
  FileSource netstat_;
  // One pool per file: each sample reuses the entries of the same file's sample before.
  const std::shared_ptr<telemetry::SamplePool> dev_pool_ = telemetry::SamplePool::New();
  const std::shared_ptr<telemetry::SamplePool> snmp_pool_ = telemetry::SamplePool::New();
  const std::shared_ptr<telemetry::SamplePool> netstat_pool_ = telemetry::SamplePool::New();
};

}  // namespace

std::unique_ptr<collect::Collector> NewNetStatus(uint64_t host, bool per_interface,
                                                 const Roots& roots) {
  return std::make_unique<NetCollector>(host, per_interface, roots);
}

void GetNetStatus(SampleQueue& out, uint64_t host, bool per_interface, TickQueue& ticks,
                  checkin::State& state, const Roots& roots) {
  RunMade(NewNetStatus(host, per_interface, roots), out, ticks, state);
}

}  // namespace qn::sys::stats
