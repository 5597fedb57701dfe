#include "xnet/roots.h"

#include <mbedtls/pem.h>
#include <mbedtls/x509_crt.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "log/log.h"

namespace qn::xnet {
namespace {

// Where distributions keep the bundle of trusted roots, and the directory of single
// certificates. The first bundle that can be read wins.
constexpr const char* kDefaultFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL, Amazon Linux
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/ssl/cert.pem",
};
constexpr const char* kDefaultDir = "/etc/ssl/certs";

}  // namespace

RootCerts::RootCerts() = default;
RootCerts::~RootCerts() = default;

bool RootCerts::takeDER(const unsigned char* der, size_t len) {
  const std::string_view bytes(reinterpret_cast<const char*>(der), len);
  for (const Root& r : roots_) {
    if (r.der == bytes) return false;
  }
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  const bool parsed = mbedtls_x509_crt_parse_der(&crt, der, len) == 0;
  Root root;
  if (parsed) {
    root.der.assign(bytes);
    root.subject_at = static_cast<size_t>(crt.subject_raw.p - crt.raw.p);
    root.subject_len = crt.subject_raw.len;
  }
  mbedtls_x509_crt_free(&crt);
  if (!parsed) return false;
  roots_.push_back(std::move(root));
  return true;
}

size_t RootCerts::AddPEM(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  // Not PEM: one certificate in DER form.
  if (pem.find(kBegin) == std::string_view::npos) {
    return takeDER(reinterpret_cast<const unsigned char*>(pem.data()), pem.size()) ? 1 : 0;
  }
  // The PEM reader wants a terminating NUL.
  const std::string text(pem);
  const auto* p = reinterpret_cast<const unsigned char*>(text.c_str());
  size_t left = text.size();
  size_t added = 0;
  while (left > 0) {
    mbedtls_pem_context block;
    mbedtls_pem_init(&block);
    size_t used = 0;
    const int rc = mbedtls_pem_read_buffer(&block, kBegin.data(), "-----END CERTIFICATE-----", p,
                                           nullptr, 0, &used);
    if (rc == 0 && takeDER(block.buf, block.buflen)) ++added;
    mbedtls_pem_free(&block);
    // A damaged block is skipped; the rest of the bundle is still read.
    if (rc == MBEDTLS_ERR_PEM_NO_HEADER_FOOTER_PRESENT || used == 0 || used > left) break;
    p += used;
    left -= used;
  }
  return added;
}

size_t RootCerts::AddFile(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return 0;
  return AddPEM(*text);
}

void RootCerts::Candidates(const mbedtls_x509_crt* peer, mbedtls_x509_crt* out) const {
  for (const Root& r : roots_) {
    const std::string_view subject(r.der.data() + r.subject_at, r.subject_len);
    for (const mbedtls_x509_crt* c = peer; c != nullptr && c->version != 0; c = c->next) {
      const std::string_view issuer(reinterpret_cast<const char*>(c->issuer_raw.p),
                                    c->issuer_raw.len);
      if (issuer == subject) {
        (void)mbedtls_x509_crt_parse_der(out, reinterpret_cast<const unsigned char*>(r.der.data()),
                                         r.der.size());
        break;
      }
    }
  }
}

size_t RootCerts::AddDir(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Hashed directories name each certificate twice (file and hash link): read each file once.
  std::set<fs::path> seen;
  size_t added = 0;
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    fs::path real = fs::canonical(entry.path(), ec);
    if (ec || !fs::is_regular_file(real, ec) || !seen.insert(real).second) continue;
    added += AddFile(real.string());
  }
  return added;
}

SystemRoots SystemRootsFromEnvironment() {
  SystemRoots r;
  if (const char* f = std::getenv("SSL_CERT_FILE")) r.file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR")) r.dir = d;
  return r;
}

Result<std::shared_ptr<const RootCerts>> LoadSystemRoots(const SystemRoots& where) {
  auto roots = std::make_shared<RootCerts>();
  size_t from_file = 0;
  if (!where.file.empty()) {
    from_file = roots->AddFile(where.file);
  } else {
    for (const char* f : kDefaultFiles) {
      if ((from_file = roots->AddFile(f)) > 0) break;
    }
  }
  if (!where.dir.empty()) {
    for (std::string_view d : Split(where.dir, ':')) {
      if (!d.empty()) roots->AddDir(std::string(d));
    }
  } else if (from_file == 0) {
    roots->AddDir(kDefaultDir);
  }
  if (roots->size() == 0) return Error("no trusted root certificates found");
  return std::shared_ptr<const RootCerts>(std::move(roots));
}

Result<std::shared_ptr<const RootCerts>> ParseRootsPEM(std::string_view pem) {
  auto roots = std::make_shared<RootCerts>();
  // Only PEM is accepted here: the bundle is a text of BEGIN/END blocks.
  if (pem.find("-----BEGIN ") == std::string_view::npos || roots->AddPEM(pem) == 0) {
    return Error("invalid PEM");
  }
  return std::shared_ptr<const RootCerts>(std::move(roots));
}

std::shared_ptr<const RootCerts> loadCaRootCerts() {
  static std::mutex mu;
  // Guarded by mu; set once and never freed, so that connections still open at exit find it.
  static auto* roots = new std::shared_ptr<const RootCerts>();
  std::lock_guard lock(mu);
  if (!*roots) {
    auto parsed = ParseRootsPEM(EmbeddedRootsPEM());
    if (!parsed.ok()) log::Panicf("invalid PEM");
    *roots = std::move(parsed).value();
  }
  return *roots;
}

}  // namespace qn::xnet
