// The local syslog output: each line goes as one message in the BSD form of a local sender,
// "<6>Mmm dd hh:mm:ss tag[pid]: line", over the first local syslog socket that accepts a
// connection (datagram kind first, then stream kind, each at the given paths in order).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "core/task/clock.h"
#include "log/log.h"

namespace qn::log {

// Not safe for concurrent use: the logger serialises its lines.
class SyslogWriter : public LineWriter {
 public:
  // Connects at once; "Unix syslog delivery error" when no socket accepts. `clock` stamps the
  // messages and must outlive the writer.
  static Result<std::unique_ptr<SyslogWriter>> Dial(std::string tag, std::vector<std::string> paths,
                                                    task::Clock& clock = task::RealClock());

  // Sends one message; a failed send reconnects once and retries. Errors are returned for tests;
  // WriteLine ignores them.
  Error Send(std::string_view line);
  void WriteLine(std::string_view line) override;

 private:
  SyslogWriter(std::string tag, std::vector<std::string> paths, task::Clock& clock);
  Error Connect();
  Error SendOnce(const std::string& message);

  std::string tag_;
  std::vector<std::string> paths_;
  task::Clock& clock_;
  UniqueFd fd_;
};

// The message for `line` at local time `t` ("<6>Dec 14 13:12:04 tag[pid]: line\n"; a day below
// 10 is padded with a blank).
std::string SyslogMessage(std::string_view tag, int pid, std::chrono::system_clock::time_point t,
                          std::string_view line);

}  // namespace qn::log
