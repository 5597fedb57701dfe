#include "runtime/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "log/log.h"

namespace qn::runtime {
namespace {

// Descriptors of taken locks. Never closed: closing one would release its lock.
std::mutex g_lock_mu;
std::vector<int>* g_lock_fds = new std::vector<int>();  // guarded by g_lock_mu; never freed

}  // namespace

Error MkdirAll(const std::string& dir, mode_t mode) { return qn::MkdirAll(dir, mode); }

Error LockFile_NoBlock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Error();
    if (errno != EINTR) return Error(std::strerror(errno));
  }
}

Error LockProcess(const std::string& dir, const std::string& name) {
  Error err = MkdirAll(dir);
  if (!err.ok()) log::Fatalf("error creating locking directory ({}): {}", dir, err.message());
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  // O_NOFOLLOW: a symbolic link planted at the lock path must not make us create or lock a
  // file elsewhere. The file is only ever read-only (0400).
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return Error(ErrnoText("open", path, errno));
  {
    std::lock_guard lock(g_lock_mu);
    g_lock_fds->push_back(fd);
  }
  return LockFile_NoBlock(fd);
}

}  // namespace qn::runtime
