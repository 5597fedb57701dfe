/*
 * Stores, reuses, searches and flattens samples. Writes go through Add, Put or Accumulate into
 * Points, and take map nodes from Spare when it has some. After shipping, Recycle passes a sample
 * to its pool's Give, and a later Take turns its old Points into Spare, so names that repeat each
 * round need no new nodes. The pool's mutex guards only the free list, not the samples themselves.
 */
#include "core/telemetry/telemetry.h"

#include <utility>

#include "base/fatal_error.h"

namespace qn::telemetry {

void CheckType(uint8_t type) {
  switch (type) {
    case kTypeGauge:
    case kTypeCounter:
    case kTypeCount:
    case kTypeDuration:
      return;
    default:
      throw FatalError(std::string("unimplemented type ") + static_cast<char>(type));
  }
}

void Sample::Add(Specimen s) {
  auto it = Points.find(std::string_view(s.Name));
  if (it != Points.end()) {
    it->second.Value = s.Value;
    it->second.Type = s.Type;
    return;
  }
  // With spare nodes at hand, Put copies the name into an existing node; without them the code
  // below moves the caller's string in.
  if (!Spare.empty()) {
    Put(s.Name, s.Value, s.Type);
    return;
  }
  // The key is copied before s is moved, as both the key and the stored Specimen need the name.
  std::string key = s.Name;
  Points.emplace(std::move(key), std::move(s));
}

void Sample::Put(std::string_view name, double value, uint8_t type) {
  auto it = Points.find(name);
  if (it != Points.end()) {
    it->second.Value = value;
    it->second.Type = type;
    return;
  }
  if (!Spare.empty()) {
    // The entry of the same name if there is one, else any: its strings are overwritten in
    // place and allocate only when the new name is longer than their capacity.
    auto sit = Spare.find(name);
    const bool same = sit != Spare.end();
    PointMap::node_type node = Spare.extract(same ? sit : Spare.begin());
    if (!same) {
      // A map key may change only while its node is outside the map. Key and Name are set together
      // because they must stay equal.
      node.key().assign(name);
      node.mapped().Name.assign(name);
    }
    node.mapped().Value = value;
    node.mapped().Type = type;
    Points.insert(std::move(node));
    return;
  }
  Points.emplace(std::string(name), Specimen{std::string(name), value, type});
}

void Sample::Accumulate(std::string_view name, double value, uint8_t type) {
  auto it = Points.find(name);
  if (it == Points.end()) {
    Put(name, value, type);
    return;
  }
  it->second.Value += value;
  it->second.Type = type;
}

std::shared_ptr<SamplePool> SamplePool::New(size_t capacity) {
  // The constructor is private, so std::make_shared cannot be used here. Creating pools only
  // through a shared_ptr is also what lets Take call shared_from_this.
  return std::shared_ptr<SamplePool>(new SamplePool(capacity));
}

Sample SamplePool::Take(uint64_t host, ts::Ts timestamp) {
  Sample s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      s = std::move(free_.back());
      free_.pop_back();
    }
  }
  // Merging relinks nodes without copying their strings. Names already in Spare stay behind in
  // Points, hence the clear that follows.
  s.Spare.merge(s.Points);
  s.Points.clear();  // names a caller wrote to the map directly while spare ones were left
  s.Host = host;
  s.Timestamp = timestamp;
  s.Pool = shared_from_this();
  return s;
}

void SamplePool::Give(Sample&& s) {
  // A stored sample that still pointed to its pool would form a reference cycle and keep the pool
  // alive forever.
  s.Pool.reset();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < capacity_) {
      if (free_.capacity() < capacity_) free_.reserve(capacity_);
      free_.push_back(std::move(s));
    }
  }
  // Also empties a sample the full pool did not keep, and frees its entries after the lock is
  // released.
  s = Sample();
}

size_t SamplePool::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_.size();
}

void Recycle(Sample& s) {
  // The local pointer keeps the pool alive through Give, even if the sample held the last
  // reference.
  if (std::shared_ptr<SamplePool> pool = std::move(s.Pool)) {
    pool->Give(std::move(s));
  } else {
    s = Sample();
  }
}

bool Sample::Has(std::string_view name) const { return Points.find(name) != Points.end(); }

Specimen Sample::Get(std::string_view name) const {
  auto it = Points.find(name);
  return it == Points.end() ? Specimen{} : it->second;
}

bool MatchName(std::string_view pattern, std::string_view name, std::string_view* substring) {
  size_t i = 0;
  size_t j = 0;
  std::string_view sub;
  while (i < pattern.size() && j < name.size()) {
    if (pattern[i] == '%') {
      size_t k = j;
      while (k < name.size() && name[k] != '.') ++k;
      sub = name.substr(j, k - j);
      // The '.' itself is left for the next pattern byte: with "%.tput" on "sda.tput", j stops at
      // 3. With several '%', the last one's text is reported.
      j = k;
    } else if (pattern[i] != name[j]) {
      return false;
    } else {
      ++j;
    }
    ++i;
  }
  // Both must be used up: "os.disk.%" against "os.disk." ends with '%' still pending and fails.
  if (i != pattern.size() || j != name.size()) return false;
  if (substring != nullptr) *substring = sub;
  return true;
}

std::vector<SpecimenMatch> Sample::GetMatches(std::string_view pattern) const {
  std::vector<SpecimenMatch> out;
  for (const auto& [name, specimen] : Points) {
    std::string_view sub;
    if (MatchName(pattern, name, &sub)) out.push_back({specimen, std::string(sub)});
  }
  return out;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, s] : Points) {
    out.push_back(Observation{Host, s.Name, s.Value, s.Type, Timestamp, 0});
  }
  return out;
}

bool Sample::Equal(const Sample& other) const {
  // Names are unique within a map, so once the sizes agree, looking up one side's names in the
  // other is enough.
  if (Points.size() != other.Points.size()) return false;
  for (const auto& [name, s] : Points) {
    auto it = other.Points.find(std::string_view(name));
    if (it == other.Points.end() || !(it->second == s)) return false;
  }
  return true;
}

}  // namespace qn::telemetry
