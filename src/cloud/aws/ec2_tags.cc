/*
 * Turns EC2 tag listings into tag payloads on a queue, driven by a tick subscription.
 * MonitorEC2Tags finds the instance and its region, builds one client and passes a fetch function
 * to the polling loop, which blocks its caller until it ends. Tags with characters outside a fixed
 * set are logged and dropped, and the rest are still sent.
 */
#include "cloud/aws/ec2_tags.h"

#include <algorithm>

#include "cloud/aws/identity.h"
#include "log/log.h"

namespace qn::aws {
namespace {

constexpr int kMaxFailures = 3;

// Blanks, slashes and non-ASCII bytes are refused, so "web-1" passes and "my app" doesn't. The
// ranges are spelled out to keep the result independent of the locale.
bool allowedText(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
  });
}

}  // namespace

std::vector<api::Tag> parseTags(const std::vector<TagDescription>& listing) {
  std::vector<api::Tag> out;
  int skipped = 0;
  for (const TagDescription& t : listing) {
    if (allowedText(t.Key) && allowedText(t.Value)) {
      out.push_back(api::Tag{t.Key, t.Value});
    } else {
      log::Warnf("tag {} skipped", t.Key + "=" + t.Value);
      ++skipped;
    }
  }
  if (skipped > 0) log::Printf("total tag(s) skipped: {}", skipped);
  return out;
}

void monitor(tags::TagsQueue& q, polytick::Subscriber& sub, std::chrono::nanoseconds interval,
             const FetchTags& fetch) {
  // Rounds down to whole seconds with a floor of one: 500 ms becomes 1 and 90.5 s becomes 90.
  const int64_t seconds =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  sub.SetPeriod(seconds, -1);
  auto ticks = sub.C();
  int failures = 0;
  while (ticks->Get()) {
    auto listing = fetch();
    if (!listing.ok()) {
      log::Println("fetching EC2/RDS tags failed:", listing.error().message());
      // Counts failures in a row, as a success resets the counter: two failures, a success and two
      // more keep the loop running. The third in a row ends it.
      if (++failures >= kMaxFailures) {
        log::Warnf("EC2/RDS tags monitor: maximum error reattempts reached[{}]. Exiting.",
                   kMaxFailures);
        return;
      }
      // There is no immediate retry; the next attempt waits for the next tick.
      continue;
    }
    failures = 0;
    // A payload is put even if no tag was accepted. A refused Put ends the loop.
    if (!q.Put(api::TagsPayload{parseTags(*listing), std::nullopt})) return;
  }
}

void MonitorEC2Tags(tags::TagsQueue& q, polytick::Subscriber& sub,
                    std::chrono::nanoseconds interval, const ClientConfig& base) {
  IdentityResult id = GetInstanceIdentity(base);
  if (!id.error.ok()) {
    log::Printf("EC2 GetInstanceIdentity failed: {}", id.error.message());
    return;
  }
  ClientConfig config = base;
  config.region = id.doc.Region;
  Client ec2(config, kEC2);
  const std::string instance = id.doc.InstanceID;
  // Capturing by reference works because monitor runs in this call, while the client and instance
  // id are alive.
  monitor(q, sub, interval, [&] { return DescribeTags(ec2, instance); });
}

void MonitorEC2Tags(tags::TagsQueue& q, polytick::Subscriber& sub,
                    std::chrono::nanoseconds interval) {
  MonitorEC2Tags(q, sub, interval, ClientConfig::FromEnvironment());
}

}  // namespace qn::aws
