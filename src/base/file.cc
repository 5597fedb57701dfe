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

namespace {

// Reads `fd` to its end into `out`, reusing its capacity (at least 4096 bytes) and doubling it as
// needed; with `positional` it reads with pread from offset 0 and leaves the file offset alone.
// The error text names `path`, or the descriptor when there is none.
Error ReadToEnd(int fd, std::string& out, bool positional, const std::string* path) {
  out.clear();
  size_t cap = out.capacity() < 4096 ? 4096 : out.capacity();
  out.resize(cap);
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = positional
                    ? ::pread(fd, out.data() + len, out.size() - len, static_cast<off_t>(len))
                    : ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.clear();
      return Error(ErrnoText("read", path != nullptr ? *path : "fd " + std::to_string(fd), err));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return Error();
}

}  // namespace

Error PreadAll(int fd, std::string& out) { return ReadToEnd(fd, out, true, nullptr); }

Error ReadFileInto(const std::string& path, std::string& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(ErrnoText("open", path, errno));
  UniqueFd owner(fd);
  return ReadToEnd(fd, out, false, &path);
}

Result<std::string> ReadFile(const std::string& path) {
  std::string out;
  Error err = ReadFileInto(path, out);
  if (!err.ok()) return err;
  return out;
}

}  // namespace qn
