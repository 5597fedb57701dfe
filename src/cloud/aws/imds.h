// The EC2 instance-metadata client: the session-token handshake (IMDSv2) with a fall-back to
// plain requests (IMDSv1), each read limited in time as a whole, and the few items the agent
// uses: instance id, identity document, region, IAM information, role credentials.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "base/error.h"
#include "cloud/aws/config.h"
#include "cloud/aws/sigv4.h"

namespace qn::aws {

// The fields of the instance identity document that the agent reads.
struct InstanceIdentityDocument {
  std::string InstanceID;
  std::string Region;
  std::string InstanceType;
  std::string AccountID;
  std::string AvailabilityZone;
  std::string ImageID;
  std::string PrivateIP;
};

// The instance profile's information (iam/info).
struct IAMInfo {
  std::string Code;
  std::string LastUpdated;
  std::string InstanceProfileArn;
  std::string InstanceProfileID;
};

class MetadataClient {
 public:
  explicit MetadataClient(const ClientConfig& config);

  // The text of one item under /latest/ ("meta-data/instance-id"). A disabled service, an
  // answer other than 200 and a transport failure are errors; the whole read (token included)
  // ends within the configured time-out.
  Result<std::string> Get(std::string_view path);

  Result<std::string> InstanceID() { return Get("meta-data/instance-id"); }
  Result<InstanceIdentityDocument> IdentityDocument();
  Result<std::string> Region() { return Get("meta-data/placement/region"); }
  Result<IAMInfo> GetIAMInfo();
  // The credentials of the instance profile's role.
  Result<Credentials> RoleCredentials();

 private:
  // A session token, or "" to read without one (the service does not offer tokens).
  Result<std::string> token(std::chrono::steady_clock::time_point deadline);

  std::string endpoint_;
  bool disabled_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::string token_;                                 // guarded by mu_
  std::chrono::steady_clock::time_point tokenUntil_;  // guarded by mu_
  bool v1Only_ = false;                               // guarded by mu_
};

// Decoders of the service's JSON answers (bounded; errors never quote the answer).
Result<InstanceIdentityDocument> ParseIdentityDocument(std::string_view json);
Result<IAMInfo> ParseIAMInfo(std::string_view json);
Result<Credentials> ParseRoleCredentials(std::string_view json);

}  // namespace qn::aws
