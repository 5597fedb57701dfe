#include "outputs/shipping.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Puts one value on the exit queue when the task returns, whichever way. Never waits: a value
// already queued (a task restarted after a fatal error) is signal enough.
struct ExitSignal {
  ExitQueue* q;
  ~ExitSignal() {
    if (q != nullptr) (void)q->TryPut(1);
  }
};

// The loop itself, over the outputs that started.
void Run(telemetry::SampleQueue& samples, std::span<Output* const> outputs, task::Clock& clock,
         std::chrono::nanoseconds close_budget) {
  task::Recv recv(samples);
  TickCase ticks(outputs, clock);
  auto hand = [&](telemetry::Sample& s) {
    if (s.GetNumMetrics() == 0 || outputs.empty()) {
      telemetry::Recycle(s);
      return;
    }
    for (Output* o : outputs) o->AddSelfMetrics(s);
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
  const task::MonoTime deadline = clock.Monotonic() + close_budget;
  for (Output* o : outputs) o->Close(deadline);
}

}  // namespace

void Ship(telemetry::SampleQueue& samples, std::span<Output* const> outputs, ExitQueue* exit_queue,
          const ShipOptions& opts) {
  ExitSignal exit_signal{exit_queue};
  checkin::Registry& registry =
      opts.registry != nullptr ? *opts.registry : checkin::ProcessRegistry();
  std::shared_ptr<checkin::State> state = registry.Start(std::string(kCheckinName));
  checkin::ExitGuard exit_state(state);
  task::Clock& clock = opts.clock != nullptr ? *opts.clock : task::RealClock();

  const StartInfo info{.others = outputs.empty() ? 0 : outputs.size() - 1,
                       .stopping = [&samples] { return samples.Closed(); }};
  std::vector<Output*> started;
  started.reserve(outputs.size());
  for (Output* o : outputs) {
    if (o->Start(info)) started.push_back(o);
  }
  Run(samples, started, clock, opts.close_budget);
}

}  // namespace qn::outputs
