/*
 * Keeps the latest state of each sent series and turns it into text in two separate steps. Add
 * finds the series by its sent name, and Insert matches a new name against the catalogue and notes
 * where its labels sit. Publish ends the round: it ages the series, re-sorts them if the set shown
 * has changed, and swaps in a new Snapshot. Render needs only that Snapshot and the host label, so
 * a scrape works without touching the series table. The lock covers just the snapshot pointer; the
 * rest of the changing state belongs to the thread that calls Add and Publish.
 */
#include "outputs/prometheus/exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "log/log.h"
#include "outputs/labels.h"

namespace qn::outputs::prometheus {

using outputs::LabelName;
using outputs::Utf8Length;

namespace {

// How many names without a catalogue entry are logged (each once).
constexpr size_t kUnknownLogLimit = 10;

}  // namespace

void AppendValue(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  // Whole numbers (most values: bytes, sectors, counts) in full, others in the shortest form
  // that reads back exactly.
  const bool whole = std::fabs(value) < 1e15 && value == std::trunc(value);
  // Without a format to_chars picks the shorter text, which for 1500000000 is "1.5e+09"; fixed
  // keeps the digits. Below 1e15 that is at most 16 characters with the sign, so `buf` suffices.
  auto r = whole ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void AppendLabelValue(std::string_view value, std::string& out) {
  while (!value.empty()) {
    const char c = value[0];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      const size_t n = Utf8Length(value);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        // Skips a single byte, so that a valid character right after a bad one survives; a
        // sequence cut short, E2 82, gives two replacements.
        value.remove_prefix(1);
        continue;
      }
      out.append(value.data(), n);
      value.remove_prefix(n);
      continue;
    }
    value.remove_prefix(1);
  }
}

void AppendHelp(std::string_view text, std::string& out) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void Render(const Snapshot& snap, std::string_view host_label, std::string& out) {
  out.clear();
  const FamilyInfo* last = nullptr;
  for (const Snapshot::Entry& e : snap.entries) {
    const FamilyInfo& f = *e.id->family;
    // Compares names, not pointers, so catalogue families sharing a Prometheus name get one
    // header. This relies on the entries being sorted by that name.
    if (last == nullptr || last->prom.name != f.prom.name) {
      out += "# HELP ";
      out += f.prom.name;
      out += ' ';
      AppendHelp(f.family->help, out);
      out += "\n# TYPE ";
      out += f.prom.name;
      out += f.prom.type == catalog::PromType::kCounter ? " counter\n" : " gauge\n";
      last = &f;
    }
    out += f.prom.name;
    out += '{';
    for (size_t i = 0; i < f.labelCount; ++i) {
      out += f.labelNames[i];
      out += "=\"";
      AppendLabelValue(e.id->LabelValue(i), out);
      // The comma can always be written, since the host label follows.
      out += "\",";
    }
    out += host_label;
    out += "} ";
    AppendValue(f.prom.scale == 1 ? e.value : e.value * f.prom.scale, out);
    out += '\n';
  }
}

Exposition::Exposition(uint64_t host_id, Naming naming)
    : naming_(naming), host_label_(fmt::format("host_id=\"{}\"", host_id)) {
  // Makes Current() return an empty snapshot rather than null before the first Publish.
  current_ = std::make_shared<const Snapshot>();
}

FamilyInfo* Exposition::InfoOf(const catalog::Family& family) {
  std::unique_ptr<FamilyInfo>& slot = families_[&family];
  if (!slot) {
    // Allocated separately so that its address survives a rehash of `families_`: each SeriesId
    // keeps a plain pointer to it.
    slot = std::make_unique<FamilyInfo>();
    slot->family = &family;
    slot->prom = naming_.prom(family);
  }
  return slot.get();
}

Exposition::Series* Exposition::Insert(const telemetry::Specimen& sp) {
  auto id = std::make_shared<SeriesId>();
  id->name = sp.Name;
  catalog::Match m;
  // Label offsets are 16-bit: a longer name is not exposed.
  if (id->name.size() <= UINT16_MAX && naming_.lookup(id->name, m) && m.family != nullptr) {
    FamilyInfo* info = InfoOf(*m.family);
    // Label names are filled in from the family's first match and then left alone, as snapshots
    // being rendered read them without a lock.
    if (info->labelCount == 0 && m.labelCount != 0) {
      info->labelCount = std::min(m.labelCount, catalog::kMaxSlots);
      for (size_t i = 0; i < info->labelCount; ++i)
        info->labelNames[i] = LabelName(m.labels[i].name);
    }
    for (size_t i = 0; i < info->labelCount && i < m.labelCount; ++i) {
      // The match's views point into `id->name`, the string given to lookup, so the subtraction
      // yields an offset: in "os.disk.vda.read_sectors" the device is at 8, length 3.
      id->valueAt[i] = static_cast<uint16_t>(m.labels[i].value.data() - id->name.data());
      id->valueLen[i] = static_cast<uint16_t>(m.labels[i].value.size());
    }
    id->family = info;
    order_stale_ = true;
  } else if (unknown_logged_ < kUnknownLogLimit) {
    ++unknown_logged_;
    log::Warnf("/metrics: {} has no catalogue entry and is not exposed{}", sp.Name,
               unknown_logged_ == kUnknownLogLimit ? " (further such names are not logged)" : "");
  }
  // The key views the string inside the heap-allocated SeriesId, which stays put when the pointer
  // is moved into the entry below. Names without a family are stored too, so that their next send
  // skips the lookup and the log.
  const std::string_view key = id->name;
  Series& s = series_[key];
  s.id = std::move(id);
  s.shown = s.id->family != nullptr;
  return &s;
}

void Exposition::Add(const telemetry::Sample& sample) {
  for (const auto& [name, sp] : sample.Points) {
    auto it = series_.find(std::string_view(sp.Name));
    Series* s = it != series_.end() ? &it->second : Insert(sp);
    // Zero means never sent, as rounds start at 1. A second send in the same round leaves the
    // interval alone; sends in rounds 1 and 61 set it to 60.
    if (s->lastRound != 0 && s->lastRound != round_) s->interval = round_ - s->lastRound;
    s->lastRound = round_;
    // A count per interval shows as the running total of what was sent.
    if (s->id->family != nullptr && s->id->family->prom.accumulate) {
      s->value += sp.Value;
    } else {
      s->value = sp.Value;
    }
    // Brings back a series that had been hidden but was still remembered.
    if (!s->shown && s->id->family != nullptr) {
      s->shown = true;
      order_stale_ = true;
    }
  }
}

void Exposition::Publish() {
  for (auto it = series_.begin(); it != series_.end();) {
    Series& s = it->second;
    // An interval of 1 gives 10 rounds, 60 gives 180, and 400 is capped at 900.
    const uint32_t keep = std::clamp(3 * s.interval, kMinKeepRounds, kMaxKeepRounds);
    const uint32_t age = round_ - s.lastRound;
    if (age >= std::max(keep, kRetainRounds)) {
      // `order_` points into the map, so erasing a shown series must force a rebuild before it is
      // read again. A hidden one already left it when it was hidden.
      if (s.shown) order_stale_ = true;
      it = series_.erase(it);
      continue;
    }
    if (s.shown && age >= keep) {
      s.shown = false;
      order_stale_ = true;
    }
    ++it;
  }
  if (order_stale_) {
    order_.clear();
    // Pointers to map elements survive a rehash, so `order_` stays usable while new series are
    // added.
    for (auto& [key, s] : series_) {
      if (s.shown) order_.push_back(&s);
    }
    std::sort(order_.begin(), order_.end(), [](const Series* a, const Series* b) {
      const std::string_view fa = a->id->family->prom.name, fb = b->id->family->prom.name;
      if (fa != fb) return fa < fb;
      return a->id->name < b->id->name;
    });
    order_stale_ = false;
  }
  // A new snapshot each round (two allocations, whatever the number of series): the one a
  // scrape is still rendering stays as it was.
  auto next = std::make_shared<Snapshot>();
  next->entries.reserve(order_.size());
  // The value is copied but the id is shared, which keeps the name alive for a scrape even after
  // the series is erased.
  for (const Series* s : order_) next->entries.push_back({s->id, s->value});
  next->generation = ++generation_;
  {
    // The snapshot is complete by now, so readers wait only for a pointer assignment.
    std::lock_guard lock(mu_);
    current_ = next;
  }
  // Advanced last, so that a series sent in the round just ended was published with age 0.
  ++round_;
}

std::shared_ptr<const Snapshot> Exposition::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace qn::outputs::prometheus
