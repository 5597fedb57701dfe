#include "agent/agent.h"

#include "agent/options.h"
#include "log/log.h"
#include "runtime/common.h"

namespace qn::agent {

int Main(int argc, char** argv) {
  return common::RunMain([&]() -> int {
    config::Config& cfg = GlobalConfig();
    Options& options = GlobalOptions();
    cfg.SetCommandLine(argc, argv);
    configInit(cfg, options);

    // The API client, network set-up, configuration fetch, log sink, process lock, queues and
    // tasks follow here.
    log::Print(
        "the remaining start-up (API client, process lock, queues and tasks) is not built "
        "yet; exiting");
    return 1;
  });
}

}  // namespace qn::agent
