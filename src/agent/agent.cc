#include "agent/agent.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/options.h"
#include "agent/setup.h"
#include "agent/shutdown.h"
#include "agent/tasks.h"
#include "base/text.h"
#include "checkin/report/report.h"
#include "config/build_info.h"
#include "core/aggregator/shipping/shipping.h"
#include "core/polytick/polytick.h"
#include "core/signals/signals.h"
#include "core/task/queue.h"
#include "log/log.h"
#include "runtime/common.h"
#include "runtime/locking.h"
#include "runtime/signals.h"
#include "runtime/supervisor_child.h"
#include "sys/paths.h"
#include "sys/self/self.h"
#include "sys/stats/cpu.h"

namespace qn::agent {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSampleQueueCapacity = 400;

void seedRandom() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::srand(static_cast<unsigned>(ns.count()));
}

void takeProcessLock(const Options& o) {
  if (runtime::IsSupervisorChild()) return;  // the supervisor holds the lock
  if (!runtime::LockProcess(o.lock_dir, fmt::format("{}_{}", kAgentName, o.host_id)).ok()) {
    std::fputs("another instance appears to be running\n", stderr);
    std::fflush(nullptr);
    std::_Exit(5);
  }
}

void fillRunOptions(const Options& o) {
  robustly::RunOptions& ro = ProcessRunOptions();
  ro.RateLimit = o.robust_rate;
  ro.Timeout = o.robust_timeout;
  ro.RetryDelay = 0ns;
  ro.PrintStack = true;
  ro.Logger = [](std::string_view text) { log::Warnf("{}", text); };
}

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread and restores their default action,
// so that a signal ignored by whoever started the agent (a background job ignores SIGINT) still
// reaches the signal task.
void blockTerminationSignals() {
  if (Error e = core_signals::BlockStandardSignals(); !e.ok()) log::Fatal(e.message());
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
}

[[noreturn]] void blockForever() {
  task::Done never;
  for (;;) never.Wait();
}

}  // namespace

int Main(int argc, char** argv) {
  return common::RunMain([&]() -> int {
    seedRandom();
    config::Config& cfg = GlobalConfig();
    Options& o = GlobalOptions();
    cfg.SetCommandLine(argc, argv);
    configInit(cfg, o);
    startupSetup(cfg, o);
    std::shared_ptr<api::Client> client = ApiClient();

    // Where every collector reads the kernel's trees (HOST_PROC, HOST_SYS).
    const sys::Roots roots = sys::Roots::FromEnvironment();

    takeProcessLock(o);
    fillRunOptions(o);

    ShutdownQueues q;
    q.samples = std::make_shared<SampleQueue>(kSampleQueueCapacity);
    q.samplesOut = std::make_shared<SampleQueue>(kSampleQueueCapacity);
    log::Printf("{} version {} starting, sending to [{}]", kAgentName, config::kVersionText,
                fmt::join(o.aggr_uri.items(), " "));
    // The ticker starts the first thread: from here on the termination signals wait for the
    // signal task (started right after), as every later thread inherits the blocked mask.
    blockTerminationSignals();
    std::shared_ptr<polytick::Ticker> oneSec = polytick::New(1s, 1s);
    q.ticker = oneSec;
    q.detectEventsExited = newExitQueue();
    q.sendToAggrExited = newExitQueue();

    const uint64_t host = o.host_id;
    std::vector<task::Thread> tasks;
    tasks.push_back(task::Go("signals", [client, host, q] {
      runtime::HandleStandardSignals(
          [client, host](const std::string& message) {
            checkin::SendShutdownEvent(*client, host, message);
          },
          kAgentName, config::kVersionText,
          [q](int, runtime::ProgressMarker& progress) { return shutdownSequence(q, progress); });
    }));

    auto [release, release_err] = sys::self::GetOsRelease(roots);
    log::Println("OS:", "linux", release);
    if (!sys::self::CurrentProcessHasPrivileges(1)) log::Warn("running as non-root/admin");

    reportConfig(cfg, o, *client);
    // Profiling (--profiling) is started here once its upload task exists.

    checkin::Setup(kAgentName, config::kVersionText, cfg.BuildVersion, client);
    checkin::Send(host);
    checkin::SendStartupEvent(*client, host, kAgentName, config::kVersionText);

    SampleQueue& samplesOut = *q.samplesOut;
    polytick::Ticker& ticker = *oneSec;

    // The task table, in start order. Rows marked "later" are started here once their tasks
    // exist; until then nothing writes to `samples` and its exit token stands in for the event
    // detection task in the shutdown sequence.
    //
    //  1 check-in loop          SendLoop                    sub "SendLoop"
    tasks.push_back(GoRobust("SendLoop", [&ticker, token = o.api_token, host] {
      runSubscribed(ticker, "SendLoop",
                    [&](polytick::TickQueue& ticks) { checkin::SendLoop(token, host, ticks); });
    }));
    //  2 shipping               SendToAggregator            reads samplesOut
    (void)q.sendToAggrExited->Get();
    tasks.push_back(GoRobust("SendToAggr", [&o, q] {
      aggregator::shipping::SendToAggregator(o.aggr_uri.items(), o.aggr_bin_proto, kAgentName,
                                             *q.samplesOut, q.sendToAggrExited.get());
    }));
    //  3 missed ticks           "sys.GetMissedMultiticks"   dry "GetMissedMultiticks"
    tasks.push_back(GoRobust("MissedTicks", [&ticker, &samplesOut, oneSec, host] {
      runDryCollector(ticker, "sys.GetMissedMultiticks", "GetMissedMultiticks", [&] {
        sys::self::GetMissedMultiticks(samplesOut, host, kAgentName, {oneSec});
      });
    }));
    //  4 API traffic            "GetApiTraffic"             sub "GetApiTraffic"
    tasks.push_back(GoRobust("GetApiTraffic", [&ticker, &samplesOut, host] {
      runCollector(ticker, "GetApiTraffic", 0ns, "GetApiTraffic",
                   [&](polytick::TickQueue& ticks, checkin::State& state) {
                     sys::self::GetApiTraffic(samplesOut, host, kAgentName, ticks, state);
                   });
    }));
    //  5 OOM kills              detectOomEvents             (later; enable-oom-events)
    //  6 processes              "ps.GetProcessStatus"       (later)
    //  7a/7 Cloud Monitoring    "StackDriver"               (later)

    if (o.disable_system_metrics) {
      log::Print("System metrics disabled");
      // 20 host variables (without variables) is started here once it exists.
      blockForever();
    }

    //  8 sockets                "stats.GetSocketStatus"     (later)
    //  9 network                "stats.GetNetStatus"        (later)
    // 10 CPU frequency          "stats.GetCpusFreq"         sub "GetCpusFreq"
    tasks.push_back(GoRobust("GetCpusFreq", [&ticker, &samplesOut, &roots, host] {
      runCollector(ticker, "stats.GetCpusFreq", 0ns, "GetCpusFreq",
                   [&](polytick::TickQueue& ticks, checkin::State& state) {
                     sys::stats::GetCpusFreq(samplesOut, host, ticks, state, roots);
                   });
    }));
    // 11 load                   "stats.GetLoadavg"          (later)
    // 12 disk I/O               "stats.GetDisksStatus"      (later; writes samples)
    // 13 disk usage             "stats.GetDisksUsage"       (later; writes samples)
    // 14 memory                 "stats.GetMemStatus"        (later; writes samples)
    // 15 CPU                    "stats.GetCpusStatus"       sub "GetCpusStatus"
    tasks.push_back(GoRobust("GetCpusStatus", [&ticker, &samplesOut, &roots, host] {
      runCollector(ticker, "stats.GetCpusStatus", 0ns, "GetCpusStatus",
                   [&](polytick::TickQueue& ticks, checkin::State& state) {
                     sys::stats::GetCpusStatus(samplesOut, host, ticks, state, roots);
                   });
    }));
    // Fault tracker ("faultTracker.Start"), 16 event detection (takes the detectEventsExited
    // token), the current user and 17 CloudWatch follow here once they exist.

    // Checked only now, with the tasks above already running.
    if (o.tags_sync_mode != "merge" && o.tags_sync_mode != "mirror") {
      log::Fatalf("Illegal value for --tags-sync-mode: {}", Quote(o.tags_sync_mode));
    }
    // 18/19 cloud tags and 20 host variables follow here once they exist.

    blockForever();
  });
}

}  // namespace qn::agent
