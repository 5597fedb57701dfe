#include "agent/hostvars/sender.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "checkin/checkin.h"
#include "core/task/select.h"
#include "log/log.h"

namespace qn::agent::hostvars {
namespace {

// The last value sent or queued for each name, over every sender of the process.
struct SenderMemory {
  std::mutex mu;
  Variables sent;  // guarded by mu
};

SenderMemory& memory() {
  static SenderMemory* m = new SenderMemory();  // lives as long as the process
  return *m;
}

std::string describe(const Variables& vars) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [k, v] : vars) {
    if (!first) text += ' ';
    first = false;
    text += k;
    text += ':';
    text += v;
  }
  return text + "]";
}

}  // namespace

void SendVarsToAPI(VariablesQueue& in, const VariablesPoster& post, uint64_t host,
                   polytick::Ticker& ticker, bool sendChangesOnly, const SenderTiming& timing) {
  std::shared_ptr<checkin::State> state = checkin::Start("SendVarsToAPI");
  checkin::ExitGuard exit(state);
  std::shared_ptr<polytick::Subscriber> sub = ticker.Subscribe(state->Name());
  struct Unsubscribe {
    polytick::Subscriber& s;
    ~Unsubscribe() { s.Unsubscribe(); }
  } unsubscribe{*sub};
  sub->SetPeriod(0, 0);
  std::shared_ptr<polytick::TickQueue> ticks = sub->C();

  Variables pending;
  int postpones = 0;
  bool hammeredLogged = false;
  bool inputOpen = true;
  task::Recv<Variables> batch(in);
  task::Recv<polytick::Time> tick(*ticks);
  for (;;) {
    const bool isBatch = inputOpen ? task::Select(batch, tick) == 0 : (task::Select(tick), false);
    if (isBatch) {
      if (batch.closed()) {
        inputOpen = false;
        if (pending.empty()) return;
        continue;
      }
      bool recorded = false;
      {
        SenderMemory& m = memory();
        std::lock_guard lock(m.mu);
        for (auto& [name, value] : *batch.value()) {
          auto it = m.sent.find(name);
          if (sendChangesOnly && it != m.sent.end() && it->second == value) continue;
          m.sent[name] = value;
          pending[name] = value;
          recorded = true;
        }
      }
      batch.value().reset();
      if (recorded && postpones < kMaxPostpones) {
        if (postpones == kMaxPostpones - 1 && !hammeredLogged) {
          if (pending.size() < 50) {
            log::Println("SendVarsToAPI hammered by", describe(pending));
          } else {
            log::Printf("SendVarsToAPI hammered by {} vars", pending.size());
          }
          hammeredLogged = true;
        }
        const int64_t r = std::rand() % timing.retrySpread;
        // The first delivery comes on the firstDelay-th tick, then every period.
        sub->SetPeriod(r + timing.retryBase, r + timing.retryBase - timing.firstDelay);
        ++postpones;
      }
      continue;
    }

    if (tick.closed()) {
      if (!pending.empty())
        log::Warnln("exiting SendVarsToAPI with", pending.size(), "unsent variables");
      return;
    }
    if (!pending.empty()) {
      log::Printf("sending {} variables to API", pending.size());
      api::Answer answer = post(host, pending);
      if (!answer.error.ok()) {
        state->Error("");
        log::Warnln("error sending variables:", answer.error.message());
        postpones = 0;
        continue;  // kept; tried again after the current period
      }
      if (answer.response && answer.response->status_code != 200) {
        state->Error("");
        log::Warnln("error sending variables:", answer.response->status_code,
                    answer.response->status);
        postpones = 0;
        continue;
      }
    }
    sub->SetPeriod(0, 0);
    state->Ok();
    pending.clear();
    if (!inputOpen) return;
    postpones = 0;
  }
}

}  // namespace qn::agent::hostvars
