/*
 * Starts the two AWS monitors as tasks of their own and appends their threads to the caller's
 * `tasks`. startCloudWatch blocks its caller on a one-slot queue until the monitor hands over the
 * host facts or closes it, while startCloudTags only wires the tag monitor to a syncer source and
 * returns the syncer. The lambdas hold shared pointers to the context, queue, source and
 * subscription, which therefore outlive the starting function.
 */
#include "agent/cloud_tasks.h"

#include <algorithm>

#include "agent/tasks.h"
#include "checkin/checkin.h"
#include "cloud/aws/ec2_tags.h"
#include "cloud/aws/host_info.h"
#include "cloud/aws/monitor.h"

namespace qn::agent {

std::map<std::string, std::string> startCloudWatch(const std::shared_ptr<const TaskContext>& ctx,
                                                   std::vector<task::Thread>& tasks) {
  auto info = std::make_shared<aws::host::HostInfoQueue>(1);
  tasks.push_back(task::Go("MonitorEC2", [ctx, info] {
    runCollector(*ctx->oneSec, "MonitorEC2", std::chrono::nanoseconds(0), "MonitorEC2",
                 [&](polytick::TickQueue& ticks, checkin::State& state) {
                   aws::MonitorEC2(*ctx->queues.samples, info, ctx->host, ticks, state);
                 });
  }));
  // The monitor closes the queue on every way out, so this never waits longer than its
  // metadata reads.
  if (auto got = info->Get()) return aws::host::HostVariables(*got);
  return {};
}

std::unique_ptr<tags::Syncer> startCloudTags(const std::shared_ptr<const TaskContext>& ctx,
                                             std::vector<task::Thread>& tasks) {
  std::unique_ptr<tags::Syncer> syncer = tags::NewSyncer(
      ctx->host, ctx->oneSec->Subscribe("TagSyncer"), ctx->client, ctx->options.tags_sync_mode);
  std::shared_ptr<polytick::Subscriber> sub = ctx->oneSec->Subscribe("CloudTags");
  std::shared_ptr<tags::TagsQueue> source = syncer->AddSource(sub->Name());
  tasks.push_back(task::Go("CloudTags", [ctx, sub, source] {
    {
      std::shared_ptr<checkin::State> state = checkin::Start(sub->Name());
      checkin::ExitGuard exit(state);
      aws::MonitorEC2Tags(*source, *sub, ctx->options.cloud_tags_interval);
    }
    // The inner block has ended by now, so the check-in state is left before the source closes and
    // the ticks stop.
    source->Close();
    sub->Unsubscribe();
  }));
  return syncer;
}

}  // namespace qn::agent
