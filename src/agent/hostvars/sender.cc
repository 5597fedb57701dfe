#include "agent/hostvars/sender.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "checkin/checkin.h"
#include "core/task/select.h"
#include "log/log.h"

namespace qn::agent::hostvars {
namespace {

// The last value sent or queued for each name, over every sender of the process, kept as a
// hash of the name and one of the value: for the 1,400 or so variables of a host, 22 KB instead
// of 135 KB of strings. A changed value goes unsent only if its hash equals the old one's, once
// in 2^64.
struct SenderMemory {
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> sent;  // guarded by mu; sorted by name hash

  // Records `value` for `name`; false when it was already the recorded one.
  bool Record(std::string_view name, std::string_view value) {
    const uint64_t key = std::hash<std::string_view>{}(name);
    const uint64_t digest = std::hash<std::string_view>{}(value);
    auto it = std::lower_bound(sent.begin(), sent.end(), std::make_pair(key, uint64_t{0}));
    if (it != sent.end() && it->first == key) {
      if (it->second == digest) return false;
      it->second = digest;
      return true;
    }
    sent.insert(it, {key, digest});
    return true;
  }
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
          if (!m.Record(name, value) && sendChangesOnly) continue;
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
