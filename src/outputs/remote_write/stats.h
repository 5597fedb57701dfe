// The remote-write output's own metric, sent with the agent's other self metrics: how many
// samples it has dropped (refused by the receiver, pushed out of a full queue, or left at
// shutdown), so that a gap in the receiver's data shows up as a number.
#pragma once

#include <cstdint>
#include <string_view>

#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/sample_queue.h"
#include "outputs/remote_write/remote_write.h"

namespace qn::outputs::remote_write {

// Per tick until `ticks` is closed: DroppedMetricName(agent_name) with the writer's total of
// dropped samples since start (type 'd', a cumulative counter), then Ok on `state`.
void ReportStats(telemetry::SampleQueue& out, uint64_t host, std::string_view agent_name,
                 polytick::TickQueue& ticks, checkin::State& state, const RemoteWriter& writer);

}  // namespace qn::outputs::remote_write
