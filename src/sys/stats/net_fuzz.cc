// libFuzzer target of the network parsers: any text as /proc/net/dev (with and without
// per-interface values) and as /proc/net/snmp or /proc/net/netstat gives values or an error,
// never a crash. Seeds: tests/fixtures/proc/net.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/stats/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qn::sys::stats;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseProcNetDev(text, false);
  (void)parseProcNetDev(text, true);
  (void)parseProcNetCounters(text, snmpCounterSets());
  (void)parseProcNetCounters(text, netstatCounterSets());
  return 0;
}
