// The AWS facts that the CloudWatch monitor hands to start-up for the host variables.
#pragma once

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

}  // namespace qn::aws::host
