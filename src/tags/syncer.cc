/*
 * Gathers tag sets from named sources and sends their union to the API. Each source has a queue
 * and a reader task, which cleans every set it receives and stores it as that source's current
 * one. A single pusher task wakes on the subscriber's ticks, joins the stored sets and pushes the
 * result if it differs from the last one it tried. Readers and pusher share the maps guarded by
 * mu_. On destruction the inputs are ended first and the tasks joined after.
 */
#include "tags/syncer.h"

#include <algorithm>

#include "log/log.h"

namespace qn::tags {
namespace {

bool allowed(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

// Length of the UTF-8 character at s[i] (1 for a byte that starts none).
size_t charLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // 0xC3 gives 2, while 0xC0, 0xC1 and stray continuation bytes give 1. A sequence cut off by the
  // end of the string also counts as 1, which keeps s[i + k] in range below.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
  if (c < 0x80 || n == 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The bytes C3 A9 yield one underscore, not two. The underscore is itself allowed, so scrubbing a
// result again leaves it unchanged.
std::string scrub(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (allowed(static_cast<unsigned char>(s[i]))) {
      out += s[i++];
    } else {
      out += '_';
      i += charLength(s, i);
    }
  }
  return out;
}

class TagSyncer final : public Syncer {
 public:
  TagSyncer(uint64_t host, std::shared_ptr<polytick::Subscriber> subs, PushTags push,
            std::string mode)
      : hostID_(host),
        subs_(std::move(subs)),
        push_(std::move(push)),
        tagsSyncMode_(std::move(mode)) {
    subs_->SetPeriod(60, 0);
    pusher_ = task::Go("TagSyncer", [this] { start(); });
  }

  // mu_ is released before each Join, because read() and start() take it themselves: joining with
  // it held could deadlock.
  ~TagSyncer() override {
    subs_->Unsubscribe();
    std::vector<std::shared_ptr<TagsQueue>> queues;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queues = queues_;
    }
    for (auto& q : queues) q->Close();
    pusher_.Join();
    std::vector<task::Thread> readers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      readers.swap(readers_);
    }
    for (auto& r : readers) r.Join();
  }

  std::shared_ptr<TagsQueue> AddSource(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A source that ended with tags keeps its name in the map, so registering it again is fatal
    // too; one that ended without tags has been erased and may come back.
    if (auto it = sources_.find(name); it != sources_.end()) {
      log::Fatal("tag source", name, "already registered:", it->second);
    }
    sources_[name] = true;
    auto q = std::make_shared<TagsQueue>(1);
    queues_.push_back(q);
    readers_.push_back(task::Go("TagSource", [this, name, q] { read(name, *q); }));
    return q;
  }

 private:
  void read(const std::string& name, TagsQueue& q) {
    while (auto payload = q.Get()) {
      // A payload replaces the source's former set rather than adding to it. Missing additions are
      // stored as an empty list, which still counts as having spoken in mirror mode.
      auto cleaned = cleanupTagNameValue(payload->Additions.value_or(std::vector<api::Tag>{}));
      std::lock_guard<std::mutex> lock(mu_);
      tags_[name] = api::TagsPayload{std::move(cleaned), std::nullopt};
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tags_.find(name);
    // Without tags the source leaves both maps, so mirror mode stops waiting for it; otherwise its
    // last set stays in later unions.
    if (it == tags_.end() || !it->second.Additions || it->second.Additions->empty()) {
      sources_.erase(name);
      tags_.erase(name);
    } else {
      sources_[name] = false;
    }
  }

  void start() {
    auto ticks = subs_->C();
    std::optional<api::TagsPayload> last;
    while (ticks->Get()) {
      std::vector<api::Tag> all;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (tags_.empty()) continue;
        // Every name in tags_ is also in sources_, so the sizes show whether a source is still
        // silent: with three registered and two heard, 2 < 3 skips the tick.
        if (tagsSyncMode_ == "mirror" && tags_.size() < sources_.size()) continue;
        for (const auto& [name, payload] : tags_) {
          if (payload.Additions) {
            all.insert(all.end(), payload.Additions->begin(), payload.Additions->end());
          }
        }
      }
      // Each set is already clean by itself; this pass settles keys that sources share, so
      // env:prod from one and env:dev from another leave env:prod.
      api::TagsPayload next{cleanupTagNameValue(all), std::nullopt};
      // Before the first push an empty union equals the default and is not sent; after a push of
      // some tags, a union that became empty differs and is sent.
      if (equalTagPayload(next, last.value_or(api::TagsPayload{std::vector<api::Tag>{}, {}}))) {
        continue;
      }
      if (tagsSyncMode_ == "mirror") next.Removals = std::vector<std::string>{"*"};
      api::Answer a = push_(hostID_, next.Additions, next.Removals);
      if (!a.error.ok() && !a.response) {
        log::Warnln("can't update tags:", a.error.message());
      } else if (a.response && a.response->status_code != 200) {
        log::Warnln("can't update tags: HTTP", a.response->status_code);
      } else if (!a.error.ok()) {
        log::Warnln("can't update tags:", a.error.message());
      } else {
        log::Println("updated tags to", FormatTags(*next.Additions));
      }
      last = std::move(next);  // a failed push is not repeated until the tags change
    }
    subs_->Unsubscribe();
  }

  std::mutex mu_;
  // true from registration until the source ends, false once it has ended and left tags behind
  std::map<std::string, bool> sources_;             // guarded by mu_
  std::map<std::string, api::TagsPayload> tags_;    // guarded by mu_
  std::vector<std::shared_ptr<TagsQueue>> queues_;  // guarded by mu_
  std::vector<task::Thread> readers_;               // guarded by mu_
  const uint64_t hostID_;
  std::shared_ptr<polytick::Subscriber> subs_;
  PushTags push_;
  const std::string tagsSyncMode_;
  task::Thread pusher_;
};

}  // namespace

std::vector<api::Tag> cleanupTagNameValue(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> best;
  for (const api::Tag& t : tags) {
    std::string key = scrub(t.Key);
    if (key.empty()) continue;
    std::string value = scrub(t.Value);
    auto [it, fresh] = best.try_emplace(key, value);
    // Keys that differ only before scrubbing meet here: "a b" and "a/b" both become "a_b", and the
    // greater scrubbed value wins.
    if (!fresh && value > it->second) it->second = value;
  }
  std::vector<api::Tag> out;
  out.reserve(best.size());
  for (auto& [k, v] : best) out.push_back(api::Tag{k, v});
  return out;
}

// Searching one way is enough when neither list repeats a tag, which holds for the output of
// cleanupTagNameValue. Absent additions count as an empty list.
bool equalTagPayload(const api::TagsPayload& a, const api::TagsPayload& b) {
  static const std::vector<api::Tag> kNone;
  const auto& aa = a.Additions ? *a.Additions : kNone;
  const auto& bb = b.Additions ? *b.Additions : kNone;
  if (aa.size() != bb.size()) return false;
  for (const api::Tag& t : bb) {
    bool found = std::any_of(aa.begin(), aa.end(), [&](const api::Tag& x) {
      return x.Key == t.Key && x.Value == t.Value;
    });
    if (!found) return false;
  }
  return true;
}

std::string FormatTags(const std::vector<api::Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{" + tags[i].Key + " " + tags[i].Value + "}";
  }
  return out + "]";
}

std::unique_ptr<Syncer> NewSyncer(uint64_t hostID, std::shared_ptr<polytick::Subscriber> subs,
                                  PushTags push, std::string tagsSyncMode) {
  return std::make_unique<TagSyncer>(hostID, std::move(subs), std::move(push),
                                     std::move(tagsSyncMode));
}

std::unique_ptr<Syncer> NewSyncer(uint64_t hostID, std::shared_ptr<polytick::Subscriber> subs,
                                  std::shared_ptr<api::Client> apiClient,
                                  std::string tagsSyncMode) {
  // The closure shares ownership of the client, so the raw pointer given to HostsService stays
  // valid for as long as the syncer holds the function.
  PushTags push = [client = std::move(apiClient)](uint64_t host,
                                                  std::optional<std::vector<api::Tag>> add,
                                                  std::optional<std::vector<std::string>> rm) {
    return api::HostsService(client.get()).ModifyTags(host, std::move(add), std::move(rm));
  };
  return NewSyncer(hostID, std::move(subs), std::move(push), std::move(tagsSyncMode));
}

}  // namespace qn::tags
