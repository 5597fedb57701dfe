// libFuzzer target of the per-process parsers: any text as a /proc/<pid>/stat line (with every
// field converted), as /proc/<pid>/io, statm, schedstat and status, as /proc/sys/fs/file-nr and as
// a TCP socket table gives a record, zeros or an error, never a crash. Seeds: tests/fuzz/proc_pid.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/log.h"
#include "sys/ps/fds.h"
#include "sys/ps/procstats.h"
#include "sys/ps/socktable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qn::sys::ps;
  static const bool quiet = [] {
    qn::log::SetLevel(qn::log::kDisabled);  // the socket-table reader warns about short lines
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ProcStats s;
  if (newProcStats(1, text, s).ok()) {
    uint64_t sum = s.CommView().size() + s.StateView().size();
    // Unsigned sums: any field value may come back, and none of them may overflow a sum.
    for (int64_t v :
         {s.Ppid(), s.Pgrp(), s.Session(), s.TtyNr(), s.Tpgid(), s.Cutime(), s.Cstime(),
          s.Priority(), s.Nice(), s.NumThreads(), s.ExitSignal(), s.Processor(), s.CGuestTime()}) {
      sum += static_cast<uint64_t>(v);
    }
    for (uint64_t v : {s.Flags(), s.Minflt(), s.Cminflt(), s.Majflt(), s.Cmajflt(), s.Utime(),
                       s.Stime(), s.Itrealvalue(), s.Starttime(), s.Vsize(), s.Rss(), s.Rsslim(),
                       s.Wchan(), s.GuestTime(), s.DelayacctBlkioTicks()}) {
      sum += v;
    }
    (void)sum;
  }
  (void)parseIOstats(text);
  (void)parseStatm(text);
  (void)parseSchedstat(text);
  (void)parseContextSwitches(text);
  (void)parseFileNr(text);
  (void)parseSocketsData(text, "fuzz");
  return 0;
}
