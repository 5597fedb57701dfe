#include "agent/task_table.h"

#include <string>
#include <utility>

#include "agent/detect_events.h"
#include "agent/detectors.h"
#include "agent/oom/oom.h"
#include "agent/tasks.h"
#include "checkin/report/report.h"
#include "cloud/gcp/monitor.h"
#include "collect/collector.h"
#include "log/log.h"
#include "outputs/shipping.h"
#include "sys/ps/collector.h"
#include "sys/self/self.h"
#include "sys/stats/cpu.h"
#include "sys/stats/diskstats.h"
#include "sys/stats/diskusage.h"
#include "sys/stats/mem.h"
#include "sys/stats/net.h"
#include "sys/stats/operator.h"
#include "sys/stats/sockets.h"

namespace qn::agent {
namespace {

using namespace std::chrono_literals;

// Bodies of the rows that do not follow the collector pattern.

void checkinLoop(const TaskContext& ctx) {
  runSubscribed(*ctx.oneSec, "SendLoop", [&](polytick::TickQueue& ticks) {
    checkin::SendLoop(ctx.options.api_token, ctx.host, ticks);
  });
}

void shipping(const TaskContext& ctx) {
  std::vector<outputs::Output*> list;
  for (const std::unique_ptr<outputs::Output>& o : ctx.outputs) list.push_back(o.get());
  outputs::Ship(*ctx.queues.samplesOut, list, ctx.queues.sendToAggrExited.get());
}

void missedTicks(const TaskContext& ctx) {
  sys::self::GetMissedMultiticks(*ctx.queues.samplesOut, ctx.host, kAgentName, {ctx.oneSec});
}

void oomEvents(const TaskContext& ctx) { oom::detectOomEvents(ctx.client, ctx.host); }

std::unique_ptr<collect::Collector> apiTraffic(const TaskContext& ctx) {
  return sys::self::NewApiTraffic(ctx.host, kAgentName);
}

// The system collectors: their files below the configured roots.
std::unique_ptr<collect::Collector> netStatus(const TaskContext& ctx) {
  return sys::stats::NewNetStatus(ctx.host, true, ctx.roots);  // per-interface values on
}
std::unique_ptr<collect::Collector> operatorStatus(const TaskContext& ctx) {
  return sys::stats::NewOperatorStatus(ctx.host, ctx.roots);  // the kernel's clock
}
template <std::unique_ptr<collect::Collector> (*New)(uint64_t, const sys::Roots&)>
std::unique_ptr<collect::Collector> systemStatus(const TaskContext& ctx) {
  return New(ctx.host, ctx.roots);
}

// Rows 7a and 7: Cloud Monitoring, in every agent. Row 7a cancels row 7's context once the
// ticker stops; row 7 holds the dry subscription "StackDriver" (so that the ticker's finish waits
// for it) and the check-in state of that name for as long as Monitor runs.
void stackDriverCanceller(const TaskContext& ctx) {
  ctx.oneSec->StopCh()->Wait();
  ctx.stackDriverCancel->Close();
}

void stackDriver(const TaskContext& ctx) {
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout("StackDriver", 6min);
  checkin::ExitGuard exit(state);
  std::shared_ptr<polytick::Subscriber> sub = ctx.oneSec->DrySubscribe("StackDriver");
  Error e;
  {
    // On every way out: first cancel the context, then leave the ticker.
    struct Leave {
      const TaskContext& ctx;
      polytick::Subscriber& sub;
      ~Leave() {
        ctx.stackDriverCancel->Close();
        sub.Unsubscribe();
      }
    } leave{ctx, *sub};
    e = cloud::gcp::Monitor(ctx.stackDriverCancel, "", ctx.host, cloud::gcp::ResourceDescriptor{},
                            *ctx.queues.samplesOut, *state);
  }
  if (e.ok()) {
    log::Print("StackDriver exited");
  } else if (e.message().find("could not find default credentials") != std::string::npos) {
    log::Printf("StackDriver failed: {}", e.message());
  } else {
    log::Warnf("StackDriver failed: {}", e.message());
  }
}

// The detectors of the event-detection task, in the order they see each sample.
std::vector<std::unique_ptr<Detector>> makeDetectors(const TaskContext& ctx) {
  const Options& o = ctx.options;
  std::vector<std::unique_ptr<Detector>> detectors;
  detectors.push_back(std::make_unique<diskFullDetector>(
      ctx.host, o.disk_full_threshold_warn, o.disk_full_threshold_crit, o.duplicate_event_delay));
  detectors.push_back(NewHighSwapRateDetector());
  detectors.push_back(std::make_unique<diskStallDetector>(ctx.host, o.disable_disk_fault_detection,
                                                          ctx.faultsToSend));
  return detectors;
}

void eventDetection(const TaskContext& ctx) {
  {
    std::shared_ptr<checkin::State> state = checkin::Start("detectEvents");
    checkin::ExitGuard exit(state);
    detectEvents(*ctx.queues.samples, *ctx.queues.samplesOut, *state, makeDetectors(ctx),
                 ctx.options.use_api ? apiEventPoster(ctx.client) : noApiEventPoster());
  }
  // Tells the shutdown sequence that everything read from `samples` is on `samplesOut`.
  ctx.queues.detectEventsExited->Close();
}

// The process collector with its options; a capacity below 1 is refused at its start.
std::unique_ptr<collect::Collector> processStatus(const TaskContext& ctx) {
  const Options& o = ctx.options;
  if (Error e = sys::ps::ValidateMaxProcesses(o.max_processes); !e.ok()) log::Fatal(e.message());
  sys::ps::ProcessStatusOptions po;
  po.host = ctx.host;
  po.roots = ctx.roots;
  po.family = sys::ps::AgentFamily();
  po.maxProcesses = o.max_processes;
  po.countFds = static_cast<sys::ps::CountFdPolicy>(o.count_fds);
  po.enableCtxtRanking = o.enable_ctxt_ranking;
  po.disableSystemMetrics = o.disable_system_metrics;
  return sys::ps::NewProcessStatus(std::move(po));
}

// A collector of the system-metrics stage (which main skips altogether when
// disable-system-metrics is set), supervised, named after its subscription.
constexpr TaskRow systemCollector(std::string_view row, std::string_view checkin_name,
                                  std::string_view subscription, WritesTo writesTo,
                                  MakeCollectorFn make, bool shared = true) {
  return {.row = row,
          .thread = subscription,
          .stage = Stage::kSystem,
          .checkinName = checkin_name,
          .subscriptionKind = SubscriptionKind::kTicks,
          .subscription = subscription,
          .writesTo = writesTo,
          .make = make,
          .shared = shared};
}

constexpr TaskRow kRows[] = {
    {.row = "1",
     .thread = "SendLoop",
     .subscriptionKind = SubscriptionKind::kTicks,
     .subscription = "SendLoop",
     .needsApi = true,
     .run = checkinLoop},
    {.row = "2",
     .thread = "SendToAggr",
     .exitToken = &ShutdownQueues::sendToAggrExited,
     .run = shipping},
    {.row = "3",
     .thread = "MissedTicks",
     .checkinName = "sys.GetMissedMultiticks",
     .subscriptionKind = SubscriptionKind::kDry,
     .subscription = "GetMissedMultiticks",
     .writesTo = WritesTo::kSamplesOut,
     .run = missedTicks},
    {.row = "4",
     .thread = "GetApiTraffic",
     .checkinName = "GetApiTraffic",
     .subscriptionKind = SubscriptionKind::kTicks,
     .subscription = "GetApiTraffic",
     .writesTo = WritesTo::kSamplesOut,
     .make = apiTraffic,
     .shared = true},
    {.row = "5",
     .thread = "detectOomEvents",
     .enabledBy = "enable-oom-events",
     .enableFlag = &Options::enable_oom_events,
     .needsApi = true,
     .run = oomEvents},
    {.row = "6",
     .thread = "GetProcessStatus",
     .checkinName = "ps.GetProcessStatus",
     .subscriptionKind = SubscriptionKind::kTicks,
     .subscription = "GetProcessStatus",
     .writesTo = WritesTo::kSamplesOut,
     .make = processStatus},
    // Rows 7a/7: Cloud Monitoring (the body of row 7 opens its own state and dry subscription,
    // both named "StackDriver"; it writes samplesOut).
    {.row = "7a", .thread = "StackDriverStop", .supervised = false, .run = stackDriverCanceller},
    {.row = "7",
     .thread = "StackDriver",
     .supervised = false,
     .writesTo = WritesTo::kSamplesOut,
     .run = stackDriver},
    // The system metrics. The socket dump has a loop of its own (it is throttled by its cost);
    // the others share one thread.
    {.row = "8",
     .thread = "GetSocketStatus",
     .stage = Stage::kSystem,
     .checkinName = "stats.GetSocketStatus",
     .subscriptionKind = SubscriptionKind::kTicks,
     .subscription = "GetSocketStatus",
     .writesTo = WritesTo::kSamplesOut,
     .collect = sys::stats::GetSocketStatus},
    systemCollector("9", "stats.GetNetStatus", "GetNetStatus", WritesTo::kSamplesOut, netStatus),
    systemCollector("10", "stats.GetCpusFreq", "GetCpusFreq", WritesTo::kSamplesOut,
                    systemStatus<sys::stats::NewCpusFreq>),
    systemCollector("11", "stats.GetLoadavg", "GetLoadavg", WritesTo::kSamplesOut,
                    systemStatus<sys::stats::NewLoadavg>),
    systemCollector("12", "stats.GetDisksStatus", "GetDisksStatus", WritesTo::kSamples,
                    systemStatus<sys::stats::NewDisksStatus>),
    systemCollector("13", "stats.GetDisksUsage", "GetDisksUsage", WritesTo::kSamples,
                    systemStatus<sys::stats::NewDisksUsage>),
    systemCollector("14", "stats.GetMemStatus", "GetMemStatus", WritesTo::kSamples,
                    systemStatus<sys::stats::NewMemStatus>),
    systemCollector("15", "stats.GetCpusStatus", "GetCpusStatus", WritesTo::kSamplesOut,
                    systemStatus<sys::stats::NewCpusStatus>),
    // Pressure, link state, conntrack, sockstat, softnet, clock and md arrays in one collector.
    systemCollector("15a", "stats.GetOperatorStatus", "GetOperatorStatus", WritesTo::kSamplesOut,
                    operatorStatus),
    {.row = "16",
     .thread = "detectEvents",
     .stage = Stage::kEventDetection,
     .checkinName = "detectEvents",
     .writesTo = WritesTo::kSamplesOut,
     .exitToken = &ShutdownQueues::detectEventsExited,
     .run = eventDetection},
    // Rows 17 to 20 (CloudWatch, cloud tags, host variables) are started by main at their own
    // points (rows 17 to 19 in cloud_tasks.cc).
};

const std::shared_ptr<SampleQueue>* outputQueue(const TaskRow& row, const TaskContext& ctx) {
  switch (row.writesTo) {
    case WritesTo::kSamples:
      return &ctx.queues.samples;
    case WritesTo::kSamplesOut:
      return &ctx.queues.samplesOut;
    case WritesTo::kNone:
      break;
  }
  return nullptr;
}

// The body of one row as it runs inside its task.
void runRow(const TaskRow& row, const TaskContext& ctx) {
  const std::string checkin_name(row.checkinName);
  const std::string subscription(row.subscription);
  if (row.make != nullptr) {
    SampleQueue& out = **outputQueue(row, ctx);
    runCollector(*ctx.oneSec, checkin_name, row.checkinTimeout, subscription,
                 [&](polytick::TickQueue& ticks, checkin::State& state) {
                   if (std::unique_ptr<collect::Collector> c = row.make(ctx)) {
                     collect::RunCollector(*c, out, ticks, state);
                   }
                 });
  } else if (row.collect != nullptr) {
    SampleQueue& out = **outputQueue(row, ctx);
    runCollector(*ctx.oneSec, checkin_name, row.checkinTimeout, subscription,
                 [&](polytick::TickQueue& ticks, checkin::State& state) {
                   row.collect(out, ctx.host, ticks, state, ctx.roots);
                 });
  } else if (row.subscriptionKind == SubscriptionKind::kDry) {
    runDryCollector(*ctx.oneSec, checkin_name, subscription, [&] { row.run(ctx); });
  } else {
    row.run(ctx);
  }
}

}  // namespace

std::span<const TaskRow> TaskTable() { return kRows; }

bool rowEnabled(const TaskRow& row, const Options& o) {
  if (row.needsApi && !o.use_api) return false;
  return row.enableFlag == nullptr || o.*row.enableFlag == row.enabledWhen;
}

task::Thread startRow(const TaskRow& row, const std::shared_ptr<const TaskContext>& ctx) {
  if (row.exitToken != nullptr) (void)(ctx->queues.*row.exitToken)->Get();
  auto body = [&row, ctx] { runRow(row, *ctx); };
  if (row.supervised) return GoRobust(std::string(row.thread), body, row.origin);
  return task::Go(std::string(row.thread), body, row.origin);
}

task::Thread startHostVariables(const std::shared_ptr<const TaskContext>& ctx,
                                hostvars::Variables extra) {
  return task::Go("sendVarsToAPI", [ctx, extra = std::move(extra)] {
    hostvars::sendVarsToAPI(hostvars::apiVariablesPoster(ctx->client), extra, ctx->host,
                            *ctx->oneSec, ctx->roots);
  });
}

void joinShared(const TaskRow& row, const std::shared_ptr<const TaskContext>& ctx,
                std::vector<task::Thread>& tasks) {
  SharedCollectors& shared = *ctx->sharedCollectors;
  std::lock_guard<std::mutex> lock(shared.mu);
  if (!shared.group) {
    collect::GroupOptions go;
    go.run = ProcessRunOptions();
    shared.group = std::make_shared<collect::CollectorGroup>(ctx->oneSec, std::move(go));
    tasks.push_back(task::Go(
        "Collectors", [group = shared.group] { group->Run(); }, row.origin));
  }
  shared.group->Add({.checkinName = std::string(row.checkinName),
                     .checkinTimeout = row.checkinTimeout,
                     .subscription = std::string(row.subscription),
                     .out = *outputQueue(row, *ctx),
                     .make = [&row, ctx] { return row.make(*ctx); }});
}

void startStage(Stage stage, const std::shared_ptr<const TaskContext>& ctx,
                std::vector<task::Thread>& tasks) {
  for (const TaskRow& row : TaskTable()) {
    if (row.stage != stage || !rowEnabled(row, ctx->options)) continue;
    if (row.shared) {
      joinShared(row, ctx, tasks);
    } else {
      tasks.push_back(startRow(row, ctx));
    }
  }
}

}  // namespace qn::agent
