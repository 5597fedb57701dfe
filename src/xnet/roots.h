// Trusted TLS roots: the system's (where SSL_CERT_FILE and SSL_CERT_DIR point, as for every
// other TLS client on the host) and the bundle of public roots compiled into the binary (taken at
// build time from the build machine's CA bundle). Each set is parsed once and then shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct mbedtls_x509_crt;

namespace qn::xnet {

// A set of trusted certificates; read-only once made, shared by every connection. A host trusts
// a hundred and fifty roots or more, and a TLS session needs one of them: the set keeps each
// root as its DER bytes only (about 1 KB, where the parsed form costs nearly 3 KB), and parses
// the few whose subject names an issuer of the peer's chain when a session is verified.
class RootCerts {
 public:
  RootCerts();
  ~RootCerts();
  RootCerts(const RootCerts&) = delete;
  RootCerts& operator=(const RootCerts&) = delete;

  // Adds every certificate of a PEM (or DER) text; returns how many were taken (a certificate
  // that does not parse is skipped, and one already held is not taken twice).
  size_t AddPEM(std::string_view pem);
  // Adds every certificate of a file or of the files in a directory; how many were taken.
  size_t AddFile(const std::string& path);
  size_t AddDir(const std::string& path);

  size_t size() const { return roots_.size(); }

  // A parsed chain of the roots whose subject is the issuer of a certificate of `peer` (the
  // chain as received); empty when none is. The caller frees it with mbedtls_x509_crt_free.
  void Candidates(const mbedtls_x509_crt* peer, mbedtls_x509_crt* out) const;

 private:
  struct Root {
    std::string der;
    size_t subject_at = 0;  // the subject's encoded name within der
    size_t subject_len = 0;
  };
  // Takes one certificate in DER form unless it is held already or does not parse.
  bool takeDER(const unsigned char* der, size_t len);

  std::vector<Root> roots_;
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
