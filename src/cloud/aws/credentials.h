// The default credential chain, in the SDKs' order: the environment (AWS_ACCESS_KEY_ID or
// AWS_ACCESS_KEY, AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY, AWS_SESSION_TOKEN), the shared
// credentials file and then the config file for the profile, then the instance role through the
// metadata service. Temporary credentials are cached until five minutes before they expire.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "cloud/aws/config.h"
#include "cloud/aws/imds.h"
#include "cloud/aws/sigv4.h"

namespace qn::aws {

std::optional<Credentials> EnvironmentCredentials(const EnvLookup& env);
// From the profile's section of the shared credentials file, else of the config file.
std::optional<Credentials> SharedFileCredentials(const ClientConfig& config);

class CredentialsProvider {
 public:
  explicit CredentialsProvider(ClientConfig config);
  // The chain's credentials; an error lists why each source failed, never a secret.
  Result<Credentials> Retrieve();

 private:
  ClientConfig config_;
  MetadataClient metadata_;
  std::mutex mu_;
  std::optional<Credentials> cached_;  // guarded by mu_; only instance-role credentials
};

}  // namespace qn::aws
