// What the collectors of this package share: the sample queue and tick types, the metric table
// row, the start-up check of a source file, the file source a collector reads every tick and
// the step that sends one sample.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/task/queue.h"
#include "core/telemetry/telemetry.h"
#include "sys/explogger/explogger.h"
#include "sys/kfile.h"
#include "sys/paths.h"

namespace qn::sys::stats {

using SampleQueue = task::Queue<telemetry::Sample>;
using TickQueue = polytick::TickQueue;

// One row of a metric table: the name below the collector's prefix, the type letter and a scale.
struct stat {
  std::string_view name;
  uint8_t teltype = telemetry::kTypeGauge;
  double factor = 1;
};

// Stores a value under its own name, replacing an earlier one.
inline void PutPoint(telemetry::PointMap& m, std::string_view name, double value, uint8_t type) {
  auto it = m.find(name);
  if (it != m.end()) {
    it->second.Value = value;
    it->second.Type = type;
    return;
  }
  m.emplace(std::string(name), telemetry::Specimen{std::string(name), value, type});
}
inline void PutPoint(telemetry::Sample& s, std::string_view name, double value, uint8_t type) {
  s.Put(name, value, type);
}

// True when `path` exists, reads in full and is not empty. Otherwise logs why, naming the task
// ("<task>: <path> does not exist; exiting", "<task>: cannot read <path>; exiting: <error>",
// "<task>: <path> is empty; exiting"), and returns false: the collector then ends its task.
bool validStatFile(std::string_view task_name, const std::string& path);

// The Unix second of a tick.
ts::Ts TickSecond(polytick::Time t);

// One kernel file a collector reads every tick, with its reused buffer and its open logger
// ("<log_name>/open:"). Kept open between ticks where the kernel allows (see KernelFile).
class FileSource {
 public:
  FileSource(std::string path, std::string_view log_name, size_t buf_size,
             FileShape shape = FileShape::kTable);

  // The file's text, valid until the next Read. Empty (nothing) when the file could not be
  // opened: that failure has gone to the open logger. An error when it was opened but not read:
  // the caller reports it with its parse step. A successful open clears the open logger's run.
  std::optional<Result<std::string_view>> Read(explogger::TimePoint now);

  const std::string& path() const { return file_.path(); }
  explogger::ExpLogger& open_log() { return *open_log_; }

 private:
  KernelFile file_;
  ReadBuffer buf_;
  std::unique_ptr<explogger::ExpLogger> open_log_;
};

// The loop of the collectors that read one file. Per tick until `ticks` is closed: read `path`
// (an open failure goes to the "<log_name>/open:" logger), `parse` its text into a sample
// (`Error parse(std::string_view text, telemetry::Sample& out)`; a read or parse failure goes
// to "<log_name>/parse:"), send a sample with values stamped with the tick's second, then
// report Ok on `state`, or Error with an empty message when nothing was sent. The samples come
// from a pool of this loop, so that a tick reuses the entries of the ticks before. `shape` says
// whether the kernel makes the file in one piece (see FileShape).
template <typename Parse>
void RunProcCollector(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                      std::string path, std::string_view log_name, size_t buf_size, Parse parse,
                      FileShape shape = FileShape::kTable) {
  FileSource source(std::move(path), log_name, buf_size, shape);
  auto parse_log = explogger::New(std::string(log_name) + "/parse:");
  const std::shared_ptr<telemetry::SamplePool> pool = telemetry::SamplePool::New();
  while (std::optional<polytick::Time> tick = ticks.Get()) {
    const explogger::TimePoint now = *tick;
    std::optional<Result<std::string_view>> text = source.Read(now);
    if (!text) {
      state.Error("");
      continue;
    }
    telemetry::Sample s = pool->Take(host, TickSecond(*tick));
    Error err = text->ok() ? parse(**text, s) : text->error();
    if (!parse_log->VerifyNoError(now, err) || s.Points.empty()) {
      pool->Give(std::move(s));
      state.Error("");
      continue;
    }
    if (!out.Put(std::move(s))) return;
    state.Ok();
  }
}

}  // namespace qn::sys::stats
