/*
 * Walks the credential sources in order and returns the first complete set. Environment and files
 * are read again on each Retrieve, so changed keys take effect at the next call; only
 * instance-role credentials are cached, under the provider's mutex. A source counts only if it has
 * both key id and secret, so halves from different sources are never mixed.
 */
#include "cloud/aws/credentials.h"

#include <fmt/format.h>

namespace qn::aws {
namespace {

// Tries name `a`, then `b` if given; a variable set to the empty string counts as unset, so it
// doesn't hide the second name.
std::string get(const EnvLookup& env, std::string_view a, std::string_view b = {}) {
  auto v = env(a);
  if (v && !v->empty()) return *v;
  if (!b.empty()) {
    v = env(b);
    if (v && !v->empty()) return *v;
  }
  return {};
}

std::optional<Credentials> fromSection(const std::optional<IniSection>& s, std::string source) {
  if (!s) return std::nullopt;
  auto key = s->find("aws_access_key_id");
  auto secret = s->find("aws_secret_access_key");
  if (key == s->end() || secret == s->end() || key->second.empty() || secret->second.empty()) {
    return std::nullopt;
  }
  Credentials c{
      .AccessKeyID = key->second, .SecretAccessKey = secret->second, .Source = std::move(source)};
  // The token is optional: long-term keys have none, and the field then stays empty.
  if (auto tok = s->find("aws_session_token"); tok != s->end()) c.SessionToken = tok->second;
  return c;
}

}  // namespace

std::optional<Credentials> EnvironmentCredentials(const EnvLookup& env) {
  Credentials c{.AccessKeyID = get(env, "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"),
                .SecretAccessKey = get(env, "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"),
                .SessionToken = get(env, "AWS_SESSION_TOKEN"),
                .Source = "environment"};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) return std::nullopt;
  return c;
}

std::optional<Credentials> SharedFileCredentials(const ClientConfig& config) {
  const std::string profile = config.Profile();
  if (auto c = fromSection(ReadIniSection(config.CredentialsFilePath(), profile),
                           "shared credentials file")) {
    return c;
  }
  return fromSection(ReadIniSection(config.ConfigFilePath(),
                                    profile == "default" ? profile : "profile " + profile),
                     "shared config file");
}

// metadata_ is built from the member config_, since the parameter has been moved from by then.
// This relies on config_ being declared before metadata_.
CredentialsProvider::CredentialsProvider(ClientConfig config)
    : config_(std::move(config)), metadata_(config_) {}

Result<Credentials> CredentialsProvider::Retrieve() {
  if (auto c = EnvironmentCredentials(config_.env)) return *c;
  if (auto c = SharedFileCredentials(config_)) return *c;
  // The lock is held during the metadata request too, so concurrent callers wait for one fetch and
  // then find its result in the cache.
  std::lock_guard<std::mutex> lock(mu_);
  // An Expires equal to the epoch means no expiry is known, and the entry is then reused without
  // limit. Otherwise, credentials expiring at 12:00 are served until just before 11:55 and fetched
  // again from then on.
  if (cached_ && (cached_->Expires == std::chrono::system_clock::time_point{} ||
                  std::chrono::system_clock::now() + std::chrono::minutes(5) < cached_->Expires)) {
    return *cached_;
  }
  auto role = metadata_.RoleCredentials();
  if (role.ok()) {
    cached_ = *role;
    return *role;
  }
  return Error(fmt::format(
      "NoCredentialProviders: no valid providers in chain: environment: no keys set; shared "
      "credentials file {}: no keys for profile {}; EC2 instance role: {}",
      config_.CredentialsFilePath(), config_.Profile(), role.error().message()));
}

}  // namespace qn::aws
