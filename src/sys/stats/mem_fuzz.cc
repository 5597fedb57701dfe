// libFuzzer target of the memory and load parsers: any text, as /proc/meminfo, as /proc/vmstat
// or cut in two between them, gives a map or an error, never a crash.
// Seeds: tests/fixtures/proc (meminfo, vmstat, loadavg).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/stats/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qn::sys::stats;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseMemStatusLinux(text, "");
  (void)parseMemStatusLinux("", text);
  const size_t half = text.size() / 2;
  (void)parseMemStatusLinux(text.substr(0, half), text.substr(half));
  (void)parseLoadavgLinux(text);
  return 0;
}
