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
    it->second = std::move(s);
  } else {
    std::string key = s.Name;
    Points.emplace(std::move(key), std::move(s));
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
      j = k;
    } else if (pattern[i] != name[j]) {
      return false;
    } else {
      ++j;
    }
    ++i;
  }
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
  if (Points.size() != other.Points.size()) return false;
  for (const auto& [name, s] : Points) {
    auto it = other.Points.find(std::string_view(name));
    if (it == other.Points.end() || !(it->second == s)) return false;
  }
  return true;
}

}  // namespace qn::telemetry
