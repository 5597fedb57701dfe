// What the collectors of this package share: the sample queue and tick types, the metric table
// row, the start-up check of a source file, the file source a collector reads every tick and
// the collector of one file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "checkin/checkin.h"
#include "collect/collector.h"
#include "core/polytick/polytick.h"
#include "core/task/queue.h"
#include "core/telemetry/telemetry.h"
#include "sys/explogger/explogger.h"
#include "sys/kfile.h"
#include "sys/paths.h"

namespace qn::sys::stats {

using SampleQueue = collect::SampleQueue;
using TickQueue = collect::TickQueue;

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

// One kernel file a collector reads every tick, with its reused buffer and its two rate-limited
// loggers: "<log_name>/open:" for a file that cannot be opened, "<parse_log>/parse:" for one
// that cannot be read or parsed. Kept open between ticks where the kernel allows (see
// KernelFile). A file that may be absent on a sound host (a module not loaded, no IPv6) is no
// failure while it is absent.
class FileSource {
 public:
  // The file's text; no file where it may be absent; a failure to open it; a failure to read it.
  enum class Got { kText, kAbsent, kOpenFailed, kReadFailed };

  // `parse_log` names the parse logger when several files share one (default: `log_name`).
  FileSource(std::string path, std::string_view log_name, size_t buf_size,
             FileShape shape = FileShape::kTable, bool may_be_absent = false,
             std::string_view parse_log = {});

  // Reads the file; `text` stays valid until the next Read. A failure has been logged: an
  // open failure on the open logger, a read failure on the parse logger. A successful open
  // clears the open logger's run.
  Got Read(explogger::TimePoint now, std::string_view& text);
  // Reports the parse of the text: true when `err` is none (the parse logger's run is
  // cleared), else false with the error logged.
  bool Parsed(explogger::TimePoint now, const Error& err) {
    return parse_log_->VerifyNoError(now, err);
  }

  const std::string& path() const { return file_.path(); }
  explogger::ExpLogger& open_log() { return *open_log_; }
  explogger::ExpLogger& parse_log() { return *parse_log_; }

 private:
  KernelFile file_;
  const bool may_be_absent_;
  ReadBuffer buf_;
  std::unique_ptr<explogger::ExpLogger> open_log_;
  std::unique_ptr<explogger::ExpLogger> parse_log_;
};

// The collector of one file: per tick, read `path`, `parse` its text into a sample
// (`Error parse(std::string_view text, telemetry::Sample& out)`), send the sample with values
// stamped with the tick's second, then report Ok on the state, or Error with an empty message
// when nothing was sent. The samples come from a pool of the collector, so that a tick reuses
// the entries of the ticks before. `shape` says whether the kernel makes the file in one piece.
template <typename Parse>
class FileCollector final : public collect::Collector {
 public:
  FileCollector(uint64_t host, std::string path, std::string_view log_name, size_t buf_size,
                Parse parse, FileShape shape = FileShape::kTable)
      : host_(host),
        source_(std::move(path), log_name, buf_size, shape),
        parse_(std::move(parse)),
        pool_(telemetry::SamplePool::New()) {}

  bool Pass(polytick::Time tick, SampleQueue& out, checkin::State& state) override {
    std::string_view text;
    const FileSource::Got got = source_.Read(tick, text);
    if (got != FileSource::Got::kText) {
      state.Error("");
      return true;
    }
    telemetry::Sample s = pool_->Take(host_, TickSecond(tick));
    if (!source_.Parsed(tick, parse_(text, s)) || s.Points.empty()) {
      pool_->Give(std::move(s));
      state.Error("");
      return true;
    }
    if (!out.Put(std::move(s))) return false;
    state.Ok();
    return true;
  }

 private:
  const uint64_t host_;
  FileSource source_;
  Parse parse_;
  const std::shared_ptr<telemetry::SamplePool> pool_;
};

template <typename Parse>
std::unique_ptr<collect::Collector> NewFileCollector(uint64_t host, std::string path,
                                                     std::string_view log_name, size_t buf_size,
                                                     Parse parse,
                                                     FileShape shape = FileShape::kTable) {
  return std::make_unique<FileCollector<Parse>>(host, std::move(path), log_name, buf_size,
                                                std::move(parse), shape);
}

// Runs a collector made by `make` on the calling thread until `ticks` or `out` closes; a null
// collector (one that cannot run on this host, and said why) ends at once.
void RunMade(std::unique_ptr<collect::Collector> c, SampleQueue& out, TickQueue& ticks,
             checkin::State& state);

}  // namespace qn::sys::stats
