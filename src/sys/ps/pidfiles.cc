/*
 * Reads the small proc files of processes pass after pass, keeping descriptors open so that a
 * repeat read needs no path lookup. A read first tries the descriptor kept for the pid; if there
 * is none or it fails, the file is opened by path and kept when a slot can be taken. Slots are
 * counted against a local limit and an optional shared budget, and are handed back when files
 * close. A shortage of descriptors closes everything kept and suspends keeping for some passes.
 * EndPass must follow each round of reads, since it drops processes that were not read.
 */
#include "sys/ps/pidfiles.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file.h"
#include "log/log.h"
#include "sys/ps/fds.h"

namespace qn::sys::ps {

// ENOENT comes from opening by path after the process exited, ESRCH from reading a descriptor
// opened while it still lived.
bool ReadResult::vanished() const { return errnum == ENOENT || errnum == ESRCH; }

// On success the text is a view into `buf`, so it holds only until the buffer is next changed.
ReadResult ReadPath(const std::string& path, ReadBuffer& buf, FileShape shape) {
  int fd = OpenKernelFd(AT_FDCWD, path.c_str());
  if (fd < 0) {
    int e = errno;
    buf.clear();
    return {{}, Error(ErrnoText("open", path, e)), e};
  }
  UniqueFd owner(fd);
  int e = 0;
  Error err = PreadAll(fd, buf, path, shape, &e);
  if (!err.ok()) return {{}, std::move(err), e};
  return {buf.view(), Error(), 0};
}

namespace {

// Version 3 capability sets span two 32-bit words: CAP_SYS_PTRACE is 19, so it is bit 19 of word
// 0, while a capability numbered 38 would be bit 6 of word 1.
bool hasCapability(const __user_cap_data_struct (&data)[2], int cap) {
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// Whether the fdinfo listing of every process is open to this agent: it needs to read other
// users' directories and to pass the kernel's ptrace read check.
bool mayReadEveryFdinfo() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  return hasCapability(data, CAP_SYS_PTRACE) &&
         (hasCapability(data, CAP_DAC_READ_SEARCH) || hasCapability(data, CAP_DAC_OVERRIDE));
}

}  // namespace

FdCounting ProbeFdCounting() {
  static const FdCounting counting = [] {
    // Kernels before 6.2 report a size of 0 for the directory; the agent itself always has
    // descriptors open.
    struct ::stat st {};
    if (::stat("/proc/self/fd", &st) != 0 || st.st_size <= 0) return FdCounting::kFdinfoEntries;
    return mayReadEveryFdinfo() ? FdCounting::kFdDirSize : FdCounting::kFdinfoEntries;
  }();
  return counting;
}

// Starting from the current shortage count keeps shortages noted before construction from emptying
// this collector at its first EndPass.
PidFiles::PidFiles(size_t max_open, std::string proc_root, FdCounting counting,
                   DescriptorBudget* budget)
    : max_open_(max_open),
      budget_(budget),
      shortagesSeen_(DescriptorShortages()),
      root_(std::move(proc_root)),
      counting_(counting) {
  openRoot();
}

// Hands the held slots back to the shared budget, which must therefore outlive this object.
PidFiles::~PidFiles() { releaseAll(); }

void PidFiles::openRoot() {
  rootFd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd_) return;
  // Only procfs makes its files anew on each read; a tree that is not procfs (a fixture, a
  // snapshot) also has ordinary directory sizes.
  struct ::statfs fs {};
  live_ = ::fstatfs(rootFd_.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC &&
          RegeneratesOnRead(rootFd_.get());
  // Overrides the caller's choice, because an ordinary directory's size says nothing about how
  // many entries it has.
  if (!live_) counting_ = FdCounting::kFdinfoEntries;
}

// Leaves the path in `rel_`, where openRel and failure pick it up, so it must run before either
// and no other relPath call may come between.
int PidFiles::relPath(uint32_t pid, const char* name) {
  std::snprintf(rel_, sizeof(rel_), "%u/%s", pid, name);
  if (!rootFd_) openRoot();  // the tree was missing when the collector started
  return rootFd_.get();
}

ReadResult PidFiles::failure(const char* op, int err) {
  std::string path = root_;
  path += '/';
  path += rel_;
  return {{}, Error(ErrnoText(op, path, err)), err};
}

// Entries stay in place with empty descriptors, so index positions remain valid; EndPass removes
// them later.
void PidFiles::releaseAll() {
  for (Entry& e : entries_) {
    for (UniqueFd& fd : e.fd) fd.reset();
    e.fdDir.reset();
  }
  closed(open_);
  dirs_ = 0;
}

// The local limit is tested first, so a refusal there takes nothing from the shared budget. After
// true the caller must store a descriptor, or the slot stays counted.
bool PidFiles::takeSlot() {
  if (open_ >= max_open_) return false;
  if (budget_ != nullptr && !budget_->TryTake()) return false;
  ++open_;
  return true;
}

void PidFiles::closed(size_t n) {
  open_ -= n;
  if (budget_ != nullptr && n > 0) budget_->Give(n);
}

PidFiles::Entry* PidFiles::find(uint32_t pid) {
  return const_cast<Entry*>(std::as_const(*this).find(pid));
}

const PidFiles::Entry* PidFiles::find(uint32_t pid) const {
  // The index stores positions in `entries_`, not pids, so moving entries requires a rebuild.
  const uint32_t pos = index_.Find(pid, [this](uint32_t i) { return entries_[i].pid; });
  return pos == PidIndex::kNone ? nullptr : &entries_[pos];
}

// Adding an entry may reallocate `entries_`, which invalidates pointers and references obtained
// earlier.
PidFiles::Entry& PidFiles::entry(uint32_t pid) {
  if (Entry* e = find(pid)) return *e;
  const auto pos = static_cast<uint32_t>(entries_.size());
  entries_.emplace_back();
  entries_.back().pid = pid;
  entries_.back().pass = static_cast<uint32_t>(pass_);
  index_.Add(pid, pos, entries_.size(), [this](uint32_t i) { return entries_[i].pid; });
  return entries_.back();
}

void PidFiles::dropDir(Entry& e) {
  if (!e.fdDir) return;
  e.fdDir.reset();
  closed(1);
  --dirs_;
}

bool PidFiles::hasRoom(Which which) const {
  if (!Keeping()) return false;
  const bool free = open_ < max_open_ && (budget_ == nullptr || budget_->Room() > 0);
  return free || ((which == kSchedstat || which == kStatm) && dirs_ > 0);
}

// Unlike hasRoom, this takes the slot when it returns true. Schedstat and statm may close one kept
// fd directory to get it; other files may not.
bool PidFiles::mayKeep(Which which) {
  if (!hasRoom(which)) return false;
  if (takeSlot()) return true;
  if (which != kSchedstat && which != kStatm) return false;
  // The cursor persists between calls, so successive evictions move on through the entries; the
  // bound on `n` stops the search after one lap.
  for (size_t n = 0; n < entries_.size() && dirs_ > 0; ++n) {
    if (dirCursor_ >= entries_.size()) dirCursor_ = 0;
    Entry& e = entries_[dirCursor_++];
    if (e.fdDir) {
      dropDir(e);
      return takeSlot();
    }
  }
  return false;
}

void PidFiles::LetGo(int err) {
  // Recording the count here keeps EndPass from answering the same shortage a second time.
  shortagesSeen_ = DescriptorShortages();
  // Both values are taken before the release and the backoff change them, as the warning needs the
  // earlier state.
  const bool wasKeeping = Keeping();
  const size_t held = open_;
  releaseAll();
  backoff_ = kShortageBackoffPasses;
  if (wasKeeping && held > 0) {
    log::Warnf(
        "process files: out of file descriptors ({}): {} kept files closed; files are opened for "
        "each read for the next {} passes",
        err == ENFILE   ? "host limit"
        : err == EMFILE ? "process limit"
                        : "seen by another reader",
        held, kShortageBackoffPasses);
  }
}

// Returns -1 with errno set on failure. `dir` stays usable for the retry because LetGo closes kept
// files but not the root descriptor.
int PidFiles::openRel(int dir, int flags) {
  for (int attempt = 0;; ++attempt) {
    int fd;
    do {
      fd = ::openat(dir, rel_, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    const int err = errno;
    const bool shortage = NoteDescriptorShortage(err);
    if (!shortage || attempt > 0) {
      if (shortage) ++shortageFailures_;
      errno = err;
      return -1;
    }
    LetGo(err);  // frees the kept descriptors; try once more
  }
}

namespace {
constexpr const char* kNames[] = {"stat", "io", "status", "schedstat", "statm"};
}  // namespace

ReadResult PidFiles::openAndRead(uint32_t pid, Which which, ReadBuffer& buf) {
  int fd = openRel(relPath(pid, kNames[which]), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    buf.clear();
    return failure("open", errno);
  }
  UniqueFd owner(fd);
  int err = 0;
  ++reads_;
  if (Error r = PreadAll(fd, buf, kNames[which], FileShape::kOneRecord, &err); !r.ok()) {
    if (err == 0) return {{}, std::move(r), 0};  // over the size limit
    return failure("read", err);
  }
  // The slot is taken before entry() is called, so a file that is not kept creates no entry and is
  // closed by `owner`.
  if (mayKeep(which)) entry(pid).fd[which] = std::move(owner);
  return {buf.view(), Error(), 0};
}

ReadResult PidFiles::Read(uint32_t pid, Which which, ReadBuffer& buf) {
  if (Entry* e = find(pid)) {
    e->pass = static_cast<uint32_t>(pass_);
    if (e->fd[which]) {
      ++reads_;
      if (PreadAll(e->fd[which].get(), buf, kNames[which], FileShape::kOneRecord).ok()) {
        return {buf.view(), Error(), 0, true};
      }
      // The process behind the descriptor is gone (ESRCH), or the read failed: drop the
      // descriptor and read by path, which finds the pid's current process, if any.
      e->fd[which].reset();
      closed(1);
    }
  }
  // `e` must not be used past this point, as keeping the new file can reallocate the entries.
  return openAndRead(pid, which, buf);
}

uint32_t PidFiles::DescriptorCount(uint32_t pid) {
  if (counting_ == FdCounting::kFdDirSize) {
    struct ::stat st {};
    if (Entry* e = find(pid)) {
      e->pass = static_cast<uint32_t>(pass_);
      if (e->fdDir) {
        // The size of a kept directory of a process that is gone cannot be read (ENOENT): it is
        // opened afresh by path, which finds the pid's current process, if any.
        if (::fstat(e->fdDir.get(), &st) == 0)
          return static_cast<uint32_t>(std::max<off_t>(0, st.st_size));
        dropDir(*e);
      }
    }
    int dir = relPath(pid, "fd");
    // O_PATH is enough for fstat and does not require read permission on the directory itself.
    UniqueFd fd(openRel(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0) return 0;
    // Calls takeSlot rather than mayKeep, so a directory never pushes out another kept descriptor.
    if (Keeping() && takeSlot()) {
      entry(pid).fdDir = std::move(fd);
      ++dirs_;
    }
    return static_cast<uint32_t>(std::max<off_t>(0, st.st_size));
  }
  int dir = relPath(pid, "fdinfo");
  UniqueFd d(openRel(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return 0;
  return countDirectoryEntries(std::move(d));
}

bool PidFiles::WouldKeep(uint32_t pid, Which which) const {
  const Entry* e = find(pid);
  return (e != nullptr && e->fd[which]) || hasRoom(which);
}

void PidFiles::Close(uint32_t pid, Which which) {
  Entry* e = find(pid);
  if (e == nullptr || !e->fd[which]) return;
  e->fd[which].reset();
  closed(1);
}

void PidFiles::SetBudget(size_t max_open) {
  max_open_ = max_open;
  if (open_ <= max_open_) return;
  const size_t held = open_;
  Shed(open_ - max_open_);
  log::Warnf("process files: {} kept files closed to stay within {} kept descriptors", held - open_,
             max_open_);
}

void PidFiles::Shed(size_t n) {
  // The clamp prevents unsigned wraparound: with 5 open and 8 asked for, the target is 0.
  const size_t target = open_ - std::min(n, open_);
  auto close = [&](UniqueFd& fd) {
    if (fd && open_ > target) {
      fd.reset();
      closed(1);
    }
  };
  // The fd directories go first.
  for (Entry& e : entries_) {
    if (open_ <= target) break;
    if (e.fdDir) dropDir(e);
  }
  for (Entry& e : entries_) {
    if (open_ <= target) break;
    for (UniqueFd& fd : e.fd) close(fd);
  }
}

void PidFiles::EndPass() {
  // Runs before the compaction, so entries emptied by a shortage found elsewhere are removed in
  // this same pass.
  if (DescriptorShortages() != shortagesSeen_) LetGo(0);
  // Entries of processes that were read, and that still hold a file, move down over the others.
  const auto pass = static_cast<uint32_t>(pass_);
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    bool holds = false;
    for (UniqueFd& fd : e.fd) {
      if (fd && e.pass != pass) {
        fd.reset();
        closed(1);
      }
      holds = holds || fd;
    }
    if (e.pass != pass) dropDir(e);
    // An entry read in this pass is also dropped if it holds nothing, for example after its file
    // was closed.
    if (!holds && !e.fdDir) continue;
    // With A and C holding files and B empty, C moves from position 2 to 1 and `kept` ends at 2;
    // the erase then cuts the tail.
    if (kept != i) entries_[kept] = std::move(e);
    ++kept;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
  // Must follow the erase, since the moves above changed the positions that the index stores.
  index_.Rebuild(kept, [this](uint32_t i) { return entries_[i].pid; });
  if (dirCursor_ >= kept) dirCursor_ = 0;
  if (backoff_ > 0) --backoff_;
  ++pass_;
}

// The cap takes over for large limits: 4096 gives 3072, while 33792 and 524288 both give 32768.
size_t KeptFilesBudget(uint64_t limit) {
  return std::min(KeptDescriptorBudget(limit), kMaxKeptProcessFiles);
}

}  // namespace qn::sys::ps
