// Hashes, message authentication, RSA signing and text encodings over the one crypto library the
// agent links (mbedTLS). Used for host identities, request signing and tokens.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qn::crypto {

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

Md5Digest Md5(std::string_view data);
Sha256Digest Sha256(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal.
std::string Hex(std::span<const uint8_t> bytes);
// RFC 4648 base64 with padding, and the URL-safe alphabet without padding (JWT).
std::string Base64(std::string_view data);
std::string Base64Url(std::string_view data);

inline std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An RSASSA-PKCS1-v1_5 signature over SHA-256 of `data` with a PEM private key (PKCS#1 or PKCS#8,
// unencrypted). The error never quotes the key.
Result<std::string> RsaSha256Sign(std::string_view pem_private_key, std::string_view data);

}  // namespace qn::crypto
