/*
 * Turns the process's API statistics and its tickers' drop counts into metric samples, and answers
 * two start-up questions: which kernel is running and whether the process is privileged. The API
 * collector is driven by a tick queue through collect::RunCollector, while the missed-tick loop
 * makes its own timer and asks MissedTicks::Step for a sample each second. Both remember earlier
 * totals between passes, so one instance has to serve the whole run.
 */
#include "sys/self/self.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/file.h"
#include "core/task/select.h"
#include "sys/paths.h"

namespace qn::sys::self {
namespace {

// Cuts to the whole second, so a timer that fires 2 ms past 1700000001 is still stamped
// 1700000001.
ts::Ts SecondOf(task::WallTime t) {
  return ts::Ts(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
}

// The specimen is built before `name` is moved into the map as the key; the other way round it
// would be given a moved-from string. A later value under the same name replaces the earlier one.
void Put(telemetry::PointMap& m, std::string name, double v, uint8_t type) {
  telemetry::Specimen s{name, v, type};
  m.insert_or_assign(std::move(name), std::move(s));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How long after the whole second the missed ticks are counted: past the shared ticker's own
// tick, while the collectors it woke are still at work.
constexpr std::chrono::milliseconds kMissedTicksPhase(2);

}  // namespace

namespace {

class ApiTraffic final : public collect::Collector {
 public:
  // An empty `get_stats` is replaced here, so Pass can call the stored function without testing
  // it.
  ApiTraffic(uint64_t host, std::string_view agent_name, std::function<api::Stats()> get_stats)
      : host_(host),
        prefix_(fmt::format("agents.{}.api.", telemetry::ScrubMetricNameComponent(agent_name))),
        get_stats_(get_stats ? std::move(get_stats) : [] { return api::GetStats(); }) {}

  bool Pass(polytick::Time tick, SampleQueue& out, checkin::State& state) override {
    const api::Stats st = get_stats_();
    telemetry::Sample s;
    s.Host = host_;
    s.Timestamp = SecondOf(tick);
    Put(s.Points, prefix_ + "total.req_count", static_cast<double>(st.requests),
        telemetry::kTypeCounter);
    Put(s.Points, prefix_ + "total.bytes_sent", static_cast<double>(st.bytes),
        telemetry::kTypeCounter);
    // The remembered total moves only when an increase is sent. It starts at 0, so totals of 5000,
    // 5000 and 5500 send 5000, nothing and 500. The comparison also keeps the unsigned subtraction
    // from wrapping when a total is lower than before.
    if (st.bytes > prev_bytes_) {
      Put(s.Points, "agents.all.api.total.bytes_sent", static_cast<double>(st.bytes - prev_bytes_),
          telemetry::kTypeCount);
      prev_bytes_ = st.bytes;
    }
    if (st.requests > prev_requests_) {
      Put(s.Points, "agents.all.api.total.req_count",
          static_cast<double>(st.requests - prev_requests_), telemetry::kTypeCount);
      prev_requests_ = st.requests;
    }
    for (const auto& [key, bytes] : st.bytes_sent) {
      Put(s.Points, prefix_ + telemetry::ScrubMetricNameComponent(key) + ".bytes_sent",
          static_cast<double>(bytes), telemetry::kTypeCounter);
    }
    // A refused sample ends the pass with false and leaves `state` untouched; Ok is reported only
    // once the sample is queued.
    if (!out.Put(std::move(s))) return false;
    state.Ok();
    return true;
  }

 private:
  const uint64_t host_;
  const std::string prefix_;
  const std::function<api::Stats()> get_stats_;
  uint64_t prev_requests_ = 0, prev_bytes_ = 0;
};

}  // namespace

std::unique_ptr<collect::Collector> NewApiTraffic(uint64_t host, std::string_view agent_name,
                                                  std::function<api::Stats()> get_stats) {
  return std::make_unique<ApiTraffic>(host, agent_name, std::move(get_stats));
}

void GetApiTraffic(SampleQueue& out, uint64_t host, std::string_view agent_name,
                   polytick::TickQueue& ticks, checkin::State& state,
                   std::function<api::Stats()> get_stats) {
  ApiTraffic c(host, agent_name, std::move(get_stats));
  collect::RunCollector(c, out, ticks, state);
}

// `last_`, `stopped_` and `running_` take their size from `tickers_`, which must therefore stay
// declared before them in the class.
MissedTicks::MissedTicks(uint64_t host, std::string_view agent_name,
                         std::vector<std::shared_ptr<polytick::Ticker>> tickers)
    : host_(host),
      prefix_(fmt::format("agents.{}.", telemetry::ScrubMetricNameComponent(agent_name))),
      tickers_(std::move(tickers)),
      last_(tickers_.size(), 0),
      stopped_(tickers_.size(), false),
      running_(tickers_.size()) {}

std::optional<telemetry::Sample> MissedTicks::Step(ts::Ts now) {
  telemetry::Sample s;
  s.Host = host_;
  s.Timestamp = now;
  int64_t sum = 0;
  for (size_t i = 0; i < tickers_.size(); ++i) {
    polytick::Ticker& t = *tickers_[i];
    const int64_t d = t.Dropped();
    // Added before the stop check, so that a stopped ticker's drops stay in the total.
    sum += d;
    if (stopped_[i]) continue;
    if (t.Stopped()) {
      stopped_[i] = true;
      // The last running ticker has just stopped, and the sample built so far is discarded. Step
      // must not be called again after this: with every ticker marked stopped, it would pass over
      // them all and return a sample.
      if (running_ <= 1) return std::nullopt;
      --running_;
    }
    // Details are fetched only when this ticker's total differs from the one seen at the previous
    // step.
    if (d != last_[i]) {
      last_[i] = d;
      for (const auto& [name, count] : t.DroppedDetails()) {
        if (count == 0 || name == "ticker") continue;
        const std::string clean = telemetry::ScrubMetricNameComponent(name);
        // A name such as "..." scrubs to nothing and would leave an empty component in the metric
        // name.
        if (clean.empty()) continue;
        Put(s.Points, prefix_ + clean + ".dropped_ticks", static_cast<double>(count),
            telemetry::kTypeGauge);
      }
    }
  }
  Put(s.Points, prefix_ + "dropped_ticks", static_cast<double>(sum), telemetry::kTypeCount);
  return s;
}

void GetMissedMultiticks(SampleQueue& out, uint64_t host, std::string_view agent_name,
                         std::vector<std::shared_ptr<polytick::Ticker>> tickers,
                         task::Clock& clock) {
  MissedTicks missed(host, agent_name, std::move(tickers));
  for (;;) {
    // Aimed anew at each second from the wall clock, so that it follows the ticker's seconds
    // however the clocks drift or the wall clock is set.
    const auto intoSecond = clock.Now().time_since_epoch() % std::chrono::seconds(1);
    // A new timer is made for each round and waited on once. Started 500 ms into a second, it
    // first fires after 1000 - 500 + 2 = 502 ms; the next round, begun at 2 ms, waits 1000 ms.
    task::PeriodicTimer timer(clock, std::chrono::seconds(1),
                              std::chrono::seconds(1) - intoSecond + kMissedTicksPhase);
    (void)task::Select(timer);
    std::optional<telemetry::Sample> s = missed.Step(SecondOf(timer.fired_at()));
    if (!s) return;
    if (!out.Put(std::move(*s))) return;
  }
}

std::pair<std::string, Error> GetOsRelease(const Roots& roots) {
  std::string text;
  Error err = ReadFileInto(roots.Proc("sys/kernel/osrelease"), text);
  if (!err.ok()) return {std::string(), err};
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return {std::move(text), Error()};
}

// The first "CapEff:" line decides the answer, even if a later one differs.
bool hasCapNetRaw(std::string_view status) {
  while (!status.empty()) {
    size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status.remove_prefix(nl == std::string_view::npos ? status.size() : nl + 1);
    if (!line.starts_with("CapEff:")) continue;
    std::string_view hex = line.substr(7);
    while (!hex.empty() && (hex.front() == ' ' || hex.front() == '\t')) hex.remove_prefix(1);
    while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t' || hex.back() == '\r')) {
      hex.remove_suffix(1);
    }
    // Bytes most significant first; the capability is bit 0x20 of the second-to-last byte.
    if (hex.size() % 2 != 0 || hex.size() < 4) return false;
    // Every digit is checked before any is decoded, so one bad character anywhere makes the whole
    // value malformed.
    for (char c : hex) {
      if (HexDigit(c) < 0) return false;
    }
    // Bit 13 is bit 5 of the second-lowest byte, which the fourth and third digits from the end
    // spell. For a value ending in "2000" they are "20", so the byte is 0x20 and the test
    // succeeds.
    const int byte = HexDigit(hex[hex.size() - 4]) * 16 + HexDigit(hex[hex.size() - 3]);
    return (byte & 0x20) != 0;
  }
  return false;
}

bool CurrentProcessHasPrivileges(Privilege level) {
  if (level == 0) return true;
  if (::geteuid() == 0) return true;
  // Root has already been accepted for every level, so only level 2 still has a second way to
  // pass. A status file that cannot be read counts as no privilege.
  if (level != 2) return false;
  Result<std::string> status = ReadFile(Roots().Proc("self/status"));
  return status.ok() && hasCapNetRaw(*status);
}

}  // namespace qn::sys::self
