// The rotating log file: appends to one file, reopens it when it was moved or deleted behind our
// back (making its directory again when that was removed after the first opening), renames it to a
// UTC-minute backup ("<path>.YYYYMMDD.hhmm", then ".1", ".2" within the same minute) before a write
// would make it larger than MaxSize, and keeps at most MaxBackups backups. Optionally points the
// process's standard error and output at the current file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "core/task/clock.h"

namespace qn::logfile {

struct Options {
  int64_t MaxSize = 0;  // bytes; 0 or less: no rotation
  int MaxBackups = 0;   // 0 or less: every backup is kept
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// A backup as found on disk: the time stamp part ("20210322.1610") and the suffix number (0 for
// none).
struct backupInfo {
  std::string ts;
  int index = 0;
  friend bool operator==(const backupInfo&, const backupInfo&) = default;
};
using backupInfoSlice = std::vector<backupInfo>;

// The backups of `file_name`, newest first (time stamp descending as text, then index
// descending). Names that do not match "<file>.DDDDDDDD.DDDD[.N]" are ignored; a failed listing
// gives an empty list.
backupInfoSlice ListBackups(const std::string& file_name);
// "<file>.<ts>" or "<file>.<ts>.<index>".
std::string BackupName(const std::string& file_name, const backupInfo& b);

// Not safe for concurrent use: the logger serialises its writes.
class logFileWriter {
 public:
  // Opens the file at once; returns the error of opening it. The path is never opened through
  // a symbolic link, and only a regular file is written to ("open <path>: is a symbolic link;
  // not logging through it", "open <path>: not a regular file"), at start and at every reopen.
  // `clock` names the backups and must outlive the writer.
  static Result<std::unique_ptr<logFileWriter>> New(std::string path, Options opts,
                                                    task::Clock& clock = task::RealClock());

  // Checks the file for a write of data.size() bytes (reopening or rotating it as needed), then
  // appends the data. Returns the count written or the error of opening, inspecting or writing.
  Result<size_t> Write(std::string_view data);

  // Closes the open file and forgets it; "no open file" when none is open. The next Write opens
  // the file again.
  Error Close();

  const std::string& fileName() const { return fileName_; }

 private:
  logFileWriter(std::string path, Options opts, task::Clock& clock);
  Error checkFile(size_t n);
  Error openFile();
  void rotate(std::chrono::system_clock::time_point t);

  std::string fileName_;
  UniqueFd file_;
  dev_t dev_ = 0;  // device and inode of the open file, taken right after opening
  ino_t ino_ = 0;
  Options opts_;
  task::Clock& clock_;
  std::optional<backupInfo> lastBackup_;  // the newest backup as this writer knows it
  bool opened_ = false;                   // a file was opened once: its directory existed
};

// New with the agent's argument order.
Result<std::unique_ptr<logFileWriter>> New(std::string path, int64_t max_size, int max_backups,
                                           bool capture_stderr, bool capture_stdout);

}  // namespace qn::logfile
