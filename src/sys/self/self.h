// The agent's own metrics and start-up facts: its API traffic and the ticks its tasks missed (two
// collectors), the kernel release and whether the process is privileged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/error.h"
#include "checkin/checkin.h"
#include "collect/collector.h"
#include "core/polytick/polytick.h"
#include "core/task/clock.h"
#include "core/task/queue.h"
#include "core/telemetry/sample_queue.h"
#include "core/telemetry/telemetry.h"
#include "sys/paths.h"

namespace qn::sys::self {

using telemetry::SampleQueue;

// The privilege asked for: 0 nothing, 2 root or the raw-network capability, anything else root.
using Privilege = uint8_t;

// Per tick: the API client statistics of the process as
// "agents.<agent>.api.total.req_count", "...total.bytes_sent" and "...<key>.bytes_sent" (type
// 'd'), plus the increase since the last increase as "agents.all.api.total.req_count" and
// "agents.all.api.total.bytes_sent" (type 'c'); then Ok on `state`. `get_stats` defaults to the
// process-wide api::GetStats. GetApiTraffic runs it on the calling thread until `ticks` is
// closed.
std::unique_ptr<collect::Collector> NewApiTraffic(uint64_t host, std::string_view agent_name,
                                                  std::function<api::Stats()> get_stats = {});
void GetApiTraffic(SampleQueue& out, uint64_t host, std::string_view agent_name,
                   polytick::TickQueue& ticks, checkin::State& state,
                   std::function<api::Stats()> get_stats = {});

// The per-second step of GetMissedMultiticks, kept apart so that it can be driven directly.
class MissedTicks {
 public:
  MissedTicks(uint64_t host, std::string_view agent_name,
              std::vector<std::shared_ptr<polytick::Ticker>> tickers);
  // One second `now`: the sample to send ("agents.<agent>.dropped_ticks", the total over all
  // tickers, type 'c', and per subscriber "agents.<agent>.<name>.dropped_ticks", type 'g', in
  // the seconds when a ticker's total changed), or nothing once every ticker has stopped.
  std::optional<telemetry::Sample> Step(ts::Ts now);

 private:
  uint64_t host_;
  std::string prefix_;
  std::vector<std::shared_ptr<polytick::Ticker>> tickers_;
  std::vector<int64_t> last_;
  std::vector<bool> stopped_;
  size_t running_;
};

// Reports missed ticks once a second on a timer of its own (so that it keeps reporting when the
// shared ticker is in trouble) until every ticker in `tickers` has stopped. The timer fires just
// after each whole wall-clock second, among the samples of the shared ticker's tick, so that the
// agent wakes once a second rather than twice.
void GetMissedMultiticks(SampleQueue& out, uint64_t host, std::string_view agent_name,
                         std::vector<std::shared_ptr<polytick::Ticker>> tickers,
                         task::Clock& clock = task::RealClock());

// The kernel release: the first line of /proc/sys/kernel/osrelease, or "" and the read error.
std::pair<std::string, Error> GetOsRelease(const Roots& roots);

// Whether the process has the privilege asked for (see Privilege).
bool CurrentProcessHasPrivileges(Privilege level);

// Whether the effective capability set in a /proc/<pid>/status text holds the raw-network
// capability (bit 13 of "CapEff:"); false when the line is missing or malformed.
bool hasCapNetRaw(std::string_view status);

}  // namespace qn::sys::self
