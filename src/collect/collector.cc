/*
 * Drives one collector on the calling thread, which sleeps between ticks.
 */
#include "collect/collector.h"

#include <optional>

namespace qn::collect {

void RunCollector(Collector& c, SampleQueue& out, TickQueue& ticks, checkin::State& state) {
  while (std::optional<polytick::Time> tick = ticks.Get()) {
    // Ticks still queued are left unread.
    if (!c.Pass(*tick, out, state)) return;
  }
}

}  // namespace qn::collect
