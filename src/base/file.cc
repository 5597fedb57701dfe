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

Error ReadFileInto(const std::string& path, std::string& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(ErrnoText("open", path, errno));
  UniqueFd owner(fd);
  out.clear();
  size_t cap = out.capacity() < 4096 ? 4096 : out.capacity();
  out.resize(cap);
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.clear();
      return Error(ErrnoText("read", path, err));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  std::string out;
  Error err = ReadFileInto(path, out);
  if (!err.ok()) return err;
  return out;
}

}  // namespace qn
