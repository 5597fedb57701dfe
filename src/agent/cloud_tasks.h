// The cloud rows of the task table that main starts at its own points: the CloudWatch monitor
// (which hands over the AWS host facts), the tag syncer and the EC2 tag monitor.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/task_table.h"
#include "core/task/go.h"
#include "tags/syncer.h"

namespace qn::agent {

// Row 17: starts the CloudWatch monitor and waits for its one delivery of the host facts (or
// for the monitor to end without them). Returns the AWS host variables (empty off AWS).
std::map<std::string, std::string> startCloudWatch(const std::shared_ptr<const TaskContext>& ctx,
                                                   std::vector<task::Thread>& tasks);

// Rows 18 and 19: the tag syncer (returned; it lives as long as the process) and the EC2 tag
// monitor as its source "CloudTags".
std::unique_ptr<tags::Syncer> startCloudTags(const std::shared_ptr<const TaskContext>& ctx,
                                             std::vector<task::Thread>& tasks);

}  // namespace qn::agent
