// The single-instance lock: an exclusive advisory lock on a file in the lock directory, taken
// once at start-up and held until the process ends (the descriptor is never closed, so even a
// crash releases it; the file itself stays).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace qn::runtime {

// Creates `dir` and its missing parents with mode 0755 (a failure is a fatal log line,
// "error creating locking directory (<dir>): <error>", exit code 1), opens or creates
// <dir>/<name> read-only with mode 0400 without following a symbolic link at that path, keeps
// the descriptor open for the life of the process and locks it with LockFile_NoBlock. An error
// means the file could not be opened or another process holds the lock.
Error LockProcess(const std::string& dir, const std::string& name);

// Takes an exclusive lock on the whole open file `fd` without waiting.
Error LockFile_NoBlock(int fd);  // NOLINT(readability-identifier-naming)

// Creates `dir` and its missing parents, the parents with mode 0755 and `dir` itself with
// `mode` (both before the umask). Succeeds when `dir` already is a directory.
Error MkdirAll(const std::string& dir, mode_t mode = 0755);

}  // namespace qn::runtime
