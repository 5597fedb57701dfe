// Where the AWS clients find their settings: the standard environment variables, the shared
// credentials and config files (with profiles) and the process-wide override of the shared
// credentials file. The environment is read through a function, so that tests hand in their
// own and nothing ever writes the process environment.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qn::aws {

// Looks up one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment (getenv; never written by the agent once tasks run).
EnvLookup ProcessEnv();
// A fixed map, for tests.
EnvLookup MapEnv(std::map<std::string, std::string> vars);

inline constexpr std::string_view kDefaultMetadataEndpoint = "http://169.254.169.254";

struct ClientConfig {
  EnvLookup env = ProcessEnv();
  std::string region;  // empty: from the environment or the config file
  // The shared credentials file to read; empty: AWS_SHARED_CREDENTIALS_FILE, else the
  // process-wide override, else ~/.aws/credentials.
  std::string sharedCredentialsFile;
  // The instance-metadata service (AWS_EC2_METADATA_SERVICE_ENDPOINT, AWS_EC2_METADATA_DISABLED).
  std::string metadataEndpoint;
  bool metadataDisabled = false;
  // Limits of one metadata request (the whole handshake included).
  std::chrono::milliseconds metadataTimeout{5000};

  // A configuration from `env`: region from AWS_REGION, AWS_DEFAULT_REGION or the profile of
  // the config file; the metadata settings from their variables.
  static ClientConfig FromEnvironment(EnvLookup env = ProcessEnv());

  // The profile: AWS_PROFILE, AWS_DEFAULT_PROFILE, or "default".
  std::string Profile() const;
  std::string CredentialsFilePath() const;
  std::string ConfigFilePath() const;
  // The endpoint of a service: AWS_ENDPOINT_URL_<SERVICE> (the service id in upper case with
  // blanks as "_"), then AWS_ENDPOINT_URL, then https://<prefix>.<region>.amazonaws.com.
  std::string Endpoint(std::string_view service_id, std::string_view endpoint_prefix) const;
};

// The shared credentials file to use when AWS_SHARED_CREDENTIALS_FILE is unset (settled by the
// credential diagnostics; empty: ~/.aws/credentials). Safe for concurrent use.
void SetSharedCredentialsFileOverride(std::string path);
std::string SharedCredentialsFileOverride();

// One section of an INI-style AWS file: key -> value.
using IniSection = std::map<std::string, std::string>;
// The section `section` of `text` ("default", or "profile NAME" in the config file); nothing
// when absent. Comments (# and ;) and blank lines are skipped; keys are lower-cased.
std::optional<IniSection> ParseIniSection(std::string_view text, std::string_view section);
// Reads a section of a file of at most 1 MiB; nothing when the file or the section is missing.
std::optional<IniSection> ReadIniSection(const std::string& path, std::string_view section);

}  // namespace qn::aws
