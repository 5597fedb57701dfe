#include "sys/stats/collector.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/unique_fd.h"
#include "log/log.h"

namespace qn::sys::stats {

bool validStatFile(std::string_view task_name, const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    qn::log::Printf("{}: {} does not exist; exiting", task_name, path);
    return false;
  }
  std::string buf;
  Error err = ReadFileInto(path, buf);
  if (!err.ok()) {
    qn::log::Printf("{}: cannot read {}; exiting: {}", task_name, path, err.message());
    return false;
  }
  if (buf.empty()) {
    qn::log::Printf("{}: {} is empty; exiting", task_name, path);
    return false;
  }
  return true;
}

ReadOutcome ReadSource(const std::string& path, std::string& buf) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {Error(ErrnoText("open", path, errno)), Error()};
  UniqueFd owner(fd);
  Error err = PreadAll(fd, buf);
  if (!err.ok()) return {Error(), err};
  return {};
}

ts::Ts TickSecond(polytick::Time t) {
  return ts::Ts(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
}

}  // namespace qn::sys::stats
