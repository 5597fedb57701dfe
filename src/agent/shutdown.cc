#include "agent/shutdown.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qn::agent {

std::shared_ptr<ExitQueue> newExitQueue() {
  auto q = std::make_shared<ExitQueue>(1);
  q->Put(1);
  return q;
}

std::string describeTicker(polytick::Ticker& ticker) {
  std::vector<std::string> waiting;
  for (const auto& [name, dropped] : ticker.DroppedDetails()) {
    if (name != "ticker" && ticker.IsSubscribed(name)) waiting.push_back(name);
  }
  std::sort(waiting.begin(), waiting.end());
  return fmt::format("ticker(stopped={}, subscribers=[{}])", ticker.Stopped(),
                     fmt::join(waiting, " "));
}

bool shutdownSequence(const ShutdownQueues& q, runtime::ProgressMarker& progress) {
  std::shared_ptr<polytick::Ticker> ticker = q.ticker;
  progress.SetRenderer([ticker] { return describeTicker(*ticker); });
  ticker->Stop();
  ticker->FinishCh()->Wait();

  q.samples->Close();
  progress.Set("detectEventsExited");
  (void)q.detectEventsExited->Get();

  q.samplesOut->Close();
  progress.Set("sendToAggrExited");
  (void)q.sendToAggrExited->Get();
  return true;
}

}  // namespace qn::agent
