// The EC2 tag monitor: a tag source that reads the instance's tags from EC2 at a fixed interval
// and gives up after three failures in a row.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "api/endpoints.h"
#include "base/error.h"
#include "cloud/aws/config.h"
#include "cloud/aws/services.h"
#include "core/polytick/polytick.h"
#include "tags/syncer.h"

namespace qn::aws {

using FetchTags = std::function<Result<std::vector<TagDescription>>()>;

// Reads the instance identity, then runs `monitor` with DescribeTags on the instance id.
void MonitorEC2Tags(tags::TagsQueue& q, polytick::Subscriber& sub,
                    std::chrono::nanoseconds interval, const ClientConfig& config);
void MonitorEC2Tags(tags::TagsQueue& q, polytick::Subscriber& sub,
                    std::chrono::nanoseconds interval);

// Fetches at once and then every `interval` (at least one second) until the tick queue closes
// or three fetches in a row failed; sends the accepted tags on `q`.
void monitor(tags::TagsQueue& q, polytick::Subscriber& sub, std::chrono::nanoseconds interval,
             const FetchTags& fetch);

// The tags whose "key=value" is made of [0-9A-Za-z.,:_#-] on both sides (neither side empty).
std::vector<api::Tag> parseTags(const std::vector<TagDescription>& listing);

}  // namespace qn::aws
