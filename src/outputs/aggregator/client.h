// Transport clients towards the local aggregator: an unconnected UDP datagram client, a Unix
// stream-socket client that reconnects after a failure, and an in-memory client for tests.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qn::aggregator {

// The outcome of one write: bytes written and the error, if any.
struct WriteResult {
  size_t n = 0;
  Error err;
};

class Client {
 public:
  virtual ~Client() = default;
  // The destination in text form.
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
  // True when every Write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Drops the current connection, if any; the next Write makes a new one.
  virtual void Reset() = 0;
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// The address that selects the in-memory client, whatever the network.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// network "auto" ("unix" for an address beginning with "/", else "udp"), "udp", "udp4", "udp6"
// or "unix". Any other network is a programming error (qn::FatalError).
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// A datagram socket on an ephemeral local port sending to `address` ("127.0.0.1:8034",
// "[::1]:8034", "localhost:8034").
Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);

// A stream client for the Unix socket at `path`; connects on the first Write.
std::unique_ptr<Client> UnixClient(std::string path);

// The in-memory client: every write is appended to one process-wide buffer (emptied when such a
// client is created), with a line feed added when the bytes do not end with one.
std::unique_ptr<Client> DummyClient();
// A copy of the in-memory client's buffer.
std::string DummyBuffer();

}  // namespace qn::aggregator
