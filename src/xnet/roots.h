// Trusted TLS roots: the bundle of public root certificates compiled into the binary (taken at
// build time from the build machine's CA bundle), and its one-time load for the transport.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qn::xnet {

// Where the system's trusted roots are read from. Set from the environment as every
// OpenSSL-based client on the host reads it: SSL_CERT_FILE replaces the default bundle file and
// SSL_CERT_DIR the default directory of hashed certificates (a colon-separated list); a variable
// that is unset or empty leaves its default (the TLS library's built-in locations).
struct SystemRoots {
  std::string file;  // empty: the default bundle file
  std::string dir;   // empty: the default directory
};
SystemRoots SystemRootsFromEnvironment();

// The embedded PEM bundle as built in.
std::string_view EmbeddedRootsPEM();

// Parses every certificate of a PEM text and writes them back as clean PEM, or fails with
// "invalid PEM" when none parses.
Result<std::string> ParseRootsPEM(std::string_view pem);

// Parses the embedded bundle once (under a lock) and returns the PEM text the transport trusts
// instead of the system's roots. Raises the fatal error "invalid PEM" when nothing in it parses.
const std::string& loadCaRootCerts();

}  // namespace qn::xnet
