// Reading kernel files the way a once-a-second collector needs: into a reused buffer that grows
// to the largest file seen and is never zero-filled (only the bytes read are written), to the
// end of the file whatever size it reports, with a fixed upper bound. A file on procfs or sysfs
// can be kept open and re-read from offset 0, which makes the kernel generate it anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qn::sys {

// Largest kernel file read (a /proc/mounts of tens of thousands of mounts fits).
inline constexpr size_t kMaxKernelFileSize = 64 << 20;

// A growable byte buffer without value-initialisation.
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t initial_capacity = 4096);
  ReadBuffer(ReadBuffer&&) noexcept = default;
  ReadBuffer& operator=(ReadBuffer&&) noexcept = default;

  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }

  // Room for at least `n` more bytes after size(), keeping the content (doubles the capacity).
  void Reserve(size_t n);
  char* end() { return data_.get() + size_; }
  size_t room() const { return capacity_ - size_; }
  void Commit(size_t n) { size_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// How a file is produced: a file of one record (the per-process stat, io and status files) is
// generated whole on each read, so a short read that ends a line is its end and saves the read
// that would return 0; a table (/proc/net/tcp, /proc/mounts) comes in page-sized pieces and is
// read until the kernel returns 0.
enum class FileShape { kTable, kOneRecord };

// Reads all of `fd` from offset 0 with pread into `buf` (replacing its content). `name` names
// the file in the error text ("read <name>: <system text>"). When `errnum` is given it receives
// the errno of a failure (0 on success and for a file over the size limit).
Error PreadAll(int fd, ReadBuffer& buf, std::string_view name, FileShape shape = FileShape::kTable,
               int* errnum = nullptr);

// Opens `path` read-only; errors read "open <path>: <system text>", and `errnum`, when given,
// receives the errno of a failure.
Result<UniqueFd> OpenKernelFile(const std::string& path, int* errnum = nullptr);
// Opens `rel` below the directory `dirfd` (openat; no symbolic link is followed at the last
// component); errors read "open <rel>: <system text>".
Result<UniqueFd> OpenKernelFileAt(int dirfd, const char* rel);
// The same without building an error: the descriptor, or -1 with errno set.
int OpenKernelFd(int dirfd, const char* rel);

// Opens and reads a whole file.
Error ReadKernelFile(const std::string& path, ReadBuffer& buf);
Error ReadKernelFileAt(int dirfd, const char* rel, ReadBuffer& buf);

// Whether the file behind `fd` lives on procfs or sysfs, which generate a file's content anew on
// every read from offset 0: only such files are worth keeping open. A descriptor of any other
// file system (a copied tree, a snapshot) would keep reading a file that was since replaced.
bool RegeneratesOnRead(int fd);

// Running out of descriptors (EMFILE for this process, ENFILE for the host) anywhere in the agent.
// A reader that hits it notes it here; readers that keep files open check the count and let their
// files go, so that the agent's other readers can open theirs. Thread-safe.
// Returns whether `err` is such a shortage (and counts it then).
bool NoteDescriptorShortage(int err);
// The shortages noted since the start.
uint64_t DescriptorShortages();

// A kernel file read once per tick. A file on procfs or sysfs stays open and is re-read from
// offset 0 (saving the open and close); any other file (a fixture, a copy) is opened anew for
// every read, so that its replacement or removal is seen. A read failure closes the file so that
// the next read opens it again.
class KernelFile {
 public:
  explicit KernelFile(std::string path, FileShape shape = FileShape::kTable)
      : path_(std::move(path)), shape_(shape) {}

  struct Outcome {
    Error open;          // the file could not be opened
    int open_errno = 0;  // and why
    Error read;          // it was opened but not read
  };
  Outcome Read(ReadBuffer& buf);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  FileShape shape_;
  UniqueFd fd_;             // kept open only on procfs and sysfs
  bool keep_open_ = false;  // decided when the file is opened
};

}  // namespace qn::sys
