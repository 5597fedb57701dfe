/*
 * Resolves region, profile, file paths and endpoints for the AWS clients, and reads sections of
 * INI-style files. Lookups go through the EnvLookup held in the configuration, and an empty
 * variable counts as unset, so the next source is tried. FromEnvironment fills in the region and
 * metadata settings once; profile, paths and endpoints are worked out anew on each call. The one
 * piece of shared state is the override path for the credentials file, kept behind a mutex.
 */
#include "cloud/aws/config.h"

#include <cstdlib>
#include <mutex>

#include "base/file.h"

namespace qn::aws {
namespace {

std::mutex override_mu;
std::string override_path;  // guarded by override_mu

// Carriage return is stripped too, so files with CRLF line ends parse like the others. The result
// is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Folds "unset" and "set but empty" into the empty string, which the callers take as the sign to
// try their next source.
std::string nonEmpty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v ? *v : std::string();
}

std::string home(const EnvLookup& env) {
  std::string h = nonEmpty(env, "HOME");
  return h.empty() ? std::string("/root") : h;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view doesn't promise, hence the copy. The
    // value is copied out as well, so callers hold no pointer into the environment.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  // The returned function owns the map, so it stays usable after the caller's variables are gone.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

void SetSharedCredentialsFileOverride(std::string path) {
  std::lock_guard<std::mutex> lock(override_mu);
  override_path = std::move(path);
}

std::string SharedCredentialsFileOverride() {
  std::lock_guard<std::mutex> lock(override_mu);
  return override_path;
}

// The lookup has to be stored first, because Profile and ConfigFilePath read through c.env. The
// config file is opened only if neither region variable gives a value; the region stays empty if
// that fails too.
ClientConfig ClientConfig::FromEnvironment(EnvLookup env) {
  ClientConfig c;
  c.env = std::move(env);
  c.region = nonEmpty(c.env, "AWS_REGION");
  if (c.region.empty()) c.region = nonEmpty(c.env, "AWS_DEFAULT_REGION");
  if (c.region.empty()) {
    std::string profile = c.Profile();
    // The config file names its sections "profile NAME" except for plain "default"; the
    // credentials file uses the bare name throughout.
    auto section =
        ReadIniSection(c.ConfigFilePath(), profile == "default" ? profile : "profile " + profile);
    if (section) {
      auto it = section->find("region");
      if (it != section->end()) c.region = it->second;
    }
  }
  c.metadataEndpoint = nonEmpty(c.env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (c.metadataEndpoint.empty()) c.metadataEndpoint = std::string(kDefaultMetadataEndpoint);
  while (!c.metadataEndpoint.empty() && c.metadataEndpoint.back() == '/') {
    c.metadataEndpoint.pop_back();
  }
  std::string disabled = nonEmpty(c.env, "AWS_EC2_METADATA_DISABLED");
  for (char& ch : disabled) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Only the word "true", in any case, disables the service; "1" or "yes" leaves it enabled.
  c.metadataDisabled = disabled == "true";
  return c;
}

std::string ClientConfig::Profile() const {
  std::string p = nonEmpty(env, "AWS_PROFILE");
  if (p.empty()) p = nonEmpty(env, "AWS_DEFAULT_PROFILE");
  return p.empty() ? std::string("default") : p;
}

// An explicit path in the configuration beats the variable, which beats the override; the home
// directory comes last.
std::string ClientConfig::CredentialsFilePath() const {
  if (!sharedCredentialsFile.empty()) return sharedCredentialsFile;
  std::string p = nonEmpty(env, "AWS_SHARED_CREDENTIALS_FILE");
  if (p.empty()) p = SharedCredentialsFileOverride();
  if (p.empty()) p = home(env) + "/.aws/credentials";
  return p;
}

std::string ClientConfig::ConfigFilePath() const {
  std::string p = nonEmpty(env, "AWS_CONFIG_FILE");
  return p.empty() ? home(env) + "/.aws/config" : p;
}

std::string ClientConfig::Endpoint(std::string_view service_id,
                                   std::string_view endpoint_prefix) const {
  std::string var = "AWS_ENDPOINT_URL_";
  for (char ch : service_id) {
    var += ch == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  std::string url = nonEmpty(env, var);
  if (url.empty()) url = nonEmpty(env, "AWS_ENDPOINT_URL");
  if (url.empty()) {
    url = "https://" + std::string(endpoint_prefix) + "." + region + ".amazonaws.com";
  }
  while (url.size() > 8 && url.back() == '/') url.pop_back();
  return url;
}

std::optional<IniSection> ParseIniSection(std::string_view text, std::string_view section) {
  std::optional<IniSection> out;
  bool inside = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = trim(text.substr(i, j - i));
    i = j + 1;
    // Comments are recognised only at the start of a line; a "#" further on stays part of the
    // value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      std::string_view name =
          close == std::string_view::npos ? line.substr(1) : line.substr(1, close - 1);
      inside = trim(name) == section;
      // A section that appears twice is merged: the map is created once and later keys overwrite
      // earlier ones. A header without keys yields an empty map, not nothing.
      if (inside && !out) out.emplace();
      continue;
    }
    if (!inside) continue;
    // The split is at the first "=", so a value may itself contain "=" characters.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    (*out)[key] = std::string(trim(line.substr(eq + 1)));
  }
  return out;
}

std::optional<IniSection> ReadIniSection(const std::string& path, std::string_view section) {
  auto text = ReadFile(path);
  // A file over 1,048,576 bytes is treated just like one that can't be read.
  if (!text.ok() || text->size() > (size_t{1} << 20)) return std::nullopt;
  return ParseIniSection(*text, section);
}

}  // namespace qn::aws
