// Reading the files below /proc/<pid> through the shared kernel-file reader: whole-file reads that
// keep the errno of a failure (a vanished process is told by ENOENT or ESRCH, not by text), and a
// cache that keeps the stat, io and status files of live processes open between passes and
// re-reads them with pread. Belongs to one task; not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/unique_fd.h"
#include "sys/kfile.h"

namespace qn::sys::ps {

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

// Opens `path` read-only and reads it whole into `buf`; the file is closed before returning.
ReadResult ReadPath(const std::string& path, ReadBuffer& buf, FileShape shape = FileShape::kTable);

// How the open descriptors of a process are counted: from the size that stat reports for
// /proc/<pid>/fd (one system call, no directory walk), or from the entries of
// /proc/<pid>/fdinfo. Both give the number of open descriptors.
enum class FdCounting { kFdDirSize, kFdinfoEntries };

// The counting this agent can use: the size of /proc/<pid>/fd where the kernel reports the open
// descriptors there (probed on the agent's own process) and the agent may read every process's
// fdinfo anyway (root with CAP_SYS_PTRACE), so that no count is reported that the fdinfo
// listing would refuse; the fdinfo listing otherwise.
FdCounting ProbeFdCounting();

// The stat, io, status and schedstat files of every process, kept open from one pass to the next. A
// kept descriptor belongs to one process: when that process is gone the kernel answers ESRCH, and
// the file is opened afresh by path, so a reused pid is never read through the old process's
// descriptor. Descriptors are kept while fewer than `max_open` are held; beyond that files are
// opened and closed on every read.
class PidFiles {
 public:
  enum Which { kStat = 0, kIO = 1, kStatus = 2, kSchedstat = 3 };

  // `proc_root` is where /proc is read.
  PidFiles(size_t max_open, std::string proc_root, FdCounting counting = ProbeFdCounting());

  // Reads /proc/<pid>/stat, io, status or schedstat into `buf`.
  ReadResult Read(uint32_t pid, Which which, ReadBuffer& buf);
  // The open descriptors of a process, 0 when they cannot be counted.
  uint32_t DescriptorCount(uint32_t pid);
  // Closes the files of processes that were not read since the previous call.
  void EndPass();
  size_t OpenCount() const { return open_; }
  const std::string& ProcRoot() const { return root_; }

 private:
  struct Entry {
    UniqueFd fd[4];
    UniqueFd fdDir;  // /proc/<pid>/fd opened as a path only, for its size
    uint64_t pass = 0;
  };
  // Formats "<pid>/<name>" into rel_ and returns the directory to open it below.
  int relPath(uint32_t pid, const char* name);
  ReadResult failure(const char* op, int err);
  ReadResult openAndRead(uint32_t pid, Which which, Entry& e, ReadBuffer& buf);
  void openRoot();

  size_t max_open_;
  size_t open_ = 0;
  uint64_t pass_ = 1;
  std::unordered_map<uint32_t, Entry> entries_;
  std::string root_;  // the /proc root
  UniqueFd rootFd_;   // the /proc root, open: files are opened below it by relative paths
  FdCounting counting_;
  char rel_[64];
};

// Raises the soft limit of open descriptors to the hard limit (capped at `want` when `want` is
// not 0) and returns the resulting soft limit.
uint64_t RaiseOpenFileLimit(uint64_t want = 0);

}  // namespace qn::sys::ps
