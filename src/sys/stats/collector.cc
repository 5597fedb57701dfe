/*
 * Checks a source file at start-up, then reads it on each tick and sorts failures between two
 * loggers. A collector passes the text from FileSource::Read to its parser and reports the result
 * through Parsed.
 */
#include "sys/stats/collector.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "core/ts/time_point.h"
#include "log/log.h"

namespace qn::sys::stats {

bool validStatFile(std::string_view task_name, const std::string& path) {
  struct ::stat st {};
  // Only ENOENT is settled here; another stat failure falls through to the read below, which logs
  // its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    qn::log::Printf("{}: {} does not exist; exiting", task_name, path);
    return false;
  }
  ReadBuffer buf;
  Error err = ReadKernelFile(path, buf);
  if (!err.ok()) {
    qn::log::Printf("{}: cannot read {}; exiting: {}", task_name, path, err.message());
    return false;
  }
  if (buf.size() == 0) {
    qn::log::Printf("{}: {} is empty; exiting", task_name, path);
    return false;
  }
  return true;
}

ts::Ts TickSecond(polytick::Time t) { return ts::FromTimePoint(t); }

FileSource::FileSource(std::string path, std::string_view log_name, size_t buf_size,
                       FileShape shape, bool may_be_absent, std::string_view parse_log)
    : file_(std::move(path), shape),
      may_be_absent_(may_be_absent),
      buf_(buf_size),
      open_log_(explogger::New(std::string(log_name) + "/open:")),
      parse_log_(
          explogger::New(std::string(parse_log.empty() ? log_name : parse_log) + "/parse:")) {}

FileSource::Got FileSource::Read(explogger::TimePoint now, std::string_view& text) {
  KernelFile::Outcome r = file_.Read(buf_);
  if (!r.open.ok()) {
    // Absence that is allowed also clears the open logger's run, as a successful open does.
    if (r.open_errno == ENOENT && may_be_absent_) {
      open_log_->Reset();
      return Got::kAbsent;
    }
    open_log_->Error(now, r.open);
    return Got::kOpenFailed;
  }
  open_log_->Reset();
  if (!r.read.ok()) {
    parse_log_->Error(now, r.read);
    return Got::kReadFailed;
  }
  // The view points into `buf_`, which the next Read fills again.
  text = buf_.view();
  return Got::kText;
}

void RunMade(std::unique_ptr<collect::Collector> c, SampleQueue& out, TickQueue& ticks,
             checkin::State& state) {
  // A null collector returns at once, without touching `state`.
  if (c) collect::RunCollector(*c, out, ticks, state);
}

}  // namespace qn::sys::stats
