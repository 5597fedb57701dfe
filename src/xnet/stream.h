// Byte streams of the transport: a non-blocking TCP socket and a TLS session (mbedTLS) layered
// over another stream, so that TLS can run over a plain socket, a SOCKS tunnel, a CONNECT tunnel
// or a TLS connection to an HTTPS proxy. Nothing here blocks: a call that cannot go on says which
// readiness of the socket it waits for, and the caller polls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

struct mbedtls_ssl_config;
struct mbedtls_ssl_context;

namespace qn::xnet {

class RootCerts;

struct IoResult {
  enum Status { kOk, kWantRead, kWantWrite, kEof, kError };
  Status status = kOk;
  size_t n = 0;       // bytes moved when kOk
  std::string error;  // when kError
  static IoResult Want(Status s) { return {s, 0, {}}; }
  static IoResult Fail(std::string why) { return {kError, 0, std::move(why)}; }
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual IoResult Read(char* buf, size_t n) = 0;
  virtual IoResult Write(const char* buf, size_t n) = 0;
  // Bytes already decoded and waiting inside the stream (readable without the socket).
  virtual size_t Buffered() const { return 0; }
  // The socket underneath everything.
  virtual int fd() const = 0;
};

// A connected non-blocking socket.
class SocketStream : public Stream {
 public:
  explicit SocketStream(UniqueFd fd) : fd_(std::move(fd)) {}
  IoResult Read(char* buf, size_t n) override;
  IoResult Write(const char* buf, size_t n) override;
  int fd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Client TLS settings shared by every connection of one transport: the trusted roots, or no
// checks at all with skip_certs. Read-only once made, so threads share it.
class TlsConfig {
 public:
  static Result<std::shared_ptr<TlsConfig>> Make(std::shared_ptr<const RootCerts> roots,
                                                 bool skip_certs);
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  bool skip_certs() const { return skipCerts_; }
  // The trusted roots; null when none are set (then no chain is trusted).
  const RootCerts* roots() const { return roots_.get(); }
  mbedtls_ssl_config* raw() { return conf_.get(); }

 private:
  TlsConfig() = default;
  struct Free {
    void operator()(mbedtls_ssl_config* c) const;
  };
  std::unique_ptr<mbedtls_ssl_config, Free> conf_;
  std::shared_ptr<const RootCerts> roots_;
  bool skipCerts_ = false;
};

// A TLS client session over `lower`. `host` is the server's name (sent as SNI and checked
// against the certificate) or an IP address (checked against the certificate's IP entries).
class TlsStream : public Stream {
 public:
  static Result<std::unique_ptr<TlsStream>> Make(std::shared_ptr<TlsConfig> config,
                                                 std::unique_ptr<Stream> lower,
                                                 const std::string& host);

  // kOk once the handshake is done and the certificate accepted; kWant* to poll and call again.
  IoResult Handshake();
  IoResult Read(char* buf, size_t n) override;
  IoResult Write(const char* buf, size_t n) override;
  size_t Buffered() const override;
  int fd() const override { return lower_->fd(); }

 private:
  TlsStream() = default;
  friend struct TlsBio;
  IoResult Checked(int rc);
  IoResult VerifyPeer();

  std::shared_ptr<TlsConfig> config_;
  std::unique_ptr<Stream> lower_;
  struct Free {
    void operator()(mbedtls_ssl_context* c) const;
  };
  std::unique_ptr<mbedtls_ssl_context, Free> ssl_;
  std::string host_;
  bool hostIsIP_ = false;
  IoResult::Status lowerWants_ = IoResult::kOk;  // what the lower stream waited for last
  std::string lowerError_;
};

// The text of a TLS failure as users know it from other clients.
std::string TlsErrorText(int rc);

}  // namespace qn::xnet
