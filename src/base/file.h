// Reading whole files the way kernel files need: ignore the reported size, read to the end,
// retry on EINTR. Errors carry the path and the system's text.
#pragma once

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

}  // namespace qn
