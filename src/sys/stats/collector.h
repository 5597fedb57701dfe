// What the collectors of this package share: the sample queue and tick types, the metric table
// row, the start-up check of a source file, and the reusable read of a kernel file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/task/queue.h"
#include "core/telemetry/telemetry.h"
#include "sys/explogger/explogger.h"

namespace qn::sys::stats {

using SampleQueue = task::Queue<telemetry::Sample>;
using TickQueue = polytick::TickQueue;

// One row of a metric table: the name below the collector's prefix, the type letter and a scale.
struct stat {
  std::string_view name;
  uint8_t teltype = telemetry::kTypeGauge;
  double factor = 1;
};

// True when `path` exists, reads in full and is not empty. Otherwise logs why, naming the task
// ("<task>: <path> does not exist; exiting", "<task>: cannot read <path>; exiting: <error>",
// "<task>: <path> is empty; exiting"), and returns false: the collector then ends its task.
bool validStatFile(std::string_view task_name, const std::string& path);

// Opens `path`; the open error is reported apart from the read error, as collectors log them
// under different prefixes.
struct ReadOutcome {
  Error open;
  Error read;
};
// Reads the whole file into `buf`, reusing its capacity.
ReadOutcome ReadSource(const std::string& path, std::string& buf);

// The Unix second of a tick.
ts::Ts TickSecond(polytick::Time t);

// The loop the /proc collectors share. Per tick until `ticks` is closed: read `path` into a
// reused buffer (an open failure goes to the "<log_name>/open:" logger), `parse` it into a map
// (a read or parse failure goes to "<log_name>/parse:"), send a non-empty map as one sample
// stamped with the tick's second, then report Ok on `state`, or Error with an empty message when
// nothing was sent.
template <typename Parse>
void RunProcCollector(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                      const std::string& path, std::string_view log_name, size_t buf_size,
                      Parse parse) {
  auto open_log = explogger::New(std::string(log_name) + "/open:");
  auto parse_log = explogger::New(std::string(log_name) + "/parse:");
  std::string buf;
  buf.reserve(buf_size);
  while (std::optional<polytick::Time> tick = ticks.Get()) {
    const explogger::TimePoint now = *tick;
    ReadOutcome r = ReadSource(path, buf);
    if (!open_log->VerifyNoError(now, r.open)) {
      state.Error("");
      continue;
    }
    Result<telemetry::PointMap> points =
        r.read.ok() ? parse(std::string_view(buf)) : Result<telemetry::PointMap>(r.read);
    if (!parse_log->VerifyNoError(now, points.error())) {
      state.Error("");
      continue;
    }
    if (points->empty()) {
      state.Error("");
      continue;
    }
    telemetry::Sample s;
    s.Host = host;
    s.Timestamp = TickSecond(*tick);
    s.Points = std::move(*points);
    if (!out.Put(std::move(s))) return;  // the queue was closed: the agent is stopping
    state.Ok();
  }
}

}  // namespace qn::sys::stats
