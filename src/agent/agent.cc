#include "agent/agent.h"

#include <malloc.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "afd/fault_detector.h"
#include "afd/tracker/tracker.h"
#include "agent/cloud_tasks.h"
#include "agent/options.h"
#include "agent/setup.h"
#include "agent/shutdown.h"
#include "agent/task_table.h"
#include "agent/tasks.h"
#include "base/text.h"
#include "checkin/report/report.h"
#include "config/build_info.h"
#include "core/polytick/polytick.h"
#include "core/signals/signals.h"
#include "core/task/clock.h"
#include "core/task/queue.h"
#include "core/task/registry.h"
#include "log/log.h"
#include "outputs/table/table.h"
#include "runtime/common.h"
#include "runtime/locking.h"
#include "runtime/prof/prof.h"
#include "runtime/signals.h"
#include "runtime/supervisor_child.h"
#include "sys/paths.h"
#include "sys/self/self.h"

namespace qn::agent {
namespace {

using namespace std::chrono_literals;

// The queues around the fault tracker.
constexpr size_t kFaultQueueCapacity = 5;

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

// Main never returns. Its thread keeps one job: once start-up has settled, and then once a
// minute, it hands the heap's free pages back to the system. Start-up and the API work of each
// minute leave freed memory between live blocks, which the allocator does not return by itself.
[[noreturn]] void blockForever() {
  task::RealClock().Sleep(std::chrono::seconds(10));
  for (;;) {
    malloc_trim(0);
    task::RealClock().Sleep(std::chrono::minutes(1));
  }
}

}  // namespace

int Main(int argc, char** argv) {
  // Before anything can write to a pipe or socket, and before any thread exists.
  if (Error e = core_signals::IgnoreBrokenPipe(); !e.ok()) log::Fatal(e.message());
  task::RegisterMainThread("main");  // the tasks it starts name it as their starter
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
    if (!o.use_api) {
      log::Print(
          "no api-token: running without the Quenlo API (no check-ins, configuration fetch, "
          "events or host variables upload); metrics go to the open outputs");
    }

    ShutdownQueues q;
    q.samples = std::make_shared<SampleQueue>(telemetry::kSampleQueueCapacity);
    q.samplesOut = std::make_shared<SampleQueue>(telemetry::kSampleQueueCapacity);
    log::Printf("{} version {} starting, sending to [{}]", kAgentName, config::kVersionText,
                fmt::join(o.outputs.aggr_uri.items(), " "));
    // The ticker starts the first thread: from here on the termination signals wait for the
    // signal task (started right after), as every later thread inherits the blocked mask.
    blockTerminationSignals();
    // Every output the options enable, made before any task starts so that a listener that
    // cannot be opened ends the start-up.
    auto made = outputs::table::Make(o.outputs, {.agent_name = kAgentName, .host_id = o.host_id});
    if (!made.ok()) log::Fatal(made.error().message());
    std::shared_ptr<polytick::Ticker> oneSec = polytick::New(1s, 1s);
    q.ticker = oneSec;
    q.detectEventsExited = newExitQueue();
    q.sendToAggrExited = newExitQueue();

    const uint64_t host = o.host_id;
    const bool use_api = o.use_api;
    std::vector<task::Thread> tasks;
    tasks.push_back(task::Go("signals", [client, host, q, use_api] {
      runtime::HandleStandardSignals(
          [client, host, use_api](const std::string& message) {
            if (use_api) checkin::SendShutdownEvent(*client, host, message);
          },
          kAgentName, config::kVersionText,
          [q](int, runtime::ProgressMarker& progress) { return shutdownSequence(q, progress); });
    }));

    auto [release, release_err] = sys::self::GetOsRelease(roots);
    log::Println("OS:", "linux", release);
    if (!sys::self::CurrentProcessHasPrivileges(1)) log::Warn("running as non-root/admin");

    reportConfig(cfg, o, *client);
    if (!o.profiling.empty() && o.use_api) {
      tasks.push_back(task::Go("Profile", [client, host, option = o.profiling] {
        Error e = prof::Profile(*client, host, kAgentName, option);
        log::Printf("{}", e.message());
      }));
    }

    checkin::Setup(kAgentName, config::kVersionText, cfg.BuildVersion, client);
    if (o.use_api) {
      checkin::Send(host);
      checkin::SendStartupEvent(*client, host, kAgentName, config::kVersionText);
    }

    // The fault tracker's queues: new stalls in, other agents' faults out (read by no task).
    auto faultsToSend = std::make_shared<afd::EventQueue>(kFaultQueueCapacity);
    auto faultsSeen = std::make_shared<afd::EventQueue>(kFaultQueueCapacity);
    // Every task shares this context; each holds it for as long as it runs.
    auto ctx = std::make_shared<const TaskContext>(TaskContext{.options = o,
                                                               .client = client,
                                                               .oneSec = oneSec,
                                                               .queues = q,
                                                               .host = host,
                                                               .roots = roots,
                                                               .faultsToSend = faultsToSend,
                                                               .outputs = std::move(*made)});
    startStage(Stage::kAlways, ctx, tasks);

    if (o.disable_system_metrics) {
      log::Print("System metrics disabled");
      if (o.use_api) tasks.push_back(startHostVariables(ctx, {}));
      blockForever();
    }

    startStage(Stage::kSystem, ctx, tasks);
    // Lives as long as the process: main never returns.
    // The fault files live in the log directory, which logging to standard error or syslog
    // never made.
    if (Error e = runtime::MkdirAll(o.log_dir, 0750); !e.ok()) log::Warn(e.message());
    auto tracker = std::make_shared<afd::tracker::Tracker>();
    tracker->NotifyDir = o.log_dir;
    tracker->Interlude = o.fault_interlude;
    tracker->FaultFileName = std::string(kAgentName) + "-%s.fault";
    tracker->Host = host;
    tracker->AgentName = kAgentName;
    // Never used further: the registry keeps showing "Started" for it.
    (void)checkin::Start("faultTracker.Start");
    tracker->Start(oneSec->Subscribe("faultTracker1"), oneSec->Subscribe("faultTracker2"),
                   faultsToSend, faultsSeen);
    startStage(Stage::kEventDetection, ctx, tasks);
    hostvars::Variables hostVars;
    if (Result<std::string> user = hostvars::currentUserName(); user.ok()) {
      hostVars["osUsername"] = *user;
    } else {
      log::Warnf("cannot determine current user: {} / {}", "nil", user.error().message());
    }
    // Row 17: waits for the AWS host facts (the instance's type, region and account), which join
    // the host variables.
    if (o.enable_cloudwatch) hostVars.merge(startCloudWatch(ctx, tasks));

    // Checked only now, with the tasks above already running.
    if (o.tags_sync_mode != "merge" && o.tags_sync_mode != "mirror") {
      log::Fatalf("Illegal value for --tags-sync-mode: {}", Quote(o.tags_sync_mode));
    }
    // Rows 18 and 19; the syncer lives as long as the process.
    std::unique_ptr<tags::Syncer> tagSyncer;
    if (o.enable_cloud_tags && o.use_api) tagSyncer = startCloudTags(ctx, tasks);
    if (o.use_api) tasks.push_back(startHostVariables(ctx, std::move(hostVars)));

    blockForever();
  });
}

}  // namespace qn::agent
