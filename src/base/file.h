// Reading whole files the way kernel files need: ignore the reported size, read to the end,
// retry on EINTR; and making directories. Errors carry the path and the system's text.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qn {

// Reads the whole file at `path` into `out` (replacing its contents, reusing its capacity).
Error ReadFileInto(const std::string& path, std::string& out);

// Reads the whole file at `path`.
Result<std::string> ReadFile(const std::string& path);

// Reads the whole of an open descriptor from offset 0 with pread into `out` (replacing its
// contents, reusing its capacity; only the bytes read are written).
Error PreadAll(int fd, std::string& out);

// "open /x: No such file or directory" style text for errno `err`.
std::string ErrnoText(std::string_view op, std::string_view path, int err);

// Creates `dir` and its missing parents, the parents with mode 0755 and `dir` itself with
// `mode` (both before the umask). Succeeds when `dir` already is a directory.
Error MkdirAll(const std::string& dir, mode_t mode = 0755);

}  // namespace qn
