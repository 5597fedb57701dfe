#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"

namespace qn::logfile {
namespace {

// The log directory may hold the fault files of the other agents too: not for everyone.
constexpr mode_t kDirMode = 0750;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || s[1] < 'A' || s[1] > 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error OpError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses the part of a backup name after "<file>.": "DDDDDDDD.DDDD" with an optional ".N".
std::optional<backupInfo> ParseBackupSuffix(std::string_view s) {
  if (s.size() < 13 || s[8] != '.') return std::nullopt;
  std::string_view date = s.substr(0, 8), time = s.substr(9, 4), rest = s.substr(13);
  if (!AllDigits(date) || !AllDigits(time)) return std::nullopt;
  backupInfo b;
  b.ts = std::string(s.substr(0, 13));
  if (rest.empty()) return b;
  if (rest[0] != '.' || !AllDigits(rest.substr(1))) return std::nullopt;
  rest.remove_prefix(1);
  int64_t v = 0;
  for (char c : rest) {
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return std::nullopt;  // not a number we can count with: dropped
  }
  b.index = static_cast<int>(v);
  return b;
}

std::string UtcStamp(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}.{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

}  // namespace

backupInfoSlice ListBackups(const std::string& file_name) {
  // The directory is read directly rather than globbed so that shell pattern characters in the
  // path itself do not change what is matched.
  auto slash = file_name.rfind('/');
  std::string dir = slash == std::string::npos ? "." : file_name.substr(0, slash + 1);
  std::string prefix = (slash == std::string::npos ? file_name : file_name.substr(slash + 1)) + ".";
  backupInfoSlice out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    if (auto b = ParseBackupSuffix(name.substr(prefix.size()))) out.push_back(std::move(*b));
  }
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

std::string BackupName(const std::string& file_name, const backupInfo& b) {
  if (b.index == 0) return fmt::format("{}.{}", file_name, b.ts);
  return fmt::format("{}.{}.{}", file_name, b.ts, b.index);
}

logFileWriter::logFileWriter(std::string path, Options opts, task::Clock& clock)
    : fileName_(std::move(path)), opts_(opts), clock_(clock) {}

Result<std::unique_ptr<logFileWriter>> logFileWriter::New(std::string path, Options opts,
                                                          task::Clock& clock) {
  std::unique_ptr<logFileWriter> w(new logFileWriter(std::move(path), opts, clock));
  RETURN_IF_ERROR(w->checkFile(0));
  return w;
}

Result<std::unique_ptr<logFileWriter>> New(std::string path, int64_t max_size, int max_backups,
                                           bool capture_stderr, bool capture_stdout) {
  return logFileWriter::New(std::move(path),
                            Options{max_size, max_backups, capture_stderr, capture_stdout});
}

Error logFileWriter::checkFile(size_t n) {
  if (file_) {
    struct stat st;
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      file_.reset();  // moved or removed: a new file is made below
    } else if (opts_.MaxSize > 0 &&
               static_cast<int64_t>(st.st_size) + static_cast<int64_t>(n) > opts_.MaxSize) {
      file_.reset();
      rotate(clock_.Now());
    }
  }
  if (!file_) return openFile();
  return Error();
}

Error logFileWriter::openFile() {
  // The agent runs as root and the log directory may be writable by others: a symbolic link
  // planted at the path must not make us append to or create a file elsewhere, and a FIFO or
  // device there must neither block the open nor receive our lines. O_NONBLOCK only matters
  // for such special files and is cleared again below.
  auto open = [this] {
    int fd;
    do {
      fd = ::open(fileName_.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                  0640);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = open();
  if (fd < 0 && errno == ENOENT && opened_) {
    // The directory was removed while we ran: make it again as start-up does, so that lines
    // are not lost until someone else does.
    const size_t slash = fileName_.rfind('/');
    if (slash != std::string::npos && slash != 0 &&
        MkdirAll(fileName_.substr(0, slash), kDirMode).ok()) {
      fd = open();
    } else {
      errno = ENOENT;
    }
  }
  if (fd < 0) {
    int err = errno;
    struct stat lst;
    if (err == ELOOP && ::lstat(fileName_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      return Error(fmt::format("open {}: is a symbolic link; not logging through it", fileName_));
    }
    if (err == ENXIO) return Error(fmt::format("open {}: not a regular file", fileName_));
    return OpError("open", fileName_, err);
  }
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return OpError("stat", fileName_, errno);
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("open {}: not a regular file", fileName_));
  int flags = ::fcntl(f.get(), F_GETFL);
  if (flags < 0 || ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return OpError("fcntl", fileName_, errno);
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  opened_ = true;
  // The standard streams follow the current file at every (re)opening. dup2 clears FD_CLOEXEC
  // on the target, so children still inherit them.
  if (opts_.CaptureStderr) ::dup2(f.get(), STDERR_FILENO);
  if (opts_.CaptureStdout) ::dup2(f.get(), STDOUT_FILENO);
  file_ = std::move(f);
  return Error();
}

void logFileWriter::rotate(std::chrono::system_clock::time_point t) {
  std::optional<backupInfoSlice> listed;
  if (opts_.MaxBackups >= 1) {
    listed = ListBackups(fileName_);
    size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;
    if (listed->size() >= static_cast<size_t>(opts_.MaxBackups)) {
      for (size_t i = keep; i < listed->size(); ++i) {
        ::unlink(BackupName(fileName_, (*listed)[i]).c_str());  // failures are ignored
      }
      listed->resize(keep);
    }
  }
  std::string stamp = UtcStamp(t);
  if (!lastBackup_) {
    if (!listed) listed = ListBackups(fileName_);
    lastBackup_ = listed->empty() ? backupInfo{} : listed->front();
  }
  if (lastBackup_->ts == stamp) {
    ++lastBackup_->index;
  } else {
    lastBackup_->ts = stamp;
    lastBackup_->index = 0;
  }
  // A failed rename leaves the file in place; it is found over-size again at the next write.
  ::rename(fileName_.c_str(), BackupName(fileName_, *lastBackup_).c_str());
}

Result<size_t> logFileWriter::Write(std::string_view data) {
  RETURN_IF_ERROR(checkFile(data.size()));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpError("write", fileName_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Error logFileWriter::Close() {
  if (!file_) return Error("no open file");
  int fd = file_.release();
  if (::close(fd) != 0) return OpError("close", fileName_, errno);
  return Error();
}

}  // namespace qn::logfile
