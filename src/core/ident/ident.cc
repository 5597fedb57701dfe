/*
 * Folds the first eight digest bytes into an integer, most significant byte first.
 */
#include "core/ident/ident.h"

#include "crypto/crypto.h"

namespace qn::ident {

uint64_t IDFromString(std::string_view text) {
  const crypto::Md5Digest digest = crypto::Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

}  // namespace qn::ident
