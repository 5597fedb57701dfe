/*
 * Reads items from the EC2 metadata service over HTTP and decodes its JSON answers. The item
 * methods call Get, which first obtains a session token from token() and then sends the GET, with
 * one deadline covering both. The cached token, its expiry and the flag for token-less reading are
 * shared by all threads using a client; they are touched only under mu_, which is not held while a
 * request runs. The Parse functions need only text, so they work without a client.
 */
#include "cloud/aws/imds.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/aws/client.h"
#include "xnet/http.h"

namespace qn::aws {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxAnswer = 64 * 1024;
// Six hours, the longest life that IMDSv2 grants a token.
constexpr int kTokenTtlSeconds = 21600;

// A missing key and a value that is not a string both give "", so callers cannot tell them apart
// from an empty string.
std::string field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Result<nlohmann::json> parseObject(std::string_view text, std::string_view what) {
  if (text.size() > kMaxAnswer) return Error(fmt::format("{}: answer too large", what));
  // The last argument turns exceptions off: malformed text yields a discarded value, which the
  // next test catches.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Error(fmt::format("{}: answer is not a JSON object", what));
  }
  return j;
}

// The result is zero or negative once the deadline has passed, and less than a whole millisecond
// left also counts as 0. Callers must test it before they send a request.
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left;
}

}  // namespace

MetadataClient::MetadataClient(const ClientConfig& config)
    : endpoint_(config.metadataEndpoint.empty() ? std::string(kDefaultMetadataEndpoint)
                                                : config.metadataEndpoint),
      disabled_(config.metadataDisabled),
      timeout_(config.metadataTimeout) {}

Result<std::string> MetadataClient::token(std::chrono::steady_clock::time_point deadline) {
  {
    // The lock ends before the PUT, so two threads that both find no valid token may each do a
    // handshake; the one that finishes last leaves its token in the cache.
    std::lock_guard<std::mutex> lock(mu_);
    if (v1Only_) return std::string();
    if (!token_.empty() && std::chrono::steady_clock::now() < tokenUntil_) return token_;
  }
  // The handshake may take half of the read's time at most: a proxy that swallows the PUT
  // must leave the plain read its share.
  xnet::Request req{
      .method = "PUT",
      .url = endpoint_ + "/latest/api/token",
      .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kTokenTtlSeconds)}},
      .timeout = std::min(remaining(deadline), timeout_ / 2),
      .max_body = kMaxAnswer};
  // With a time-out of 1000 ms the PUT gets at most 500 ms; on a retry with 300 ms left it gets
  // 300. Nothing is sent once the deadline has passed.
  if (req.timeout <= 0ms) return Error("EC2 metadata: request timed out");
  auto resp = xnet::Do(req);
  if (resp.ok() && resp->status == 200 && !resp->body.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = resp->body;
    // The token counts as expired 60 seconds early, after 21540 s, so that a read does not set out
    // with one about to lapse.
    tokenUntil_ = std::chrono::steady_clock::now() + std::chrono::seconds(kTokenTtlSeconds - 60);
    return token_;
  }
  // No token: a 403/404/405 (the service, or a proxy in front of it, offers none), a PUT that
  // is never answered, or no connection at all. Read without one from now on, as the AWS SDKs
  // do; a plain read answered 401 turns the handshake back on.
  std::lock_guard<std::mutex> lock(mu_);
  // An expired token_ may stay behind here. It does no harm to later reads, because v1Only_ is
  // tested before the cache.
  v1Only_ = true;
  return std::string();
}

Result<std::string> MetadataClient::Get(std::string_view path) {
  if (disabled_) return Error("EC2 metadata: disabled by AWS_EC2_METADATA_DISABLED");
  // Fixed once, so that the handshake, the read and a retry after a 401 all draw on the same time
  // budget.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  ASSIGN_OR_RETURN(std::string tok, token(deadline));
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Built anew on each attempt, so the retry carries only the new token and the time that is
    // still left.
    xnet::Request req{.method = "GET",
                      .url = endpoint_ + "/latest/" + std::string(path),
                      .timeout = remaining(deadline),
                      .max_body = kMaxAnswer};
    if (req.timeout <= 0ms) return Error("EC2 metadata: request timed out");
    if (!tok.empty()) req.headers.push_back({"X-aws-ec2-metadata-token", tok});
    auto resp = xnet::Do(req);
    if (!resp.ok()) return resp.error();
    if (resp->status == 401 && attempt == 0) {
      // With a token: it expired early (the service restarted). Without one: the service wants
      // tokens after all (the handshake failed only for a while). Either way, one new
      // handshake.
      {
        // Both fields must be reset: with either left as it was, token() could return the refused
        // token or "" again without a handshake.
        std::lock_guard<std::mutex> lock(mu_);
        token_.clear();
        v1Only_ = false;
      }
      ASSIGN_OR_RETURN(tok, token(deadline));
      continue;
    }
    if (resp->status != 200) {
      return Error(fmt::format("EC2 metadata: {}: HTTP {}", path, resp->status));
    }
    // An answer longer than the part that was kept is refused rather than returned cut short.
    if (resp->body_length > resp->body.size()) {
      return Error(fmt::format("EC2 metadata: {}: answer too large", path));
    }
    return std::move(resp->body);
  }
  return Error(fmt::format("EC2 metadata: {}: HTTP 401", path));
}

Result<InstanceIdentityDocument> ParseIdentityDocument(std::string_view text) {
  ASSIGN_OR_RETURN(nlohmann::json j, parseObject(text, "EC2 identity document"));
  InstanceIdentityDocument d;
  d.InstanceID = field(j, "instanceId");
  d.Region = field(j, "region");
  d.InstanceType = field(j, "instanceType");
  d.AccountID = field(j, "accountId");
  d.AvailabilityZone = field(j, "availabilityZone");
  d.ImageID = field(j, "imageId");
  d.PrivateIP = field(j, "privateIp");
  return d;
}

Result<IAMInfo> ParseIAMInfo(std::string_view text) {
  ASSIGN_OR_RETURN(nlohmann::json j, parseObject(text, "EC2 IAM info"));
  // Initialised by position, so the order must match the fields of IAMInfo.
  IAMInfo info{field(j, "Code"), field(j, "LastUpdated"), field(j, "InstanceProfileArn"),
               field(j, "InstanceProfileId")};
  // An answer with HTTP 200 can still report a failure in its Code. A missing Code reads as "" and
  // is refused as well.
  if (info.Code != "Success") {
    return Error(fmt::format("EC2 IAM info: failed request, code: {}", info.Code));
  }
  return info;
}

Result<Credentials> ParseRoleCredentials(std::string_view text) {
  ASSIGN_OR_RETURN(nlohmann::json j, parseObject(text, "EC2 role credentials"));
  std::string code = field(j, "Code");
  if (code != "Success") {
    return Error(fmt::format("EC2 role credentials: failed request, code: {}", code));
  }
  // An absent or unreadable Expiration becomes the clock's epoch instead of failing the whole
  // answer.
  Credentials c{
      .AccessKeyID = field(j, "AccessKeyId"),
      .SecretAccessKey = field(j, "SecretAccessKey"),
      .SessionToken = field(j, "Token"),
      .Source = "EC2 instance role",
      .Expires =
          ParseIsoTime(field(j, "Expiration")).value_or(std::chrono::system_clock::time_point{})};
  // Only the two keys are required; an empty session token passes.
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return Error("EC2 role credentials: answer without keys");
  }
  return c;
}

Result<InstanceIdentityDocument> MetadataClient::IdentityDocument() {
  ASSIGN_OR_RETURN(std::string text, Get("dynamic/instance-identity/document"));
  return ParseIdentityDocument(text);
}

Result<IAMInfo> MetadataClient::GetIAMInfo() {
  ASSIGN_OR_RETURN(std::string text, Get("meta-data/iam/info"));
  return ParseIAMInfo(text);
}

Result<Credentials> MetadataClient::RoleCredentials() {
  // The first read lists the role names, the second fetches the credentials of the first one. Each
  // Get has its own deadline, so together they may take twice the configured time-out.
  ASSIGN_OR_RETURN(std::string roles, Get("meta-data/iam/security-credentials/"));
  std::string role = roles.substr(0, roles.find('\n'));
  while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
  if (role.empty()) return Error("EC2 role credentials: no role attached to the instance");
  // The name becomes part of a URL path, so characters that would split the path, begin a query or
  // fragment, or start an escape are refused. Without the cast, bytes from 0x80 up would be
  // negative where char is signed and would be refused too.
  for (char c : role) {
    if (c == '/' || c == '?' || c == '#' || c == '%' || static_cast<unsigned char>(c) < 0x21) {
      return Error("EC2 role credentials: invalid role name");
    }
  }
  ASSIGN_OR_RETURN(std::string text, Get("meta-data/iam/security-credentials/" + role));
  return ParseRoleCredentials(text);
}

}  // namespace qn::aws
