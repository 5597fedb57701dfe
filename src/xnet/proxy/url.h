// The parts of a URL that proxy settings use, parsed the way proxy URLs are commonly written
// ("socks5://user:pass@host:1080", "http://proxy:3128").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qn::proxy {

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // what follows "scheme:" when no "//" comes next
  bool has_user = false;
  std::string user;  // percent-decoded
  bool has_password = false;
  std::string password;  // percent-decoded
  std::string host;      // host or host:port, as written ("[::1]:80")
  std::string path;      // the rest, with query and fragment

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, empty when absent.
  std::string Port() const;
};

// Parses `raw`. Errors read `parse "<url>": <why>`, with any password in the URL replaced by
// "xxxxx" so that the text is safe to log.
Result<URL> ParseURL(std::string_view raw);

// `raw` with the password of its user information replaced by "xxxxx".
std::string RedactURL(std::string_view raw);

}  // namespace qn::proxy
