// The tag syncer: collects tag sets from named sources and pushes their union to the host's
// tags in the API once a minute when it changed. In "merge" mode the host keeps its other tags;
// in "mirror" mode they are replaced, and nothing is pushed until every source has spoken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/endpoints.h"
#include "core/polytick/polytick.h"
#include "core/task/go.h"
#include "core/task/queue.h"

namespace qn::tags {

using TagsQueue = task::Queue<api::TagsPayload>;

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers a source and returns the queue (capacity 1) it sends its tag sets on; the source
  // closes it when it ends. A name registered twice ends the agent.
  virtual std::shared_ptr<TagsQueue> AddSource(const std::string& name) = 0;
};

// Sends additions and removals to the host-tags endpoint.
using PushTags = std::function<api::Answer(uint64_t host, std::optional<std::vector<api::Tag>>,
                                           std::optional<std::vector<std::string>>)>;

// Paces itself by `subs` (every 60 ticks, first on the 60th) and pushes through the API client.
// The syncer stops when `subs` closes or when it is destroyed (which closes every source queue
// and waits for its tasks).
std::unique_ptr<Syncer> NewSyncer(uint64_t hostID, std::shared_ptr<polytick::Subscriber> subs,
                                  std::shared_ptr<api::Client> apiClient, std::string tagsSyncMode);
std::unique_ptr<Syncer> NewSyncer(uint64_t hostID, std::shared_ptr<polytick::Subscriber> subs,
                                  PushTags push, std::string tagsSyncMode);

// Characters outside [0-9A-Za-z.,:_#-] become "_" (one per character); an empty key is
// dropped; of several tags with one key the greatest value (byte order) stays. Sorted by key.
std::vector<api::Tag> cleanupTagNameValue(const std::vector<api::Tag>& tags);

// Same number of additions and every addition of b among those of a; removals not compared.
bool equalTagPayload(const api::TagsPayload& a, const api::TagsPayload& b);

// "[{k v} {k2 v2}]", as the log shows a tag list.
std::string FormatTags(const std::vector<api::Tag>& tags);

}  // namespace qn::tags
