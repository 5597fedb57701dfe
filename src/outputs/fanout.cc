/*
 * Waits on two things at once, a sample from the queue or the earliest tick an output asked for. A
 * tick runs the due outputs and the wait resumes; a sample starts a batch that is gathered,
 * drained through `hand` and flushed. Once the queue reports closed, the loop ends and the outputs
 * are closed.
 */
#include "outputs/fanout.h"

#include <optional>
#include <thread>

#include "core/task/select.h"

namespace qn::outputs {
namespace {

// The outputs' timed work as one Select case: ready at the earliest time an output asked for;
// firing runs every output that is due.
class TickCase final : public task::SelectCase {
 public:
  TickCase(std::span<Output* const> outputs, task::Clock& clock)
      : outputs_(outputs), clock_(&clock) {}

  bool TryFire() override {
    const std::optional<task::MonoTime> due = Deadline();
    if (!due || clock_->Monotonic() < *due) return false;
    const task::MonoTime now = clock_->Monotonic();
    for (Output* o : outputs_) {
      std::optional<task::MonoTime> at = o->NextTick();
      // One Tick per output and firing: an output still due afterwards is picked up by the next
      // Select.
      if (at && *at <= now) o->Tick();
    }
    return true;
  }
  std::optional<task::MonoTime> Deadline() const override {
    std::optional<task::MonoTime> earliest;
    for (Output* o : outputs_) {
      std::optional<task::MonoTime> at = o->NextTick();
      if (at && (!earliest || *at < *earliest)) earliest = at;
    }
    return earliest;
  }
  task::Clock* clock() const override { return clock_; }

 private:
  std::span<Output* const> outputs_;
  task::Clock* clock_;
};

}  // namespace

void Ship(telemetry::SampleQueue& samples, std::span<Output* const> outputs, task::Clock& clock,
          std::chrono::nanoseconds close_budget) {
  task::Recv recv(samples);
  TickCase ticks(outputs, clock);
  auto hand = [&](telemetry::Sample& s) {
    if (s.GetNumMetrics() == 0 || outputs.empty()) {
      telemetry::Recycle(s);
      return;
    }
    // `i + 1 < size` leaves out the last output, which gets the sample by move, so it must come
    // after every Put.
    for (size_t i = 0; i + 1 < outputs.size(); ++i) outputs[i]->Put(s);
    outputs.back()->Take(std::move(s));
  };
  for (;;) {
    if (task::Select(recv, ticks) == 1) continue;
    if (recv.closed()) break;
    // The rest of the tick's samples gather meanwhile, and all leave together.
    std::this_thread::sleep_for(telemetry::kSampleGatherTime);
    hand(*recv.value());
    while (std::optional<telemetry::Sample> more = samples.TryGet()) hand(*more);
    for (Output* o : outputs) o->Flush();
  }
  // Taken once for all outputs: with a 2 s budget, a first Close lasting 1.5 s leaves 0.5 s to the
  // next.
  const task::MonoTime deadline = clock.Monotonic() + close_budget;
  for (Output* o : outputs) o->Close(deadline);
}

}  // namespace qn::outputs
