// Google credentials as the Google client libraries find them: a key file named by
// GOOGLE_APPLICATION_CREDENTIALS, the gcloud user's well-known file, then the metadata server of a
// Compute Engine instance. Each gives OAuth access tokens, cached and refreshed before expiry.
// Secrets (private keys, refresh tokens, access tokens) never appear in an error text.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/task/clock.h"
#include "core/task/queue.h"

namespace qn::cloud::gcp {

// The scope asked for with service-account keys: reading Cloud Monitoring.
inline constexpr std::string_view kMonitoringReadScope =
    "https://www.googleapis.com/auth/monitoring.read";
inline constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";
// Where a Compute Engine instance finds its metadata server unless GCE_METADATA_HOST says
// otherwise (an IP literal, so that the lookup needs no name resolution).
inline constexpr std::string_view kDefaultMetadataHost = "169.254.169.254";
// Every request to the metadata server is cut off after this long; a hanging server cannot hold
// up start-up longer.
inline constexpr std::chrono::milliseconds kMetadataTimeout{2000};
// Token requests and their answers.
inline constexpr std::chrono::milliseconds kTokenTimeout{10000};
// A cached token is replaced this long before it expires.
inline constexpr std::chrono::seconds kTokenRefreshMargin{60};

struct Token {
  std::string access_token;
  // Monotonic time after which the token is no longer valid: the lifetime is counted from the
  // answer, whatever the wall clock does meanwhile.
  task::MonoTime expiry;
};

// Fetches fresh tokens from one place (token endpoint, metadata server).
class TokenFetcher {
 public:
  virtual ~TokenFetcher() = default;
  virtual Result<Token> Fetch(const task::Done* cancel) = 0;
};

// The token cache shared by every user of one set of credentials. Thread-safe: one fetch at a
// time, concurrent callers wait for it and share its token.
class TokenSource {
 public:
  TokenSource(std::unique_ptr<TokenFetcher> fetcher, task::Clock& clock);

  // A token valid for at least kTokenRefreshMargin more, fetched when the cached one is not.
  Result<std::string> AccessToken(const task::Done* cancel = nullptr);
  // Drops the cached token (the service refused it).
  void Invalidate();

 private:
  std::unique_ptr<TokenFetcher> fetcher_;
  task::Clock& clock_;
  std::mutex mu_;
  Token cached_;       // guarded by mu_
  bool have_ = false;  // guarded by mu_
};

struct Credentials {
  std::string project_id;  // may be empty (user credentials without a quota project)
  std::string type;        // "service_account", "authorized_user" or "compute_metadata"
  std::shared_ptr<TokenSource> tokens;
};

// Where and how to look.
struct LookupOptions {
  task::Clock* clock = &task::RealClock();
  const task::Done* cancel = nullptr;
};

// The default credentials, in the Google libraries' order. When none of the places has any, the
// error text reads "google: could not find default credentials. ...". A file that exists but
// cannot be used is an error of its own (it names the file, never its contents).
Result<Credentials> FindDefaultCredentials(const LookupOptions& opts = {});

// Credentials from a key file (service account or authorized user).
Result<Credentials> CredentialsFromFile(const std::string& path, const LookupOptions& opts = {});
// The same from the file's text; `source` names it in errors.
Result<Credentials> CredentialsFromJSON(std::string_view text, std::string_view source,
                                        const LookupOptions& opts = {});

// The signed JWT a service account exchanges for a token (RS256, one hour), exposed for tests.
Result<std::string> MakeServiceAccountJWT(std::string_view pem_private_key,
                                          std::string_view private_key_id,
                                          std::string_view client_email, std::string_view scope,
                                          std::string_view audience, task::WallTime now);

// The metadata server of a Compute Engine instance: GCE_METADATA_HOST ("host:port") or
// kDefaultMetadataHost, asked with the Metadata-Flavor header and short time-outs.
class MetadataClient {
 public:
  MetadataClient();  // the host from the environment
  explicit MetadataClient(std::string host) : host_(std::move(host)) {}

  // Whether a metadata server answers (and says it is one) within kMetadataTimeout.
  bool OnGCE(const task::Done* cancel = nullptr) const;
  // The text at "/computeMetadata/v1/" + `suffix` ("project/project-id", "instance/name").
  Result<std::string> Get(std::string_view suffix, const task::Done* cancel = nullptr) const;

  const std::string& host() const { return host_; }

 private:
  std::string host_;
};

// Whether `url` may carry a secret: https, or http to a loopback address (local test peers).
bool SecureEnoughForSecrets(std::string_view url);

}  // namespace qn::cloud::gcp
