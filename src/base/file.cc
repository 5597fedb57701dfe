#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace qn {

std::string ErrnoText(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += " ";
  s += path;
  s += ": ";
  s += std::strerror(err);
  return s;
}

Error PreadAll(int fd, std::string& out) {
  out.clear();
  char chunk[16384];
  for (;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.clear();
      return Error(ErrnoText("read", "fd " + std::to_string(fd), err));
    }
    if (n == 0) return Error();
    out.append(chunk, static_cast<size_t>(n));
  }
}

Error ReadFileInto(const std::string& path, std::string& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(ErrnoText("open", path, errno));
  UniqueFd owner(fd);
  out.clear();
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.clear();
      return Error(ErrnoText("read", path, err));
    }
    if (n == 0) return Error();
    out.append(chunk, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  std::string out;
  Error err = ReadFileInto(path, out);
  if (!err.ok()) return err;
  return out;
}

}  // namespace qn
