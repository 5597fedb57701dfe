// The host-variables sender: takes batches of variables from a queue, sends what is new in one
// request once the batches pause for about five seconds, retries a failed send every 300 to 899
// ticks, and reports its health as the check-in task "SendVarsToAPI".
#pragma once

#include <cstdint>

#include "agent/hostvars/hostvars.h"
#include "core/polytick/polytick.h"
#include "core/task/queue.h"

namespace qn::agent::hostvars {

using VariablesQueue = task::Queue<Variables>;

// The sender's pacing in ticks; tests shorten it.
struct SenderTiming {
  int64_t retryBase = 300;    // ticks between tries, plus a random 0..retrySpread-1
  int64_t retrySpread = 600;  //
  int64_t firstDelay = 5;     // a new batch is sent on this tick after it arrived
};

// At most this many batches in a row postpone the send.
inline constexpr int kMaxPostpones = 10;

// Runs until `in` is closed and everything was sent, or until the ticker stops. With
// `sendChangesOnly`, a name whose value was already sent or queued in this process is left out.
void SendVarsToAPI(VariablesQueue& in, const VariablesPoster& post, uint64_t host,
                   polytick::Ticker& ticker, bool sendChangesOnly,
                   const SenderTiming& timing = SenderTiming());

}  // namespace qn::agent::hostvars
