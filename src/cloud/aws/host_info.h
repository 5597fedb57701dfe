// The AWS facts that the CloudWatch monitor hands to start-up for the host variables.
#pragma once

#include <map>
#include <string>

#include "core/task/queue.h"

namespace qn::aws::host {

struct AWSHostInfo {
  std::string AccountID;
  std::string Region;
  std::string Instance;
  std::string InstanceType;
  std::string CwNamespace;
  bool Cluster = false;
};

// Capacity 1: the monitor puts one record (or none) and closes it.
using HostInfoQueue = task::Queue<AWSHostInfo>;

// The host variables of the AWS start-up facts: "awsEc2InstanceType", "awsEc2InstanceRegion"
// and "awsEc2InstanceAccount", each only when not empty.
inline std::map<std::string, std::string> HostVariables(const AWSHostInfo& info) {
  std::map<std::string, std::string> vars;
  if (!info.InstanceType.empty()) vars["awsEc2InstanceType"] = info.InstanceType;
  if (!info.Region.empty()) vars["awsEc2InstanceRegion"] = info.Region;
  if (!info.AccountID.empty()) vars["awsEc2InstanceAccount"] = info.AccountID;
  return vars;
}

}  // namespace qn::aws::host
