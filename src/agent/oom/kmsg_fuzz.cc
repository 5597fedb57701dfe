// libFuzzer target of the kernel record parsers (clang builds): any record text gives a result
// or none, never a crash. Seeds: testdata/memcg_oom_kill.txt.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/oom/kmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view record(reinterpret_cast<const char*>(data), size);
  std::string_view message = qn::agent::oom::recordMessage(record);
  (void)qn::agent::oom::isOomInvocation(message);
  (void)qn::agent::oom::parseKilledProcess(message);
  (void)qn::agent::oom::decodeEscapes(record);
  return 0;
}
