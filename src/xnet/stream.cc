/*
 * Moves bytes for the transport over a plain socket or a TLS session, reporting every outcome as
 * an IoResult instead of waiting. TlsStream hands its calls to mbedTLS, which reaches the lower
 * stream through the TlsBio callbacks; these leave in the TlsStream what an mbedTLS code cannot
 * carry, the wanted direction and the error text, and Checked turns them back into an IoResult.
 * Handshake has to be repeated until it returns kOk before data is exchanged, because the trusted
 * roots and IP entries are checked only in its last step, VerifyPeer.
 */
#include "xnet/stream.h"

#include <arpa/inet.h>
#include <mbedtls/asn1.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "xnet/proxy/net.h"
#include "xnet/roots.h"

namespace qn::xnet {

// ---- plain socket ----

IoResult SocketStream::Read(char* buf, size_t n) {
  // Loops only for a call interrupted by a signal (EINTR); every other outcome returns at once.
  for (;;) {
    ssize_t r = ::recv(fd_.get(), buf, n, 0);
    if (r > 0) return {IoResult::kOk, static_cast<size_t>(r), {}};
    // On a stream socket 0 means that the peer has finished sending. A call with n == 0 would look
    // the same, so callers must offer room for at least one byte.
    if (r == 0) return IoResult::Want(IoResult::kEof);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::Want(IoResult::kWantRead);
    return IoResult::Fail("read: " + proxy::ErrnoText(errno));
  }
}

IoResult SocketStream::Write(const char* buf, size_t n) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE would
    // by default end the process. The count sent may be below n; the caller sends the rest.
    ssize_t r = ::send(fd_.get(), buf, n, MSG_NOSIGNAL);
    if (r >= 0) return {IoResult::kOk, static_cast<size_t>(r), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::Want(IoResult::kWantWrite);
    return IoResult::Fail("write: " + proxy::ErrnoText(errno));
  }
}

// ---- TLS ----

namespace {

// One random generator for the process, seeded on first use; the library locks it itself.
mbedtls_ctr_drbg_context* Random() {
  // The static initializer runs once even when threads race for it. A failed seeding is remembered
  // too: every later call returns null, and TlsConfig::Make then fails.
  static mbedtls_ctr_drbg_context* drbg = [] {
    // The generator keeps a pointer to the entropy source and draws on it again when it reseeds,
    // so both stay allocated for the life of the process.
    auto* entropy = new mbedtls_entropy_context;
    auto* d = new mbedtls_ctr_drbg_context;
    mbedtls_entropy_init(entropy);
    mbedtls_ctr_drbg_init(d);
    static constexpr unsigned char kPersonal[] = "qn-os-metrics tls";
    if (mbedtls_ctr_drbg_seed(d, mbedtls_entropy_func, entropy, kPersonal, sizeof kPersonal - 1) !=
        0) {
      mbedtls_ctr_drbg_free(d);
      delete d;
      return static_cast<mbedtls_ctr_drbg_context*>(nullptr);
    }
    return d;
  }();
  return drbg;
}

// The iPAddress entries (4 or 16 bytes) of a certificate's subject alternative names; the TLS
// library checks only names.
bool CertHasIP(const mbedtls_x509_crt& crt, const proxy::IP& want) {
  // Walks the raw DER of the extensions. Each mbedtls_asn1_get_tag call checks tag and length
  // against the given end and moves p to the contents, so malformed data ends the walk with false.
  unsigned char* p = crt.v3_ext.p;
  if (p == nullptr || crt.v3_ext.len == 0) return false;
  const unsigned char* end = p + crt.v3_ext.len;
  size_t len = 0;
  if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
    return false;
  }
  end = p + len;
  while (p < end) {
    size_t ext_len = 0;
    if (mbedtls_asn1_get_tag(&p, end, &ext_len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) !=
        0) {
      return false;
    }
    const unsigned char* ext_end = p + ext_len;
    mbedtls_asn1_buf oid{};
    oid.tag = MBEDTLS_ASN1_OID;
    if (mbedtls_asn1_get_tag(&p, ext_end, &oid.len, MBEDTLS_ASN1_OID) != 0) return false;
    oid.p = p;
    p += oid.len;
    // The critical flag may be absent from the encoding. The call then leaves p in place, which is
    // why its result can be ignored.
    int critical = 0;
    (void)mbedtls_asn1_get_bool(&p, ext_end, &critical);
    size_t value_len = 0;
    if (mbedtls_asn1_get_tag(&p, ext_end, &value_len, MBEDTLS_ASN1_OCTET_STRING) != 0) {
      return false;
    }
    if (MBEDTLS_OID_CMP(MBEDTLS_OID_SUBJECT_ALT_NAME, &oid) == 0) {
      unsigned char* q = p;
      const unsigned char* q_end = p + value_len;
      size_t names_len = 0;
      if (mbedtls_asn1_get_tag(&q, q_end, &names_len,
                               MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
        return false;
      }
      q_end = q + names_len;
      while (q < q_end) {
        unsigned char tag = *q++;
        size_t name_len = 0;
        if (mbedtls_asn1_get_len(&q, q_end, &name_len) != 0) return false;
        // Within the alternative names, context tag 7 (byte 0x87) marks an iPAddress entry; names
        // and other kinds are stepped over.
        if (tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7)) {
          proxy::IP ip;
          if (name_len == 4) {
            ip.bytes[10] = ip.bytes[11] = 0xff;
            std::memcpy(&ip.bytes[12], q, 4);
            if (ip == want) return true;
          } else if (name_len == 16) {
            std::memcpy(ip.bytes.data(), q, 16);
            if (ip == want) return true;
          }
        }
        q += name_len;
      }
    }
    // Jumps to the end of this extension however much of it was read, so the next round starts on
    // an extension boundary.
    p = const_cast<unsigned char*>(ext_end);
  }
  return false;
}

// Compares the encoded issuer and subject names only; the signature is not checked. It serves to
// choose the wording in VerifyText, not to decide trust.
bool SelfSigned(const mbedtls_x509_crt& c) {
  return c.issuer_raw.len == c.subject_raw.len &&
         std::memcmp(c.issuer_raw.p, c.subject_raw.p, c.issuer_raw.len) == 0;
}

// The verification failure in the words of the common clients ("SSL certificate problem: ...").
std::string VerifyText(uint32_t flags, const mbedtls_x509_crt* peer, const std::string& host) {
  // Several flags may be set but one reason is given, in the order of these tests: a certificate
  // that is both expired and untrusted is reported as expired.
  if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) {
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'",
                       host);
  }
  std::string why;
  if (flags & MBEDTLS_X509_BADCERT_EXPIRED) {
    why = "certificate has expired";
  } else if (flags & MBEDTLS_X509_BADCERT_FUTURE) {
    why = "certificate is not yet valid";
  } else if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
    // Finds the last certificate the peer sent; a node with version 0 holds no parsed certificate.
    // A lone self-signed one, a chain ending in a self-signed one and a chain whose issuer is not
    // included get different texts.
    const mbedtls_x509_crt* last = peer;
    while (last != nullptr && last->next != nullptr && last->next->version != 0) last = last->next;
    if (peer != nullptr && peer == last && SelfSigned(*peer)) {
      why = "self-signed certificate";
    } else if (last != nullptr && SelfSigned(*last)) {
      why = "self-signed certificate in certificate chain";
    } else {
      why = "unable to get local issuer certificate";
    }
  } else if (flags & MBEDTLS_X509_BADCERT_REVOKED) {
    why = "certificate revoked";
  } else {
    char buf[256] = {};
    mbedtls_x509_crt_verify_info(buf, sizeof buf, "", flags);
    why = buf;
    // The library writes one line for each flag; only the first is kept.
    if (size_t nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
    if (why.empty()) why = "certificate verify failed";
  }
  return "SSL certificate problem: " + why;
}

}  // namespace

std::string TlsErrorText(int rc) {
  switch (rc) {
    case MBEDTLS_ERR_SSL_CONN_EOF:
    case MBEDTLS_ERR_NET_CONN_RESET:
      return "TLS handshake failed: connection closed by the server";
    case MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE:
      return "TLS handshake failed: the server sent a fatal alert";
    case MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION:
      return "TLS handshake failed: the server does not speak TLS 1.2";
    case MBEDTLS_ERR_SSL_NO_USABLE_CIPHERSUITE:
      return "TLS handshake failed: no common cipher suite";
    default:
      break;
  }
  char buf[160] = {};
  mbedtls_strerror(rc, buf, sizeof buf);
  // Library codes are negative, so the sign is flipped for printing: rc = -0x7200 appears as
  // (-0x7200).
  return fmt::format("TLS failure: {} (-0x{:04x})", buf, static_cast<unsigned>(-rc));
}

// The library call releases what the struct refers to but not the struct itself, hence the delete
// after it.
void TlsConfig::Free::operator()(mbedtls_ssl_config* c) const {
  mbedtls_ssl_config_free(c);
  delete c;
}

Result<std::shared_ptr<TlsConfig>> TlsConfig::Make(std::shared_ptr<const RootCerts> roots,
                                                   bool skip_certs) {
  mbedtls_ctr_drbg_context* drbg = Random();
  if (drbg == nullptr) return Error("TLS failure: cannot seed the random generator");
  std::shared_ptr<TlsConfig> c(new TlsConfig());
  c->conf_.reset(new mbedtls_ssl_config);
  // Has to come directly after the allocation: each early return below runs Free, which needs an
  // initialized struct.
  mbedtls_ssl_config_init(c->conf_.get());
  int rc = mbedtls_ssl_config_defaults(c->conf_.get(), MBEDTLS_SSL_IS_CLIENT,
                                       MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return Error(TlsErrorText(rc));
  // Version 3.3 is the wire number of TLS 1.2, the lowest version accepted.
  mbedtls_ssl_conf_min_version(c->conf_.get(), MBEDTLS_SSL_MAJOR_VERSION_3,
                               MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_rng(c->conf_.get(), mbedtls_ctr_drbg_random, drbg);
  c->skipCerts_ = skip_certs;
  if (skip_certs) {
    mbedtls_ssl_conf_authmode(c->conf_.get(), MBEDTLS_SSL_VERIFY_NONE);
  } else {
    // The chain is checked against the trusted roots after the handshake, where the
    // certificate's IP entries are matched too (see VerifyPeer); nothing is sent before that.
    // The handshake itself checks the rest: names, validity, key usage, signatures in the chain.
    mbedtls_ssl_conf_authmode(c->conf_.get(), MBEDTLS_SSL_VERIFY_OPTIONAL);
    // Roots are kept only when certificates are checked. If they are null here, VerifyPeer finds
    // every chain untrusted.
    c->roots_ = std::move(roots);
  }
  return c;
}

// The session points to the config and to its TlsStream. As ssl_ is declared after config_ and
// lower_, it is destroyed before both.
void TlsStream::Free::operator()(mbedtls_ssl_context* c) const {
  mbedtls_ssl_free(c);
  delete c;
}

// The TLS library's view of the lower stream.
struct TlsBio {
  static int Send(void* ctx, const unsigned char* buf, size_t len) {
    auto* s = static_cast<TlsStream*>(ctx);
    IoResult r = s->lower_->Write(reinterpret_cast<const char*>(buf), len);
    return Map(s, r);
  }
  static int Recv(void* ctx, unsigned char* buf, size_t len) {
    auto* s = static_cast<TlsStream*>(ctx);
    IoResult r = s->lower_->Read(reinterpret_cast<char*>(buf), len);
    // The library takes 0 from this callback as the end of the connection and reports
    // MBEDTLS_ERR_SSL_CONN_EOF, which TlsStream::Read turns into kEof.
    if (r.status == IoResult::kEof) return 0;
    return Map(s, r);
  }
  static int Map(TlsStream* s, IoResult& r) {
    switch (r.status) {
      case IoResult::kOk:
        // The callback answers with an int, so a larger count is capped instead of turning
        // negative.
        return static_cast<int>(r.n > 0x7fffffff ? 0x7fffffff : r.n);
      case IoResult::kWantRead:
        s->lowerWants_ = IoResult::kWantRead;
        return MBEDTLS_ERR_SSL_WANT_READ;
      case IoResult::kWantWrite:
        s->lowerWants_ = IoResult::kWantWrite;
        return MBEDTLS_ERR_SSL_WANT_WRITE;
      default:
        // The text is kept because the returned code says nothing of the cause. It is not cleared
        // afterwards, so later failures of this stream report it as well.
        s->lowerError_ = r.error;
        return MBEDTLS_ERR_NET_CONN_RESET;
    }
  }
};

Result<std::unique_ptr<TlsStream>> TlsStream::Make(std::shared_ptr<TlsConfig> config,
                                                   std::unique_ptr<Stream> lower,
                                                   const std::string& host) {
  std::unique_ptr<TlsStream> s(new TlsStream());
  s->config_ = std::move(config);
  s->lower_ = std::move(lower);
  s->host_ = host;
  s->ssl_.reset(new mbedtls_ssl_context);
  mbedtls_ssl_init(s->ssl_.get());
  int rc = mbedtls_ssl_setup(s->ssl_.get(), s->config_->raw());
  if (rc != 0) return Error(TlsErrorText(rc));
  s->hostIsIP_ = proxy::ParseIP(host).has_value();
  // A name goes out as SNI and is checked by the library; an IP address is never sent as SNI
  // and is matched against the certificate after the handshake.
  if (!s->hostIsIP_) {
    rc = mbedtls_ssl_set_hostname(s->ssl_.get(), host.c_str());
    if (rc != 0) return Error(TlsErrorText(rc));
  }
  // The callbacks receive this raw pointer, so the TlsStream must stay at its address; moving the
  // unique_ptr that owns it does not change that.
  mbedtls_ssl_set_bio(s->ssl_.get(), s.get(), TlsBio::Send, TlsBio::Recv, nullptr);
  return s;
}

IoResult TlsStream::Checked(int rc) {
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
    // Over another TLS session the lower stream may want the other direction.
    if (lowerWants_ != IoResult::kOk) return IoResult::Want(lowerWants_);
    return IoResult::Want(rc == MBEDTLS_ERR_SSL_WANT_READ ? IoResult::kWantRead
                                                          : IoResult::kWantWrite);
  }
  // The lower stream's own text goes first; the bare code would be worded as a connection closed
  // by the server.
  if (!lowerError_.empty()) return IoResult::Fail(lowerError_);
  return IoResult::Fail(TlsErrorText(rc));
}

IoResult TlsStream::Handshake() {
  // Cleared before each library call, so that Checked cannot return a direction left from an
  // earlier one.
  lowerWants_ = IoResult::kOk;
  int rc = mbedtls_ssl_handshake(ssl_.get());
  if (rc != 0) return Checked(rc);
  return VerifyPeer();
}

IoResult TlsStream::VerifyPeer() {
  if (config_->skip_certs()) return {};
  uint32_t flags = mbedtls_ssl_get_verify_result(ssl_.get());
  const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(ssl_.get());
  if (peer == nullptr) return IoResult::Fail("SSL certificate problem: no certificate");
  // The handshake ran without trusted roots, so it reports every chain as untrusted: verify the
  // chain again against the roots that name one of its issuers. Every other finding of the
  // handshake stands.
  flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_NOT_TRUSTED);
  // Starts as untrusted and is cleared only once a candidate root is found, so missing roots or an
  // unknown issuer reject the chain.
  uint32_t chain_flags = MBEDTLS_X509_BADCERT_NOT_TRUSTED;
  if (const RootCerts* roots = config_->roots()) {
    mbedtls_x509_crt candidates;
    mbedtls_x509_crt_init(&candidates);
    roots->Candidates(peer, &candidates);
    // The version stays 0 when Candidates added nothing.
    if (candidates.version != 0) {
      chain_flags = 0;
      (void)mbedtls_x509_crt_verify_with_profile(const_cast<mbedtls_x509_crt*>(peer), &candidates,
                                                 nullptr, &mbedtls_x509_crt_profile_default,
                                                 hostIsIP_ ? nullptr : host_.c_str(), &chain_flags,
                                                 nullptr, nullptr);
    }
    mbedtls_x509_crt_free(&candidates);
  }
  // For an expired certificate under a known root the handshake gives 0x09 (expired 0x01,
  // untrusted 0x08). Clearing the latter leaves 0x01, and the second check adds 0x01 again, so the
  // failure reads as expired.
  flags |= chain_flags;
  // No name was given to the library for an IP host, so a missing match is recorded here with the
  // flag used for names.
  if (hostIsIP_) {
    auto ip = proxy::ParseIP(host_);
    if (!ip || !CertHasIP(*peer, *ip)) flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  }
  if (flags != 0) return IoResult::Fail(VerifyText(flags, peer, host_));
  return {};
}

IoResult TlsStream::Read(char* buf, size_t n) {
  lowerWants_ = IoResult::kOk;
  int rc = mbedtls_ssl_read(ssl_.get(), reinterpret_cast<unsigned char*>(buf), n);
  if (rc > 0) return {IoResult::kOk, static_cast<size_t>(rc), {}};
  // A clean close and a connection simply ended both end the stream.
  if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF)
    return IoResult::Want(IoResult::kEof);
  // Map returns this code for a failed lower stream too. With a saved text it is a failure and
  // goes to Checked; without one it counts as the end of the stream.
  if (rc == MBEDTLS_ERR_NET_CONN_RESET && lowerError_.empty()) {
    return IoResult::Want(IoResult::kEof);
  }
  return Checked(rc);
}

IoResult TlsStream::Write(const char* buf, size_t n) {
  lowerWants_ = IoResult::kOk;
  int rc = mbedtls_ssl_write(ssl_.get(), reinterpret_cast<const unsigned char*>(buf), n);
  // May be less than n, as the library sends at most one record per call. After a kWant* result
  // the call must be repeated with the same buffer and length.
  if (rc >= 0) return {IoResult::kOk, static_cast<size_t>(rc), {}};
  return Checked(rc);
}

// These bytes were already taken off the socket, so polling it will not announce them; callers
// need to look here before they wait.
size_t TlsStream::Buffered() const { return mbedtls_ssl_get_bytes_avail(ssl_.get()); }

}  // namespace qn::xnet
