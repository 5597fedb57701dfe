/*
 * Returns n random bytes from the kernel as 2n lowercase hex digits; n = 0 gives an empty string.
 */
#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/fatal_error.h"

namespace qn::uuid {

std::string Rand(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked, so each call continues after those already
    // received.
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call before it delivered anything; try again.
      if (errno == EINTR) continue;
      // The kernel's random source is always there on supported systems.
      throw FatalError(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    // High half first: 0xa3 becomes "a3".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace qn::uuid
