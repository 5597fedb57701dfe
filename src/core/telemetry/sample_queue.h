// The queue that carries samples between tasks: from the collectors to event detection and to
// the shipping task.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/task/queue.h"
#include "core/telemetry/telemetry.h"

namespace qn::telemetry {

// Capacity of the queues that carry samples between tasks; a full queue makes its producer wait.
inline constexpr size_t kSampleQueueCapacity = 400;

using SampleQueue = task::Queue<Sample>;

// How long a reader of a sample queue lets a burst gather after its first sample, before it takes
// all that came. The collectors of one tick put theirs within a few milliseconds; a reader woken
// once for the burst, instead of once per sample, saves a thread wake-up per sample, and the
// producers, finding no reader waiting, wake nobody.
inline constexpr std::chrono::milliseconds kSampleGatherTime{5};

}  // namespace qn::telemetry
