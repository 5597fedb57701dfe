// libFuzzer target of the text parsers of the disk collectors: any text as /proc/diskstats (with
// and without physical devices named) and as /proc/mounts gives values or an error, never a
// crash. Seeds: tests/fixtures/diskstats, tests/fixtures/mounts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/stats/diskstats.h"
#include "sys/stats/diskusage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qn::sys::stats;
  static const std::vector<std::string> kNone;
  static const std::vector<std::string> kPhysical = {"sda", "vda", "nvme0n1", "dm-0"};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseDisksStatusLinux(text, kNone);
  (void)parseDisksStatusLinux(text, kPhysical);
  (void)parseProcMounts(text);
  return 0;
}
