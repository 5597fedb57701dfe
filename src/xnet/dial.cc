/*
 * Opens TCP connections through proxy::DialTCP with a connect time-out and keep-alive period, the
 * dialer's method handing its stored settings to the free function.
 */
#include "xnet/dial.h"

#include "base/text.h"
#include "log/log.h"

namespace qn::xnet {

Result<UniqueFd> Dial(bool with_context, std::string_view network, std::string_view address,
                      std::chrono::milliseconds connect_timeout,
                      std::chrono::milliseconds rw_timeout, std::chrono::milliseconds keep_alive) {
  proxy::DialOptions options;
  options.timeout = connect_timeout;
  // Any negative keep_alive selects the derived period, so a connect time-out of 30000 ms gives
  // 22500 ms, while an explicit 0 is passed on as 0.
  options.keep_alive = keep_alive.count() >= 0 ? keep_alive : connect_timeout * 3 / 4;
  auto conn = proxy::DialTCP(network, address, options);
  if (!conn.ok()) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", with_context, network, address,
                FormatDuration(connect_timeout), FormatDuration(rw_timeout),
                conn.error().message());
  }
  return conn;
}

Result<UniqueFd> TimeoutCapableDialer::Dial(std::string_view network, std::string_view address) {
  return xnet::Dial(withContext_, network, address, dialTimeout_, rwTimeout_, keepAlive_);
}

}  // namespace qn::xnet
