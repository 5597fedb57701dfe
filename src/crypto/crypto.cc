#include "crypto/crypto.h"

#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <fmt/format.h>

#include <memory>

#include "base/fatal_error.h"

namespace qn::crypto {
namespace {

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Md5Digest Md5(std::string_view data) {
  Md5Digest out;
  if (mbedtls_md5_ret(Bytes(data), data.size(), out.data()) != 0) {
    throw FatalError("MD5 digest is not available");
  }
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out;
  if (mbedtls_sha256_ret(Bytes(data), data.size(), out.data(), 0) != 0) {
    throw FatalError("SHA-256 digest is not available");
  }
  return out;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest out;
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (info == nullptr ||
      mbedtls_md_hmac(info, Bytes(key), key.size(), Bytes(data), data.size(), out.data()) != 0) {
    throw FatalError("HMAC-SHA256 is not available");
  }
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  size_t n = 0;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &n,
                            Bytes(data), data.size()) != 0) {
    throw FatalError("base64 encoding failed");
  }
  out.resize(n);
  return out;
}

std::string Base64Url(std::string_view data) {
  std::string out = Base64(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> RsaSha256Sign(std::string_view pem_private_key, std::string_view data) {
  struct Pk {
    mbedtls_pk_context pk;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Pk() {
      mbedtls_pk_init(&pk);
      mbedtls_entropy_init(&entropy);
      mbedtls_ctr_drbg_init(&drbg);
    }
    ~Pk() {
      mbedtls_ctr_drbg_free(&drbg);
      mbedtls_entropy_free(&entropy);
      mbedtls_pk_free(&pk);
    }
  };
  auto ctx = std::make_unique<Pk>();
  // PEM input must be NUL-terminated and its length must count the terminator.
  std::string pem(pem_private_key);
  const bool is_pem = pem.find("-----BEGIN") != std::string::npos;
  size_t len = pem.size() + (is_pem ? 1 : 0);
  if (mbedtls_pk_parse_key(&ctx->pk, Bytes(std::string_view(pem.c_str(), len)), len, nullptr, 0) !=
      0) {
    return Error("private key: not an unencrypted PEM or DER RSA key");
  }
  if (mbedtls_pk_get_type(&ctx->pk) != MBEDTLS_PK_RSA) {
    return Error("private key: not an RSA key");
  }
  static constexpr unsigned char kPersonal[] = "qn-rsa-sign";
  if (mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy, kPersonal,
                            sizeof kPersonal - 1) != 0) {
    return Error("private key: no random source for blinding");
  }
  Sha256Digest hash = Sha256(data);
  std::string sig(mbedtls_pk_get_len(&ctx->pk), '\0');
  size_t sig_len = 0;
  int rc = mbedtls_pk_sign(&ctx->pk, MBEDTLS_MD_SHA256, hash.data(), hash.size(),
                           reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                           mbedtls_ctr_drbg_random, &ctx->drbg);
  if (rc != 0) return Error(fmt::format("RSA signing failed (mbedTLS error -0x{:04x})", -rc));
  sig.resize(sig_len);
  return sig;
}

}  // namespace qn::crypto
