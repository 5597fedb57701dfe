// The agent's task table: one row per long-running task, in start order, with the names it
// runs and reports under, its ticker subscription, the sample queue it writes, the option that
// enables it and its body. Start-up starts the rows stage by stage; adding a collector is one row.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "afd/fault_detector.h"
#include "agent/hostvars/hostvars.h"
#include "agent/options.h"
#include "agent/shutdown.h"
#include "api/client.h"
#include "base/source_location.h"
#include "checkin/checkin.h"
#include "collect/collector.h"
#include "collect/group.h"
#include "core/polytick/polytick.h"
#include "core/task/go.h"
#include "outputs/output.h"
#include "sys/paths.h"

namespace qn::agent {

// The cheap collectors' group (collect/group.h), made when the first of them starts.
struct SharedCollectors {
  std::mutex mu;
  std::shared_ptr<collect::CollectorGroup> group;  // guarded by mu
};

struct TaskContext;

// What every task body is given. Built once by main before the first row starts and shared by
// every task (each holds a reference to it for as long as it runs); read-only afterwards.
struct TaskContext {
  const Options& options;
  std::shared_ptr<api::Client> client;
  std::shared_ptr<polytick::Ticker> oneSec;
  ShutdownQueues queues;
  uint64_t host = 0;
  sys::Roots roots;  // where the collectors read the kernel's trees
  // New disk stalls, from the event detection to the fault tracker.
  std::shared_ptr<afd::EventQueue> faultsToSend;
  // Cloud Monitoring's context: closed by row 7a once the ticker stops, and by row 7 on its way
  // out.
  std::shared_ptr<task::Done> stackDriverCancel = std::make_shared<task::Done>();
  // The outputs the options enable (outputs/table), made by main before the tasks start; the
  // shipping task hands every sample to them, in this order.
  std::vector<std::unique_ptr<outputs::Output>> outputs;
  // The shared thread of the rows marked `shared`, made by the first stage that starts one.
  std::shared_ptr<SharedCollectors> sharedCollectors = std::make_shared<SharedCollectors>();
};

// Where in the start-up sequence a row starts: the rows of a stage start together, in table
// order, each stage at its own point of main.
enum class Stage {
  kAlways,         // before the system-metrics switch
  kSystem,         // only with system metrics on
  kEventDetection  // after the fault tracker exists
};

enum class SubscriptionKind { kNone, kTicks, kDry };

// The sample queue a row writes (for a collector body, the queue it is handed).
enum class WritesTo { kNone, kSamples, kSamplesOut };

// A periodic collector with a loop of its own: samples on `out` until `ticks` closes, health on
// `state`.
using CollectorFn = void (*)(SampleQueue& out, uint64_t host, polytick::TickQueue& ticks,
                             checkin::State& state, const sys::Roots& roots);
// Makes a collector of the shared contract (one pass per tick, see collect/collector.h); null
// when it cannot run on this host (it has said why).
using MakeCollectorFn = std::unique_ptr<collect::Collector> (*)(const TaskContext& ctx);
// A body of its own, for rows that do not follow the collector pattern. A body of a row with a
// dry subscription runs while that subscription is held.
using TaskFn = void (*)(const TaskContext& ctx);

struct TaskRow {
  std::string_view row;     // the row's label in the start-up table ("1", "7a")
  std::string_view thread;  // the task's thread name
  Stage stage = Stage::kAlways;
  bool supervised = true;        // started under the supervisor
  std::string_view checkinName;  // the state the body opens; empty when the called code opens
                                 // its own
  std::chrono::nanoseconds checkinTimeout{0};  // 0: none
  SubscriptionKind subscriptionKind = SubscriptionKind::kNone;
  std::string_view subscription;
  WritesTo writesTo = WritesTo::kNone;
  // The boolean option that enables the row, and the value that does; an empty name means
  // always (within its stage).
  std::string_view enabledBy;
  bool Options::*enableFlag = nullptr;
  bool enabledWhen = true;
  // The row only talks to the monitoring API: off when the agent runs without it.
  bool needsApi = false;
  // The exit queue whose initial token main takes out just before starting the row.
  std::shared_ptr<ExitQueue> ShutdownQueues::*exitToken = nullptr;
  // Exactly one of these is set: `make` for a collector of the shared contract, `collect` for
  // a collector with a loop of its own (for both, the body opens the check-in state, subscribes
  // and runs the collector with the queue it writes), `run` otherwise.
  MakeCollectorFn make = nullptr;
  CollectorFn collect = nullptr;
  TaskFn run = nullptr;
  // A `make` row whose pass is short: it runs in turn with the other such rows on one thread
  // ("Collectors"), started with the first of them, rather than on a thread of its own.
  bool shared = false;
  // The row's line in the table, which the task registry shows as where the task was started.
  SourceLocation origin = SourceLocation::current();
};

// The rows, in start order.
std::span<const TaskRow> TaskTable();

// True when the row's enabling option (if any) has the enabling value, and the API is in use
// if the row needs it.
bool rowEnabled(const TaskRow& row, const Options& o);

// Starts every enabled row of `stage`, in table order, appending the tasks to `tasks`.
void startStage(Stage stage, const std::shared_ptr<const TaskContext>& ctx,
                std::vector<task::Thread>& tasks);

// Starts one row (whatever its enabling option says).
[[nodiscard]] task::Thread startRow(const TaskRow& row,
                                    const std::shared_ptr<const TaskContext>& ctx);

// Row 20: the host variables, with `extra` (the start-up facts) merged over what the host shows,
// sent once from a task of their own (not supervised).
[[nodiscard]] task::Thread startHostVariables(const std::shared_ptr<const TaskContext>& ctx,
                                              hostvars::Variables extra);

}  // namespace qn::agent
