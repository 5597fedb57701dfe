#include "xnet/roots.h"

#include <mbedtls/x509_crt.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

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

void RootCerts::Free::operator()(mbedtls_x509_crt* c) const {
  mbedtls_x509_crt_free(c);
  delete c;
}

RootCerts::RootCerts() : chain_(new mbedtls_x509_crt) { mbedtls_x509_crt_init(chain_.get()); }
RootCerts::~RootCerts() = default;

size_t RootCerts::AddPEM(std::string_view pem) {
  // PEM input must end with its terminating NUL, counted in the length.
  std::string text(pem);
  mbedtls_x509_crt parsed;
  mbedtls_x509_crt_init(&parsed);
  // A damaged certificate is skipped; the rest of the bundle is still read.
  (void)mbedtls_x509_crt_parse(&parsed, reinterpret_cast<const unsigned char*>(text.c_str()),
                               text.size() + 1);
  size_t added = takeNew(&parsed);
  mbedtls_x509_crt_free(&parsed);
  return added;
}

size_t RootCerts::AddFile(const std::string& path) {
  mbedtls_x509_crt parsed;
  mbedtls_x509_crt_init(&parsed);
  (void)mbedtls_x509_crt_parse_file(&parsed, path.c_str());
  size_t added = takeNew(&parsed);
  mbedtls_x509_crt_free(&parsed);
  return added;
}

// Hosts commonly name the same certificates twice (the bundle file and the directory it was
// made from): each parsed root costs a couple of kilobytes for the life of the process, so a
// certificate already held is not taken again.
size_t RootCerts::takeNew(const mbedtls_x509_crt* parsed) {
  size_t added = 0;
  for (const mbedtls_x509_crt* c = parsed; c != nullptr && c->version != 0; c = c->next) {
    bool held = false;
    for (const mbedtls_x509_crt* h = chain_.get(); h != nullptr && h->version != 0; h = h->next) {
      if (h->raw.len == c->raw.len && std::memcmp(h->raw.p, c->raw.p, c->raw.len) == 0) {
        held = true;
        break;
      }
    }
    if (held || mbedtls_x509_crt_parse_der(chain_.get(), c->raw.p, c->raw.len) != 0) continue;
    ++added;
  }
  count_ += added;
  return added;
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
