#include "core/ident/ident.h"

#include <openssl/evp.h>

#include "base/fatal_error.h"

namespace qn::ident {

uint64_t IDFromString(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1 || len < 8) {
    throw FatalError("MD5 digest is not available");
  }
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

}  // namespace qn::ident
