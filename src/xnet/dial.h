// Dialing with time-outs: the one place where the transport and the direct dialer of the proxy
// package open TCP connections.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "xnet/proxy/proxy.h"

namespace qn::xnet {

// Connects to `address` over `network` within `connect_timeout`, with a TCP keep-alive period of
// three quarters of it (or `keep_alive` when given). `with_context` says whether the dial serves
// a request that has a deadline of its own (the transport's dials do). `rw_timeout` is the
// read/write time-out of the connection; 0 (the process-wide value) leaves reads and writes to
// the request's own time-outs. A failure is logged at debug level and returned.
Result<UniqueFd> Dial(bool with_context, std::string_view network, std::string_view address,
                      std::chrono::milliseconds connect_timeout,
                      std::chrono::milliseconds rw_timeout,
                      std::chrono::milliseconds keep_alive = std::chrono::milliseconds(-1));

// The direct dialer installed by NetSetup: Dial with a fixed connect time-out. The transport
// also makes one per request (`with_context` true: the dial serves a request with a deadline).
class TimeoutCapableDialer : public proxy::Dialer {
 public:
  TimeoutCapableDialer(std::chrono::milliseconds dial_timeout, std::chrono::milliseconds rw_timeout,
                       std::chrono::milliseconds keep_alive = std::chrono::milliseconds(-1),
                       bool with_context = false)
      : dialTimeout_(dial_timeout),
        rwTimeout_(rw_timeout),
        keepAlive_(keep_alive),
        withContext_(with_context) {}
  Result<UniqueFd> Dial(std::string_view network, std::string_view address) override;

 private:
  std::chrono::milliseconds dialTimeout_;
  std::chrono::milliseconds rwTimeout_;
  std::chrono::milliseconds keepAlive_;
  bool withContext_;
};

}  // namespace qn::xnet
