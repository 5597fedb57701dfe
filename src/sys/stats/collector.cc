#include "sys/stats/collector.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "core/ts/time_point.h"
#include "log/log.h"

namespace qn::sys::stats {

bool validStatFile(std::string_view task_name, const std::string& path) {
  struct ::stat st {};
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
                       FileShape shape)
    : file_(std::move(path), shape),
      buf_(buf_size),
      open_log_(explogger::New(std::string(log_name) + "/open:")) {}

std::optional<Result<std::string_view>> FileSource::Read(explogger::TimePoint now) {
  KernelFile::Outcome r = file_.Read(buf_);
  if (!open_log_->VerifyNoError(now, r.open)) return std::nullopt;
  if (!r.read.ok()) return Result<std::string_view>(std::move(r.read));
  return Result<std::string_view>(buf_.view());
}

}  // namespace qn::sys::stats
