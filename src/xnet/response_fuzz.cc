// libFuzzer target: the response reader takes any bytes, cut into pieces at any place, and
// either reads a response or reports a malformed one; it never crashes or keeps more body than
// asked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xnet/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the piece size (how the bytes arrive) and whether it answers a HEAD.
  size_t piece = 1 + (data[0] & 0x3f);
  bool head = (data[0] & 0x40) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  qn::xnet::ResponseParser parser(head, 64);
  qn::Error err;
  while (err.ok() && !rest.empty()) {
    size_t n = rest.size() < piece ? rest.size() : piece;
    err = parser.Feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (err.ok() && !parser.complete()) err = parser.Eof();
  if (parser.response().body.size() > 64) __builtin_trap();
  if (err.ok() && !parser.complete()) __builtin_trap();
  return 0;
}
