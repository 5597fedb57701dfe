// Trusted TLS roots: the bundle of public root certificates compiled into the binary (taken at
// build time from the build machine's CA bundle), and its one-time load for the transport.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qn::xnet {

// The embedded PEM bundle as built in.
std::string_view EmbeddedRootsPEM();

// Parses every certificate of a PEM text and writes them back as clean PEM, or fails with
// "invalid PEM" when none parses.
Result<std::string> ParseRootsPEM(std::string_view pem);

// Parses the embedded bundle once (under a lock) and returns the PEM text the transport trusts
// instead of the system's roots. Raises the fatal error "invalid PEM" when nothing in it parses.
const std::string& loadCaRootCerts();

}  // namespace qn::xnet
