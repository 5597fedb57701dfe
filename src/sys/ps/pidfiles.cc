#include "sys/ps/pidfiles.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/file.h"
#include "sys/paths.h"

namespace qn::sys::ps {

ReadBuffer::ReadBuffer(size_t initial) { Reserve(initial); }

void ReadBuffer::Reserve(size_t n) {
  if (n <= cap_) return;
  size_t c = cap_ ? cap_ : 4096;
  while (c < n) c *= 2;
  data_.reset(new char[c]);  // not value-initialised: no zero fill
  cap_ = c;
}

bool ReadResult::vanished() const { return errnum == ENOENT || errnum == ESRCH; }

ReadResult PreadWhole(int fd, ReadBuffer& buf, std::string_view path, Shape shape) {
  size_t n = 0;
  for (;;) {
    if (n == buf.capacity()) {
      if (n >= kMaxPidFileSize) {
        return {
            {}, Error(fmt::format("read {}: file larger than {} bytes", path, kMaxPidFileSize)), 0};
      }
      // Keep what was read: grow into a new buffer and copy.
      ReadBuffer bigger(buf.capacity() * 2);
      std::copy(buf.data(), buf.data() + n, bigger.data());
      buf = std::move(bigger);
    }
    ssize_t r = ::pread(fd, buf.data() + n, buf.capacity() - n, static_cast<off_t>(n));
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return {{}, Error(ErrnoText("read", path, e)), e};
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
    if (shape == Shape::kOneRecord && n < buf.capacity() && buf.data()[n - 1] == '\n') break;
  }
  return {buf.view(n), Error(), 0};
}

namespace {

int openRead(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

ReadResult ReadPath(const std::string& path, ReadBuffer& buf, Shape shape) {
  int fd = openRead(path.c_str());
  if (fd < 0) {
    int e = errno;
    return {{}, Error(ErrnoText("open", path, e)), e};
  }
  UniqueFd owner(fd);
  return PreadWhole(fd, buf, path, shape);
}

PidFiles::PidFiles(size_t max_open, std::string proc_root)
    : max_open_(max_open), root_(std::move(proc_root)) {}

ReadResult PidFiles::openAndRead(uint32_t pid, Which which, Entry& e, ReadBuffer& buf) {
  static constexpr const char* kNames[] = {"stat", "io"};
  std::snprintf(path_, sizeof(path_), "%s/%u/%s", root_.c_str(), pid, kNames[which]);
  int fd = openRead(path_);
  if (fd < 0) {
    int err = errno;
    return {{}, Error(ErrnoText("open", path_, err)), err};
  }
  UniqueFd owner(fd);
  ReadResult r = PreadWhole(fd, buf, path_, Shape::kOneRecord);
  if (r.ok() && open_ < max_open_) {
    e.fd[which] = std::move(owner);
    ++open_;
  }
  return r;
}

ReadResult PidFiles::Read(uint32_t pid, Which which, ReadBuffer& buf) {
  Entry& e = entries_[pid];
  e.pass = pass_;
  if (e.fd[which]) {
    std::snprintf(path_, sizeof(path_), "%s/%u/%s", root_.c_str(), pid,
                  which == kStat ? "stat" : "io");
    ReadResult r = PreadWhole(e.fd[which].get(), buf, path_, Shape::kOneRecord);
    if (r.ok()) return r;
    // The process behind the descriptor is gone (ESRCH), or the read failed: drop the
    // descriptor and read by path, which finds the pid's current process, if any.
    e.fd[which].reset();
    --open_;
  }
  return openAndRead(pid, which, e, buf);
}

void PidFiles::EndPass() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.pass != pass_) {
      for (UniqueFd& fd : it->second.fd) {
        if (fd) --open_;
      }
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  ++pass_;
}

uint64_t RaiseOpenFileLimit(uint64_t want) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rlim_t target = rl.rlim_max;
  if (want != 0 && want < target) target = want;
  if (target > rl.rlim_cur) {
    struct rlimit raised = rl;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace qn::sys::ps
