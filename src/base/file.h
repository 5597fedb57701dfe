// Reading whole files the way kernel files need: ignore the reported size, read to the end,
// retry on EINTR; and making directories. Errors carry the path and the system's text.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qn {

// Reads the whole file at `path` into `out` (replacing its contents, reusing its capacity).
Error ReadFileInto(const std::string& path, std::string& out);

// Reads the whole file at `path`.
Result<std::string> ReadFile(const std::string& path);

// A read of a small regular file from outside the agent (a configuration, key or state file),
// bounded in size, and where it stopped. Each caller words its own errors from it.
struct BoundedFileRead {
  enum class Stop {
    kNone,        // read whole: `text` holds it
    kOpen,        // open failed (`err`; ELOOP for a link refused by kNoFollow)
    kStat,        // fstat failed (`err`)
    kNotRegular,  // not a regular file (`mode` says what it is)
    kTooLarge,    // more than the bound, by its size or by what was read
    kRead,        // read failed (`err`)
  };
  Stop stop = Stop::kNone;
  int err = 0;
  mode_t mode = 0;  // st_mode, once fstat succeeded
  std::string text;
};

// Opens `path` without blocking (a FIFO or a device cannot hang the caller, and no terminal
// becomes the controlling one), refuses anything but a regular file, and reads it to its end
// when it holds at most `max_bytes` bytes. `open_flags` adds flags to the open (O_NOFOLLOW).
BoundedFileRead ReadRegularFileBounded(const std::string& path, size_t max_bytes,
                                       int open_flags = 0);

// Reads the whole of an open descriptor from offset 0 with pread into `out` (replacing its
// contents, reusing its capacity; only the bytes read are written).
Error PreadAll(int fd, std::string& out);

// "open /x: No such file or directory" style text for errno `err`.
std::string ErrnoText(std::string_view op, std::string_view path, int err);

// Creates `dir` and its missing parents, the parents with mode 0755 and `dir` itself with
// `mode` (both before the umask). Succeeds when `dir` already is a directory.
Error MkdirAll(const std::string& dir, mode_t mode = 0755);

}  // namespace qn
