/*
 * Opens kernel files and reads them whole into a caller's ReadBuffer. The path and directory
 * variants end in PreadAll, which grows the buffer as it goes, and failed opens feed one
 * process-wide shortage counter. KernelFile adds a descriptor that may outlive a read, depending
 * on the file system found when it was opened.
 */
#include "sys/kfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace qn::sys {

// The capacity is at least 1 because Reserve grows by doubling, and zero would stay zero and loop
// forever.
ReadBuffer::ReadBuffer(size_t initial_capacity)
    : data_(std::make_unique_for_overwrite<char[]>(initial_capacity > 0 ? initial_capacity : 1)),
      capacity_(initial_capacity > 0 ? initial_capacity : 1) {}

void ReadBuffer::Reserve(size_t n) {
  if (room() >= n) return;
  size_t cap = capacity_;
  while (cap - size_ < n) cap *= 2;
  auto grown = std::make_unique_for_overwrite<char[]>(cap);
  std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = cap;
}

Error PreadAll(int fd, ReadBuffer& buf, std::string_view name, FileShape shape, int* errnum) {
  buf.clear();
  if (errnum != nullptr) *errnum = 0;
  for (;;) {
    // A full buffer has to grow before the next pread: a request for 0 bytes would return 0 and
    // pass for the end of the file.
    if (buf.room() == 0) {
      if (buf.size() >= kMaxKernelFileSize) {
        buf.clear();
        std::string text = "read ";
        text += name;
        text += ": file larger than ";
        text += std::to_string(kMaxKernelFileSize);
        text += " bytes";
        return Error(std::move(text));
      }
      // With no room left, asking for the present capacity doubles the buffer once, for example
      // from 4096 to 8192.
      buf.Reserve(buf.capacity());
    }
    ssize_t n = ::pread(fd, buf.end(), buf.room(), static_cast<off_t>(buf.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      buf.clear();
      if (errnum != nullptr) *errnum = err;
      return Error(ErrnoText("read", name, err));
    }
    if (n == 0) return Error();
    buf.Commit(static_cast<size_t>(n));
    // Room must remain for this shortcut: a read that filled the buffer may have stopped after a
    // line feed by chance, with more text to come.
    if (shape == FileShape::kOneRecord && buf.room() > 0 && buf.view().back() == '\n') {
      return Error();
    }
  }
}

Result<UniqueFd> OpenKernelFile(const std::string& path, int* errnum) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved at once, since later calls may change errno.
    const int err = errno;
    if (errnum != nullptr) *errnum = err;
    NoteDescriptorShortage(err);
    return Error(ErrnoText("open", path, err));
  }
  return UniqueFd(fd);
}

int OpenKernelFd(int dirfd, const char* rel) {
  int fd;
  do {
    fd = ::openat(dirfd, rel, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) NoteDescriptorShortage(errno);  // keeps errno
  return fd;
}

Result<UniqueFd> OpenKernelFileAt(int dirfd, const char* rel) {
  int fd = OpenKernelFd(dirfd, rel);
  if (fd < 0) return Error(ErrnoText("open", rel, errno));
  return UniqueFd(fd);
}

Error ReadKernelFile(const std::string& path, ReadBuffer& buf) {
  Result<UniqueFd> fd = OpenKernelFile(path);
  if (!fd.ok()) {
    // Emptied so that text from an earlier read is not taken for this file's content.
    buf.clear();
    return fd.error();
  }
  return PreadAll(fd->get(), buf, path);
}

Error ReadKernelFileAt(int dirfd, const char* rel, ReadBuffer& buf) {
  Result<UniqueFd> fd = OpenKernelFileAt(dirfd, rel);
  if (!fd.ok()) {
    buf.clear();
    return fd.error();
  }
  return PreadAll(fd->get(), buf, rel);
}

bool RegeneratesOnRead(int fd) {
  struct ::statfs fs {};
  if (fd < 0 || ::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

namespace {
// A plain tally that orders no other data, so relaxed access is enough.
std::atomic<uint64_t> shortages{0};
}  // namespace

bool NoteDescriptorShortage(int err) {
  if (err != EMFILE && err != ENFILE) return false;
  shortages.fetch_add(1, std::memory_order_relaxed);
  return true;
}

uint64_t DescriptorShortages() { return shortages.load(std::memory_order_relaxed); }

KernelFile::Outcome KernelFile::Read(ReadBuffer& buf) {
  if (!fd_.valid()) {
    int err = 0;
    Result<UniqueFd> fd = OpenKernelFile(path_, &err);
    if (!fd.ok()) {
      // `fd_` stays invalid here, so the next Read tries the open again.
      buf.clear();
      return {fd.error(), err, Error()};
    }
    fd_ = std::move(*fd);
    keep_open_ = RegeneratesOnRead(fd_.get());
  }
  Error err = PreadAll(fd_.get(), buf, path_, shape_);
  // A dropped descriptor makes the next Read reopen the path and decide `keep_open_` afresh.
  if (!err.ok() || !keep_open_) fd_.reset();
  return {Error(), 0, std::move(err)};
}

}  // namespace qn::sys
