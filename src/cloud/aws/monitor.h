// The CloudWatch monitor: on an EC2 instance with CPU credits it polls the credit metrics once
// a minute (at a per-host second) and puts their last values into the sample stream every
// second; it also hands the instance's type, region and account to start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/checkin.h"
#include "cloud/aws/config.h"
#include "cloud/aws/host_info.h"
#include "cloud/aws/services.h"
#include "core/polytick/polytick.h"
#include "core/task/clock.h"
#include "core/telemetry/sample_queue.h"
#include "core/ts/ts.h"

namespace qn::aws {

// The agent's name for a CloudWatch metric: ("aws", "AWS/EC2", "CPUCreditBalance") gives
// "aws.aws_ec2.cpu_credit_balance".
std::string CwToQNMetricName(std::string_view prefix, std::string_view ns, std::string_view name);

// The second of the poll after one at `s`: in [m + 20, m + 60) where m is s rounded up to a
// whole minute, fixed per host.
ts::Ts nextPollTime(ts::Ts s, uint64_t host);

// The newest datapoint (a missing timestamp counts as the earliest); null for none.
const Datapoint* newestDatapoint(const std::vector<Datapoint>& points);

// Runs until `ticks` closes or a failure ends it (see the log lines). `config` gives the
// endpoints, the metadata service and the credential sources. The poll's second comes from the
// wall clock, the wait for it from `clock`'s monotonic time, so that a step of the wall clock
// neither holds polls back (repeating stale values) nor brings them forward.
void MonitorEC2(telemetry::SampleQueue& out, std::shared_ptr<host::HostInfoQueue> hostInfo,
                uint64_t host, polytick::TickQueue& ticks, checkin::State& state,
                const ClientConfig& config, task::Clock& clock = task::RealClock());
void MonitorEC2(telemetry::SampleQueue& out, std::shared_ptr<host::HostInfoQueue> hostInfo,
                uint64_t host, polytick::TickQueue& ticks, checkin::State& state);

}  // namespace qn::aws
