// libFuzzer target of the /proc/stat and /proc/cpuinfo parsers (clang builds): any text gives a
// map or an error, never a crash. Seeds: tests/fixtures/proc/stat and tests/fixtures/proc/cpuinfo.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/stats/cpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qn::sys::stats::parseCpuStatusLinux(text, qn::sys::stats::CpuTotals{1e9, 1e9});
  (void)qn::sys::stats::parseCpuFreqLinux(text);
  return 0;
}
