// On-request self-profiling: `Profile` records a profile of the agent of one type at a fixed
// interval and uploads each one to the API. Types and what reads them:
//   "cpu"          gperftools' CPU profiler (legacy pprof format; google-pprof --text BINARY FILE),
//                  loaded only when asked for, so that an agent that never profiles maps nothing
//   "heap"         glibc's own allocator statistics (malloc_info XML, one <heap> per arena)
//   "block"        how long tasks waited in queue receives, sends and selects, per call site
//                  (text: count, total, longest; core/task/contention.h)
//   "mutex"        how long lock acquisitions of task::Mutex locks (the queues' among them)
//                  waited for another holder, per lock and call site (text, same columns)
//   "threadcreate" how many tasks were started, and every thread of the process with its state,
//                  start time and CPU time, and for a task its full name, the task that started
//                  it and the line that did (text; core/task/registry.h)
//   "tasks"        every thread: its task, who started it, the queue receive, send, select or
//                  lock it is blocked in (caller's line, for how long), the kernel's wait channel
//                  and the system call it is in with the calling function (text)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/error.h"
#include "core/task/clock.h"
#include "core/task/queue.h"

namespace qn::prof {

// Sends one profile; the agent's is AgentsService::SendProfile.
using Uploader = std::function<Error(std::string_view type, std::string_view bytes)>;

struct ProfileOptions {
  task::Clock* clock = nullptr;  // nullptr: the real clock
  task::Done* stop = nullptr;    // when raised, the loop ends (tests); the agent never raises it
};

// Checks `option` ("type/interval"), sets the profiler up and uploads one profile per interval
// for ever. Returns an error for a malformed option ("prof: option '%s' isn't type/duration",
// "prof: bad duration in option '%s': %v", "prof: bad profile type in option '%s'") or when the
// CPU profiler cannot start ("prof: error starting CPU profile: %v"); returns no error only when
// `opts.stop` was raised. Upload failures are logged and the loop goes on.
Error Profile(const Uploader& upload, std::string_view option, const ProfileOptions& opts = {});

// The same uploading through `client`'s profile endpoint for `host` and `agent`.
Error Profile(api::Client& client, uint64_t host, std::string_view agent, std::string_view option,
              const ProfileOptions& opts = {});

// The profile writers, one per non-CPU type (exposed for tests).
Result<std::string> heapProfile();
Result<std::string> threadsProfile();
Result<std::string> stacksProfile();

}  // namespace qn::prof
