// libFuzzer target: the /metrics server's own parsers of outside text take any bytes. The first
// line is an Accept-Encoding value, the rest a hosts file searched for "localhost". Neither
// crashes; gzip is never allowed by a value that names neither gzip nor "*"; every address found
// is a whole IPv4 or IPv6 address with the port asked for.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "outputs/prometheus/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view encoding = in.substr(0, nl);
  const std::string_view hosts = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  std::string lower(encoding);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (qn::outputs::prometheus::AcceptsGzip(encoding) && lower.find("gzip") == std::string::npos &&
      lower.find('*') == std::string::npos) {
    __builtin_trap();
  }
  for (const auto& a : qn::outputs::prometheus::LookUpHosts(hosts, "localhost", 9717)) {
    if (a.addr.ss_family == AF_INET) {
      const auto& sa = reinterpret_cast<const sockaddr_in&>(a.addr);
      if (a.len != sizeof sa || ntohs(sa.sin_port) != 9717) __builtin_trap();
    } else if (a.addr.ss_family == AF_INET6) {
      const auto& sa = reinterpret_cast<const sockaddr_in6&>(a.addr);
      if (a.len != sizeof sa || ntohs(sa.sin6_port) != 9717) __builtin_trap();
    } else {
      __builtin_trap();
    }
  }
  return 0;
}
