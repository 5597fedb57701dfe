// Socket-level building blocks of the dialers: host/port and IP address forms, a TCP dial with
// its own deadline, and reads/writes of whole buffers under a deadline. Texts follow the forms
// operators know from other agents ("dial tcp 127.0.0.1:1: connect: connection refused").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qn::proxy {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host, port;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port". Errors name the address:
// "address x: missing port in address", "address x: too many colons in address", ...
Result<HostPort> SplitHostPort(std::string_view address);
// Joins a host and port, bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address in 16-byte form (IPv4 as IPv4-mapped IPv6).
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const IP&) const = default;
  // True for IPv4 and IPv4-mapped addresses.
  bool Is4() const;
};
// Parses dotted IPv4 or textual IPv6 (no zone); nullopt for anything else.
std::optional<IP> ParseIP(std::string_view text);

struct IPNet {
  IP ip;       // masked network address
  int bits{};  // prefix length in the 16-byte form
  bool v4{};   // written as an IPv4 network
  bool Contains(const IP& ip) const;
};
// Parses "10.0.0.0/8" or "fd00::/8"; nullopt for anything else.
std::optional<IPNet> ParseCIDR(std::string_view text);

struct DialOptions {
  std::chrono::milliseconds timeout{30000};  // connect deadline; 0 = none
  std::chrono::milliseconds keep_alive{0};   // TCP keep-alive period; 0 = system default
};

// Resolves `address` and connects to it over "tcp", "tcp4" or "tcp6", trying each resolved
// address until one answers or the deadline passes. The socket returned is connected and in
// non-blocking mode.
Result<UniqueFd> DialTCP(std::string_view network, std::string_view address,
                         const DialOptions& options);

// Writes all of `data` to a non-blocking socket before `deadline` (none if nullopt).
Error WriteAll(int fd, std::string_view data, std::optional<Clock::time_point> deadline);
// Reads exactly `n` bytes; "EOF" when nothing came, "unexpected EOF" when cut short,
// "i/o timeout" at the deadline.
Error ReadFull(int fd, void* buf, size_t n, std::optional<Clock::time_point> deadline);

// The text of an errno value in lower case ("connection refused").
std::string ErrnoText(int err);

}  // namespace qn::proxy
