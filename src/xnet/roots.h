// Trusted TLS roots: the system's (where SSL_CERT_FILE and SSL_CERT_DIR point, as for every
// other TLS client on the host) and the bundle of public roots compiled into the binary (taken at
// build time from the build machine's CA bundle). Each set is parsed once and then shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct mbedtls_x509_crt;

namespace qn::xnet {

// A parsed set of trusted certificates; read-only once made, shared by every connection.
class RootCerts {
 public:
  RootCerts();
  ~RootCerts();
  RootCerts(const RootCerts&) = delete;
  RootCerts& operator=(const RootCerts&) = delete;

  // Adds every certificate of a PEM (or DER) text; returns how many were taken (a certificate
  // already held is not taken twice).
  size_t AddPEM(std::string_view pem);
  // Adds every certificate of a file or of the files in a directory; how many were taken.
  size_t AddFile(const std::string& path);
  size_t AddDir(const std::string& path);

  size_t size() const { return count_; }
  // The chain as the TLS library takes it (it only reads it).
  mbedtls_x509_crt* chain() const { return chain_.get(); }

 private:
  struct Free {
    void operator()(mbedtls_x509_crt* c) const;
  };
  // Appends the certificates of a parsed chain that are not held yet; how many were taken.
  size_t takeNew(const mbedtls_x509_crt* parsed);
  std::unique_ptr<mbedtls_x509_crt, Free> chain_;
  size_t count_ = 0;
};

// Where the system's trusted roots are read from. Set from the environment as every
// OpenSSL-based client on the host reads it: SSL_CERT_FILE replaces the default bundle file and
// SSL_CERT_DIR the default directory of certificates (a colon-separated list); a variable that is
// unset or empty leaves its default.
struct SystemRoots {
  std::string file;  // empty: the default bundle file
  std::string dir;   // empty: the default directory
};
SystemRoots SystemRootsFromEnvironment();

// Reads the system's roots: the bundle file and the directories. The default directory is only
// read when no bundle file could be read (it holds the same certificates once more). Fails with
// "no trusted root certificates found" when nothing could be read.
Result<std::shared_ptr<const RootCerts>> LoadSystemRoots(const SystemRoots& where);

// The embedded PEM bundle as built in.
std::string_view EmbeddedRootsPEM();

// Parses every certificate of a PEM text, or fails with "invalid PEM" when none parses.
Result<std::shared_ptr<const RootCerts>> ParseRootsPEM(std::string_view pem);

// Parses the embedded bundle once (under a lock) and returns the roots the transport trusts
// instead of the system's. Raises the fatal error "invalid PEM" when nothing in it parses.
std::shared_ptr<const RootCerts> loadCaRootCerts();

}  // namespace qn::xnet
