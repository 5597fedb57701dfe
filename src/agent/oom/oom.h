// Out-of-memory kill events: the kernel's message log (/dev/kmsg) is watched with epoll; a
// burst of records that holds an out-of-memory report becomes one "Out of Memory Killer" event
// per killed process, sent to the API.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/oom/kmsg.h"
#include "api/client.h"
#include "base/error.h"
#include "core/task/clock.h"
#include "core/ts/ts.h"

namespace qn::agent::oom {

// One read returns one record; the kernel's longest record with its continuation lines fits.
inline constexpr size_t kRecordBuffer = 8192;

// The event for a process killed at `start` (an empty name when the report never named it).
api::Event oomEvent(ts::Ts start, uint64_t host, std::string_view name);

// Sends one event; the error of a failed send.
using EventSender = std::function<Error(api::Event& e)>;

// Creates the event through the API; an answer other than 200 is a failure.
EventSender apiSender(std::shared_ptr<api::Client> client);

// Watches `path` (the kernel message device) from its end and sends the events; returns when
// set-up or waiting fails (each logged).
void detectOomEvents(std::shared_ptr<api::Client> client, uint64_t host);
void detectOomEvents(const std::string& path, uint64_t host, const EventSender& send,
                     task::Clock& clock = task::RealClock());

// The loop over an open, non-blocking descriptor that delivers one record per read. Returns
// when the wait fails or the descriptor reaches its end.
void watchRecords(int fd, uint64_t host, const EventSender& send, task::Clock& clock);

}  // namespace qn::agent::oom
