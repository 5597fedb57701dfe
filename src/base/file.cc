#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Reads `fd` to its end into `out` (replacing its contents, reusing its capacity) through a
// stack chunk, so that a buffer that once grew large is never zero-filled again; with
// `positional` it reads with pread from offset 0 and leaves the file offset alone. The error
// text names `path`, or the descriptor when there is none.
Error ReadToEnd(int fd, std::string& out, bool positional, const std::string* path) {
  out.clear();
  char chunk[16384];
  for (;;) {
    ssize_t n = positional ? ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(out.size()))
                           : ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.clear();
      return Error(ErrnoText("read", path != nullptr ? *path : "fd " + std::to_string(fd), err));
    }
    if (n == 0) return Error();
    out.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

Error PreadAll(int fd, std::string& out) { return ReadToEnd(fd, out, true, nullptr); }

BoundedFileRead ReadRegularFileBounded(const std::string& path, size_t max_bytes, int open_flags) {
  using Stop = BoundedFileRead::Stop;
  BoundedFileRead r;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | open_flags));
  if (!fd) {
    r.stop = Stop::kOpen;
    r.err = errno;
    return r;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    r.stop = Stop::kStat;
    r.err = errno;
    return r;
  }
  r.mode = st.st_mode;
  if (!S_ISREG(st.st_mode)) {
    r.stop = Stop::kNotRegular;
    return r;
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    r.stop = Stop::kTooLarge;
    return r;
  }
  // The reported size is not trusted (a file of /proc says 0): the bound holds for what is read.
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.stop = Stop::kRead;
      r.err = errno;
      r.text.clear();
      return r;
    }
    if (n == 0) return r;
    if (r.text.size() + static_cast<size_t>(n) > max_bytes) {
      r.stop = Stop::kTooLarge;
      r.text.clear();
      return r;
    }
    r.text.append(chunk, static_cast<size_t>(n));
  }
}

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

namespace {

Error mkdirOne(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return Error();
  int err = errno;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    err = ENOTDIR;
  }
  return Error(ErrnoText("mkdir", path, err));
}

}  // namespace

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error(ErrnoText("mkdir", dir, ENOTDIR));
  }
  // Create each missing prefix in turn, the way `mkdir -p` does.
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    if (dir[pos - 1] == '/') continue;
    const bool last = dir.find_first_not_of('/', pos) == std::string::npos;
    RETURN_IF_ERROR(mkdirOne(dir.substr(0, pos), last ? mode : 0755));
  }
  if (!dir.empty() && dir.back() == '/') return Error();
  return mkdirOne(dir, mode);
}

}  // namespace qn
