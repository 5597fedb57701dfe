/*
 * Turns each tick into a sample holding one metric, the writer's running drop total, and queues
 * it, until the tick queue ends or the sample queue refuses a sample.
 */
#include "outputs/remote_write/stats.h"

#include <chrono>
#include <string>

namespace qn::outputs::remote_write {

void ReportStats(telemetry::SampleQueue& out, uint64_t host, std::string_view agent_name,
                 polytick::TickQueue& ticks, checkin::State& state, const RemoteWriter& writer) {
  const std::string name = DroppedMetricName(agent_name);
  while (std::optional<polytick::Time> tick = ticks.Get()) {
    telemetry::Sample s;
    s.Host = host;
    s.Timestamp = ts::Ts(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count()));
    s.Add(name, static_cast<double>(writer.GetStats().series_dropped), telemetry::kTypeCounter);
    // A refused sample ends the loop before Ok, so that tick is not reported as done.
    if (!out.Put(std::move(s))) return;
    state.Ok();
  }
}

}  // namespace qn::outputs::remote_write
