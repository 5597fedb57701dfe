// libFuzzer target of the parsers of /proc/stat and /proc/cpuinfo and of the operator
// collector's sources (pressure, sockstat, softnet_stat, mdstat, /proc/net/dev's interface list
// and the link attribute files; clang builds): any text gives values or an error, never a crash.
// Seeds: tests/fixtures/proc and tests/fixtures/mdstat.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sys/stats/cpu.h"
#include "sys/stats/link.h"
#include "sys/stats/mdstat.h"
#include "sys/stats/net.h"
#include "sys/stats/pressure.h"
#include "sys/stats/sockstat.h"
#include "sys/stats/softnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qn::sys::stats;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseCpuStatusLinux(text, CpuTotals{1e9, 1e9});
  (void)parseCpuFreqLinux(text);
  (void)parsePressure(text);
  (void)parseSockstat(text);
  (void)parseSockstat6(text);
  (void)parseSoftnetStat(text);
  static std::vector<MdArray> arrays;
  if (parseMdstat(text, arrays).ok()) {
    for (const MdArray& a : arrays) {
      if (a.disks_active > a.disks_total || a.sync_percent < 0 || a.sync_percent > 100) {
        __builtin_trap();
      }
    }
  }
  static std::vector<std::string_view> names;
  (void)listProcNetDevInterfaces(text, names);
  uint64_t mbps = 0;
  (void)parseOperstate(text);
  (void)parseLinkCount(text);
  (void)parseLinkSpeed(text, mbps);
  return 0;
}
