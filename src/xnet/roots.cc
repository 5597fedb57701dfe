#include "xnet/roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "log/log.h"

namespace qn::xnet {

Result<std::string> ParseRootsPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return Error("invalid PEM");
  int count = 0;
  // Reads certificate after certificate; a damaged block ends the read like the end of input.
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    if (PEM_write_bio_X509(out.get(), cert) == 1) ++count;
    X509_free(cert);
  }
  ERR_clear_error();
  if (count == 0) return Error("invalid PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

SystemRoots SystemRootsFromEnvironment() {
  SystemRoots r;
  if (const char* f = std::getenv("SSL_CERT_FILE")) r.file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR")) r.dir = d;
  return r;
}

const std::string& loadCaRootCerts() {
  static std::mutex mu;
  static std::string* roots = nullptr;  // guarded by mu; set once, never freed
  std::lock_guard lock(mu);
  if (!roots) {
    auto parsed = ParseRootsPEM(EmbeddedRootsPEM());
    if (!parsed.ok()) log::Panicf("invalid PEM");
    roots = new std::string(std::move(parsed).value());
  }
  return *roots;
}

}  // namespace qn::xnet
