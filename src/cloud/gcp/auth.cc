/*
 * Finds Google credentials and turns them into OAuth access tokens. FindDefaultCredentials picks a
 * key file or the metadata server, and CredentialsFromJSON maps a file's type to a fetcher; both
 * wrap the fetcher in a TokenSource. Callers then ask that source for a token: it answers from its
 * cache, or has the fetcher make one HTTP request whose answer goes through parseTokenAnswer.
 * Nothing is fetched from a token endpoint until that first call, so credentials that load without
 * error may still be refused later.
 */
#include "cloud/gcp/auth.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/client.h"
#include "base/file.h"
#include "base/json_input.h"
#include "base/unique_fd.h"
#include "cloud/gcp/http_util.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "xnet/http.h"

namespace qn::cloud::gcp {
namespace {

using nlohmann::json;

constexpr size_t kMaxKeyFileBytes = 64 << 10;
// Google accepts an assertion lifetime of one hour at most, so this cannot be raised.
constexpr std::chrono::seconds kJwtLifetime{3600};

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// Reads a small regular file; errors name the path only.
Result<std::string> readKeyFile(const std::string& path) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging, and the
  // check below can then refuse it. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Error(ErrnoText("open", path, errno));
  struct stat st {};
  // The type is asked of the open descriptor and not of the path, so it belongs to the very file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Error(ErrnoText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{}: not a regular file", path));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(ErrnoText("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked while reading, so a file that grows after the open is bounded too: out never holds
    // more than the limit plus one buffer.
    if (out.size() > kMaxKeyFileBytes) {
      return Error(fmt::format("{}: larger than {} bytes", path, kMaxKeyFileBytes));
    }
  }
  return out;
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into buf; the conversion to the returned string copies it before buf is freed.
    return found->pw_dir;
  }
  return "";
}

// The gcloud user's application-default file (CLOUDSDK_CONFIG moves gcloud's directory).
std::string wellKnownFile() {
  // A directory given here is used even when no home directory can be found. Without either, the
  // empty result tells the caller to skip this source.
  std::string dir = envOr("CLOUDSDK_CONFIG", "");
  if (dir.empty()) {
    std::string home = homeDir();
    if (home.empty()) return "";
    dir = home + "/.config/gcloud";
  }
  return dir + "/application_default_credentials.json";
}

// A missing key and a value of another type both give "", so callers need only one test for empty.
std::string stringField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads {"access_token", "expires_in"} of a token answer. Only the error code and description
// of a refusal are kept (never the body as a whole).
Result<Token> parseTokenAnswer(const xnet::Response& r, std::string_view where,
                               task::Clock& clock) {
  Result<json> parsed = ParseBoundedJSON(r, where);
  // The status is judged before the parse result, so a refusal with an HTML or empty body still
  // reports its status and not a JSON error.
  if (r.status != 200) {
    std::string why;
    if (parsed.ok() && parsed->is_object()) {
      why = ShortText(stringField(*parsed, "error"));
      std::string desc = ShortText(stringField(*parsed, "error_description"));
      // Either part may be missing; with both the text reads like "invalid_grant: Token has been
      // revoked".
      if (!desc.empty()) why += (why.empty() ? "" : ": ") + desc;
    }
    return Error(fmt::format("oauth2: cannot fetch token from {}: status {}{}{}", where, r.status,
                             why.empty() ? "" : " ", why));
  }
  if (!parsed.ok()) return parsed.error().Wrap(fmt::format("oauth2: token answer of {}", where));
  const json& j = *parsed;
  if (!j.is_object())
    return Error(fmt::format("oauth2: token answer of {} is not an object", where));
  std::string token = stringField(j, "access_token");
  // A control character such as a line break would corrupt an HTTP header carrying the token, so
  // such a token is treated like a missing one.
  if (token.empty() || HasControlCharacters(token)) {
    return Error(fmt::format("oauth2: token answer of {} has no usable access_token", where));
  }
  // One hour is assumed when expires_in is absent, is neither an integer nor a string, or is a
  // string that does not parse. A value that was read must lie between 1 and 604800 seconds (seven
  // days), or the whole answer is refused.
  int64_t expires_in = 3600;
  if (auto it = j.find("expires_in"); it != j.end()) {
    if (it->is_number_integer()) {
      expires_in = it->get<int64_t>();
    } else if (it->is_string()) {
      Result<int64_t> v = ParseInt(it->get<std::string>());
      if (v.ok()) expires_in = *v;
    }
  }
  if (expires_in <= 0 || expires_in > 86400 * 7) {
    return Error(fmt::format("oauth2: token answer of {} has an invalid expires_in", where));
  }
  // The expiry is on the monotonic clock, as is the comparison in AccessToken, so setting the
  // system time neither prolongs nor shortens a cached token.
  return Token{std::move(token), clock.Monotonic() + std::chrono::seconds(expires_in)};
}

Result<Token> postForm(const std::string& token_uri, const std::string& form,
                       const task::Done* cancel, task::Clock& clock) {
  // The secrets travel in the body and not in the URL, which matters because the URL is repeated
  // in error messages.
  xnet::Request req{.method = "POST",
                    .url = token_uri,
                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                {"Accept", "application/json"}},
                    .body = form,
                    .timeout = kTokenTimeout,
                    .cancel = cancel,
                    .max_body = kMaxAnswerBytes};
  Result<xnet::Response> r = xnet::Do(req);
  if (!r.ok()) return r.error().Wrap("oauth2: cannot fetch token");
  return parseTokenAnswer(*r, token_uri, clock);
}

// Trades a self-signed JWT for an access token. Each Fetch signs a new JWT with the current wall
// time, since an earlier one may have expired. The token URI serves as both the audience claim and
// the address posted to, and the two have to agree.
class ServiceAccountFetcher final : public TokenFetcher {
 public:
  ServiceAccountFetcher(std::string pem, std::string key_id, std::string email,
                        std::string token_uri, task::Clock& clock)
      : pem_(std::move(pem)),
        key_id_(std::move(key_id)),
        email_(std::move(email)),
        token_uri_(std::move(token_uri)),
        clock_(clock) {}

  Result<Token> Fetch(const task::Done* cancel) override {
    ASSIGN_OR_RETURN(std::string jwt,
                     MakeServiceAccountJWT(pem_, key_id_, email_, kMonitoringReadScope, token_uri_,
                                           clock_.Now()));
    std::string form =
        "grant_type=" + api::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
        "&assertion=" + api::QueryEscape(jwt);
    return postForm(token_uri_, form, cancel, clock_);
  }

 private:
  const std::string pem_, key_id_, email_, token_uri_;
  // Held by reference: the clock must outlive this fetcher and the TokenSource that owns it.
  task::Clock& clock_;
};

// Trades a stored refresh token for an access token. The fields never change after construction,
// so each Fetch sends the same refresh token.
class RefreshTokenFetcher final : public TokenFetcher {
 public:
  RefreshTokenFetcher(std::string client_id, std::string client_secret, std::string refresh_token,
                      std::string token_uri, task::Clock& clock)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)),
        token_uri_(std::move(token_uri)),
        clock_(clock) {}

  Result<Token> Fetch(const task::Done* cancel) override {
    // Each value is escaped because characters such as "+", "&" or "=" would otherwise change how
    // the form is split and decoded.
    std::string form =
        "client_id=" + api::QueryEscape(client_id_) +
        "&client_secret=" + api::QueryEscape(client_secret_) +
        "&grant_type=refresh_token&refresh_token=" + api::QueryEscape(refresh_token_);
    return postForm(token_uri_, form, cancel, clock_);
  }

 private:
  const std::string client_id_, client_secret_, refresh_token_, token_uri_;
  task::Clock& clock_;
};

// Asks the metadata server for a token of the instance's default service account. No secret is
// sent; the Metadata-Flavor header is what the server demands of every such request.
class MetadataFetcher final : public TokenFetcher {
 public:
  MetadataFetcher(MetadataClient md, task::Clock& clock) : md_(std::move(md)), clock_(clock) {}

  Result<Token> Fetch(const task::Done* cancel) override {
    const std::string url =
        "http://" + md_.host() + "/computeMetadata/v1/instance/service-accounts/default/token";
    xnet::Request req{.method = "GET",
                      .url = url,
                      .headers = {{"Metadata-Flavor", "Google"}},
                      .timeout = kMetadataTimeout,
                      .cancel = cancel,
                      .max_body = kMaxAnswerBytes};
    Result<xnet::Response> r = xnet::Do(req);
    if (!r.ok()) return r.error().Wrap("compute: cannot fetch token");
    return parseTokenAnswer(*r, "the metadata server", clock_);
  }

 private:
  MetadataClient md_;
  task::Clock& clock_;
};

Error checkTokenURI(const std::string& uri, std::string_view source) {
  if (!SecureEnoughForSecrets(uri)) {
    return Error(
        fmt::format("{}: token_uri must be an https URL (or http to a loopback address)", source));
  }
  return OkError();
}

}  // namespace

TokenSource::TokenSource(std::unique_ptr<TokenFetcher> fetcher, task::Clock& clock)
    : fetcher_(std::move(fetcher)), clock_(clock) {}

// The lock is held during the fetch, so callers that arrive meanwhile wait and then share the new
// token instead of each requesting their own. A failed fetch caches nothing, and the next call
// tries again.
Result<std::string> TokenSource::AccessToken(const task::Done* cancel) {
  std::lock_guard<std::mutex> lock(mu_);
  // The margin makes a token count as stale before its real end, leaving the caller time to use
  // it. A token whose whole lifetime is within the margin is fetched anew on every call.
  if (have_ && clock_.Monotonic() + kTokenRefreshMargin < cached_.expiry) {
    return cached_.access_token;
  }
  Result<Token> t = fetcher_->Fetch(cancel);
  if (!t.ok()) return t.error();
  cached_ = std::move(*t);
  have_ = true;
  return cached_.access_token;
}

// Only the flag is cleared, which is enough to make the next AccessToken fetch. It takes the same
// lock, so it waits for a fetch in progress and then discards that result.
void TokenSource::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  have_ = false;
}

Result<std::string> MakeServiceAccountJWT(std::string_view pem_private_key,
                                          std::string_view private_key_id,
                                          std::string_view client_email, std::string_view scope,
                                          std::string_view audience, task::WallTime now) {
  json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!private_key_id.empty()) header["kid"] = private_key_id;
  // JWT times are whole seconds since the Unix epoch, hence the wall clock here and not the
  // monotonic one. With iat 1440938160, exp is 1440941760.
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json claims = {{"iss", client_email},
                 {"scope", scope},
                 {"aud", audience},
                 {"iat", iat},
                 {"exp", iat + kJwtLifetime.count()}};
  // The signature covers exactly these bytes, so the same string is reused in the result;
  // serializing the JSON a second time could break the match.
  std::string signing_input =
      crypto::Base64Url(header.dump()) + "." + crypto::Base64Url(claims.dump());
  Result<std::string> sig = crypto::RsaSha256Sign(pem_private_key, signing_input);
  if (!sig.ok()) return sig.error().Wrap("google: signing the service account JWT");
  return signing_input + "." + crypto::Base64Url(*sig);
}

Result<Credentials> CredentialsFromJSON(std::string_view text, std::string_view source,
                                        const LookupOptions& opts) {
  Result<json> parsed = ParseJsonInput(text, 8);
  if (!parsed.ok()) return parsed.error().Wrap(fmt::format("google: credentials {}", source));
  const json& j = *parsed;
  if (!j.is_object()) return Error(fmt::format("google: credentials {}: not an object", source));
  const std::string type = stringField(j, "type");
  // opts.clock must not be null, and it must outlive the returned credentials, whose token source
  // keeps a reference to it.
  task::Clock& clock = *opts.clock;
  if (type == "service_account") {
    std::string email = stringField(j, "client_email");
    std::string key = stringField(j, "private_key");
    if (email.empty() || key.empty()) {
      return Error(fmt::format(
          "google: credentials {}: service account needs client_email and private_key", source));
    }
    std::string token_uri = stringField(j, "token_uri");
    if (token_uri.empty()) token_uri = kDefaultTokenURI;
    // Checked before a fetcher exists, so an unsuitable URI fails when the credentials are loaded
    // and not at the first token request.
    RETURN_IF_ERROR(checkTokenURI(token_uri, fmt::format("google: credentials {}", source)));
    // The PEM key is not parsed here; a malformed one surfaces as a signing error at the first
    // Fetch.
    auto fetcher = std::make_unique<ServiceAccountFetcher>(
        std::move(key), stringField(j, "private_key_id"), std::move(email), token_uri, clock);
    return Credentials{stringField(j, "project_id"), type,
                       std::make_shared<TokenSource>(std::move(fetcher), clock)};
  }
  if (type == "authorized_user") {
    std::string id = stringField(j, "client_id");
    std::string secret = stringField(j, "client_secret");
    std::string refresh = stringField(j, "refresh_token");
    if (id.empty() || secret.empty() || refresh.empty()) {
      return Error(
          fmt::format("google: credentials {}: authorized user needs client_id, client_secret and "
                      "refresh_token",
                      source));
    }
    std::string token_uri = stringField(j, "token_uri");
    if (token_uri.empty()) token_uri = kDefaultTokenURI;
    RETURN_IF_ERROR(checkTokenURI(token_uri, fmt::format("google: credentials {}", source)));
    auto fetcher = std::make_unique<RefreshTokenFetcher>(std::move(id), std::move(secret),
                                                         std::move(refresh), token_uri, clock);
    // The field that holds project_id for a service account takes quota_project_id here; it is
    // empty when the file has none.
    return Credentials{stringField(j, "quota_project_id"), type,
                       std::make_shared<TokenSource>(std::move(fetcher), clock)};
  }
  // A file without a type, or with one that is not a string, also ends here, with an empty type in
  // the message.
  return Error(fmt::format("google: credentials {}: unsupported credentials type {}", source,
                           Quote(ShortText(type))));
}

Result<Credentials> CredentialsFromFile(const std::string& path, const LookupOptions& opts) {
  ASSIGN_OR_RETURN(std::string text, readKeyFile(path));
  return CredentialsFromJSON(text, path, opts);
}

// Tries the environment variable, then the gcloud file, then the metadata server. A source that is
// present but broken ends the search with its error, so a bad key file is never silently replaced
// by another identity.
Result<Credentials> FindDefaultCredentials(const LookupOptions& opts) {
  if (std::string path = envOr("GOOGLE_APPLICATION_CREDENTIALS", ""); !path.empty()) {
    Result<Credentials> c = CredentialsFromFile(path, opts);
    if (!c.ok())
      return c.error().Wrap(
          "google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment "
          "variable");
    return c;
  }
  if (std::string path = wellKnownFile(); !path.empty()) {
    struct stat st {};
    // When stat fails, as it does for a missing file, the search moves on; once it succeeds,
    // errors in reading or parsing the file are final.
    if (::stat(path.c_str(), &st) == 0) {
      Result<Credentials> c = CredentialsFromFile(path, opts);
      if (!c.ok()) return c.error().Wrap("google: error getting credentials using well-known file");
      return c;
    }
  }
  MetadataClient md;
  if (md.OnGCE(opts.cancel)) {
    // The project is fetched right away because it is part of the result, and a failure here fails
    // the lookup. The token is fetched only on demand.
    Result<std::string> project = md.Get("project/project-id", opts.cancel);
    if (!project.ok()) return project.error().Wrap("google: metadata server");
    auto fetcher = std::make_unique<MetadataFetcher>(md, *opts.clock);
    return Credentials{*project, "compute_metadata",
                       std::make_shared<TokenSource>(std::move(fetcher), *opts.clock)};
  }
  return Error(
      "google: could not find default credentials. See "
      "https://cloud.google.com/docs/authentication/external/set-up-adc for more information");
}

MetadataClient::MetadataClient() : host_(envOr("GCE_METADATA_HOST", kDefaultMetadataHost)) {}

bool MetadataClient::OnGCE(const task::Done* cancel) const {
  // The host may come from the environment and is pasted into a URL, so one that contains a slash
  // or a control character is refused before any request is made.
  if (HasControlCharacters(host_) || host_.find('/') != std::string::npos) return false;
  xnet::Request req{.method = "GET",
                    .url = "http://" + host_ + "/",
                    .headers = {{"Metadata-Flavor", "Google"}},
                    .timeout = kMetadataTimeout,
                    .cancel = cancel,
                    .max_body = 4096};
  Result<xnet::Response> r = xnet::Do(req);
  if (!r.ok()) {
    log::Debug("google: no metadata server at ", host_, ": ", r.error().message());
    return false;
  }
  for (const xnet::Header& h : r->headers) {
    // Some other server may answer at this address, so only the echoed header counts and the
    // status is not looked at. The header name is matched without regard to case, its value
    // exactly.
    if (EqualFold(h.name, "Metadata-Flavor") && h.value == "Google") return true;
  }
  return false;
}

Result<std::string> MetadataClient::Get(std::string_view suffix, const task::Done* cancel) const {
  const std::string url = "http://" + host_ + "/computeMetadata/v1/" + std::string(suffix);
  xnet::Request req{.method = "GET",
                    .url = url,
                    .headers = {{"Metadata-Flavor", "Google"}},
                    .timeout = kMetadataTimeout,
                    .cancel = cancel,
                    .max_body = 64 << 10};
  ASSIGN_OR_RETURN(xnet::Response r, xnet::Do(req));
  if (r.status != 200) {
    return Error(fmt::format("metadata: GET {}: status {}", url, r.status));
  }
  // A body_length above the bytes held means that the body was cut at max_body; a truncated value
  // must not pass for the whole one.
  if (r.body_length > r.body.size())
    return Error(fmt::format("metadata: GET {}: answer too large", url));
  // Trimmed first, so that a trailing newline does not trip the control character check.
  std::string v = Trim(r.body);
  if (HasControlCharacters(v)) return Error(fmt::format("metadata: GET {}: invalid answer", url));
  return v;
}

bool SecureEnoughForSecrets(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(host)) {
      std::string_view after = rest.substr(host.size());
      if (after.empty() || after[0] == ':' || after[0] == '/') return true;
    }
  }
  return false;
}

}  // namespace qn::cloud::gcp
