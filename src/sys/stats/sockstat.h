// Socket counts and socket buffer memory of /proc/net/sockstat and /proc/net/sockstat6.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace qn::sys::stats {

// /proc/net/sockstat: the "sockets:", "TCP:" and "UDP:" lines. The "mem" fields are in pages.
struct Sockstat {
  uint64_t sockets_used = 0;
  uint64_t tcp_inuse = 0;
  uint64_t tcp_orphan = 0;
  uint64_t tcp_tw = 0;
  uint64_t tcp_alloc = 0;
  uint64_t tcp_mem_pages = 0;
  uint64_t udp_inuse = 0;
  uint64_t udp_mem_pages = 0;
};

// /proc/net/sockstat6: the "TCP6:" and "UDP6:" lines.
struct Sockstat6 {
  uint64_t tcp_inuse = 0;
  uint64_t udp_inuse = 0;
};

// Parse the files; lines of other protocols are skipped. Errors name the missing line ("no TCP:
// line") or the line whose "name value" pairs do not parse ("line <n>: ...").
Result<Sockstat> parseSockstat(std::string_view text);
Result<Sockstat6> parseSockstat6(std::string_view text);

}  // namespace qn::sys::stats
