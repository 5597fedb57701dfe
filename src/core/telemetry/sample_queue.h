// The queue that carries samples between tasks: from the collectors to event detection and to
// the shipping task.
#pragma once

#include <cstddef>

#include "core/task/queue.h"
#include "core/telemetry/telemetry.h"

namespace qn::telemetry {

// Capacity of the queues that carry samples between tasks; a full queue makes its producer wait.
inline constexpr size_t kSampleQueueCapacity = 400;

using SampleQueue = task::Queue<Sample>;

}  // namespace qn::telemetry
