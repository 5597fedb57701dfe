// Reading the files below /proc/<pid> through the shared kernel-file reader: whole-file reads that
// keep the errno of a failure (a vanished process is told by ENOENT or ESRCH, not by text), and a
// cache that keeps the stat, io and status files of live processes open between passes and
// re-reads them with pread. Belongs to one task; not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "sys/fdbudget.h"
#include "sys/kfile.h"
#include "sys/ps/pidindex.h"

namespace qn::sys::ps {

// The outcome of a read: the text of the file, or the error with its errno (0 when the failure
// has no errno, such as a file larger than the limit).
struct ReadResult {
  std::string_view text;
  Error error;
  int errnum = 0;
  // Read through a descriptor opened by an earlier read: the process is the one read then.
  bool kept = false;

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

// The stat, io, status, schedstat and statm files of every process, kept open from one pass to
// the next, and the fd directories whose size counts descriptors. A kept descriptor belongs to one
// process: when that process is gone the kernel answers ESRCH, and the file is opened afresh by
// path, so a reused pid is never read through the old process's descriptor. Descriptors are kept
// only where the root is procfs (a copied tree or a snapshot is opened for every read, so that a
// replaced file is seen) and while fewer than the cap are held and the agent's descriptor budget
// has room (schedstat and statm before fd directories); beyond that files are opened and closed on
// every read. When descriptors run out (EMFILE or ENFILE, here or anywhere in the agent) every kept
// one is let go, files are opened for each read for a while, and this is logged once.
class PidFiles {
 public:
  enum Which { kStat = 0, kIO = 1, kStatus = 2, kSchedstat = 3, kStatm = 4 };
  static constexpr int kKinds = 5;
  // Passes (seconds at one a second) without kept files after descriptors ran out.
  static constexpr uint64_t kShortageBackoffPasses = 600;

  // `proc_root` is where /proc is read; at most `max_open` descriptors are kept, each drawn from
  // `budget` when one is given.
  PidFiles(size_t max_open, std::string proc_root, FdCounting counting = ProbeFdCounting(),
           DescriptorBudget* budget = nullptr);
  ~PidFiles();
  PidFiles(const PidFiles&) = delete;
  PidFiles& operator=(const PidFiles&) = delete;

  // Reads /proc/<pid>/stat, io, status, schedstat or statm into `buf`.
  ReadResult Read(uint32_t pid, Which which, ReadBuffer& buf);
  // The open descriptors of a process, 0 when they cannot be counted.
  uint32_t DescriptorCount(uint32_t pid);
  // Closes the files of processes that were not read since the previous call, and lets every
  // kept file go when a descriptor shortage was noted since.
  void EndPass();
  // Whether a read of the file now goes through a kept descriptor or keeps the one it opens.
  bool WouldKeep(uint32_t pid, Which which) const;
  // Closes the kept descriptor of one file of `pid`, if any.
  void Close(uint32_t pid, Which which);
  // Lets every kept file go after a descriptor shortage (`err`: EMFILE or ENFILE, 0 when noted
  // by another reader), opens files for each read for a while, and says so once.
  void LetGo(int err);
  // Sets the most descriptors kept; kept ones beyond it are closed.
  void SetBudget(size_t max_open);
  // Closes up to `n` kept descriptors (fd directories first), for a budget whose limit dropped.
  void Shed(size_t n);
  size_t OpenCount() const { return open_; }
  // Reads made (each one read system call) since the start.
  uint64_t Reads() const { return reads_; }
  // Opens that failed for want of a descriptor (EMFILE or ENFILE) even after the kept files were
  // let go, since the start: the reads they were for did not happen.
  uint64_t ShortageFailures() const { return shortageFailures_; }
  // Whether the root is procfs, whose files reflect the live processes.
  bool Live() const { return live_; }
  // Whether descriptors are kept at present.
  bool Keeping() const { return live_ && max_open_ > 0 && backoff_ == 0; }
  const std::string& ProcRoot() const { return root_; }

 private:
  // The kept files of one process, in a flat table found through index_. Only processes with a
  // kept file have one.
  struct Entry {
    UniqueFd fd[kKinds];
    UniqueFd fdDir;  // /proc/<pid>/fd opened as a path only, for its size
    uint32_t pid = 0;
    uint32_t pass = 0;  // the last pass that read the process (the low bits of pass_)
  };
  Entry* find(uint32_t pid);
  const Entry* find(uint32_t pid) const;
  // The entry of `pid`, added when there is none; valid until the next one is added.
  Entry& entry(uint32_t pid);
  // Whether a descriptor of `which` could be kept now. Schedstat and statm, read on every pass of
  // every process, come before the fd directories, which save far less: a kept directory counts
  // as room for them.
  bool hasRoom(Which which) const;
  // The same, letting a kept directory go when that is what makes the room; on true one slot is
  // taken (counted in open_ and in the budget) for the caller's descriptor.
  bool mayKeep(Which which);
  // Takes one slot for a kept descriptor when the cap and the budget allow.
  bool takeSlot();
  // Counts `n` kept descriptors as closed.
  void closed(size_t n);
  void dropDir(Entry& e);
  // Formats "<pid>/<name>" into rel_ and returns the directory to open it below.
  int relPath(uint32_t pid, const char* name);
  ReadResult failure(const char* op, int err);
  ReadResult openAndRead(uint32_t pid, Which which, ReadBuffer& buf);
  // Opens rel_ below `dir` with `flags`; on a descriptor shortage lets the kept files go and tries
  // once more.
  int openRel(int dir, int flags);
  void releaseAll();
  void openRoot();

  size_t max_open_;
  size_t open_ = 0;
  DescriptorBudget* budget_;  // may be null: only max_open_ bounds the kept files
  uint64_t shortageFailures_ = 0;
  uint64_t pass_ = 1;
  uint64_t reads_ = 0;
  uint64_t shortagesSeen_;
  uint64_t backoff_ = 0;  // passes left without kept files
  bool live_ = false;
  std::vector<Entry> entries_;
  PidIndex index_;
  size_t dirs_ = 0;       // kept fd directories
  size_t dirCursor_ = 0;  // where the search for a directory to let go goes on
  std::string root_;      // the /proc root
  UniqueFd rootFd_;       // the /proc root, open: files are opened below it by relative paths
  FdCounting counting_;
  char rel_[64];
};

// The most descriptors the process collector keeps (two for each process that has not run:
// schedstat and statm).
inline constexpr size_t kMaxKeptProcessFiles = 32768;
// The descriptors the process collector may keep for a soft limit of `limit` descriptors when it
// holds the whole of the agent's descriptor budget (KeptDescriptorBudget), at most
// kMaxKeptProcessFiles. A shortage anywhere in the agent lets them all go.
size_t KeptFilesBudget(uint64_t limit);

}  // namespace qn::sys::ps
