// Reading the files below /proc/<pid>: a growable byte buffer that is reused without zero-filling,
// whole-file reads that keep the errno of a failure (a vanished process is told by ENOENT or ESRCH,
// not by text), and a cache that keeps the stat and io files of live processes open between passes
// and re-reads them with pread. Belongs to one task; not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qn::sys::ps {

// A reusable read buffer. Growing keeps nothing of the old contents and never zero-fills.
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t initial = 4096);
  char* data() { return data_.get(); }
  size_t capacity() const { return cap_; }
  // Makes room for at least `n` bytes; the contents are lost.
  void Reserve(size_t n);
  std::string_view view(size_t n) const { return {data_.get(), n}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
};

// The outcome of a read: the text of the file, or the error with its errno (0 when the failure
// has no errno, such as a file larger than the limit).
struct ReadResult {
  std::string_view text;
  Error error;
  int errnum = 0;

  bool ok() const { return error.ok(); }
  // The process is gone: its directory or file does not exist, or the kernel no longer finds it.
  bool vanished() const;
};

// Files larger than this are refused with an error instead of growing the buffer further.
inline constexpr size_t kMaxPidFileSize = 16 << 20;

// How a file is produced: files of one record (the per-process stat, io and status files) are
// generated whole on each read, so a short read that ends a line is their end; tables such as
// /proc/net/tcp come in page-sized pieces and are read until the kernel returns 0.
enum class Shape { kOneRecord, kTable };

// Reads the whole of `fd` from offset 0 into `buf`.
ReadResult PreadWhole(int fd, ReadBuffer& buf, std::string_view path, Shape shape);

// Opens `path` read-only and reads it whole into `buf`; the file is closed before returning.
ReadResult ReadPath(const std::string& path, ReadBuffer& buf, Shape shape = Shape::kTable);

// The stat and io files of every process, kept open from one pass to the next. A kept descriptor
// belongs to one process: when that process is gone the kernel answers ESRCH, and the file is
// opened afresh by path, so a reused pid is never read through the old process's descriptor.
// Descriptors are kept while fewer than `max_open` are held; beyond that files are opened and
// closed on every read.
class PidFiles {
 public:
  enum Which { kStat = 0, kIO = 1 };

  // `proc_root` is where /proc is read.
  PidFiles(size_t max_open, std::string proc_root);

  // Reads /proc/<pid>/stat or /proc/<pid>/io into `buf`.
  ReadResult Read(uint32_t pid, Which which, ReadBuffer& buf);
  // Closes the files of processes that were not read since the previous call.
  void EndPass();
  size_t OpenCount() const { return open_; }

 private:
  struct Entry {
    UniqueFd fd[2];
    uint64_t pass = 0;
  };
  ReadResult openAndRead(uint32_t pid, Which which, Entry& e, ReadBuffer& buf);

  size_t max_open_;
  size_t open_ = 0;
  uint64_t pass_ = 1;
  std::unordered_map<uint32_t, Entry> entries_;
  std::string root_;  // the /proc root, read once
  char path_[4096];
};

// Raises the soft limit of open descriptors to the hard limit (capped at `want` when `want` is
// not 0) and returns the resulting soft limit.
uint64_t RaiseOpenFileLimit(uint64_t want = 0);

}  // namespace qn::sys::ps
