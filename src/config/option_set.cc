/*
 * Keeps registered options in a name-sorted map and applies text to them, either from direct Set
 * calls or from a command line. Both paths look the name up, hand the text to the entry's
 * OptionValue and record the name in actual_ only after that succeeded. An option must be
 * registered before Set or Parse can find it.
 */
#include "config/option_set.h"

#include <fmt/format.h>

#include "base/fatal_error.h"
#include "base/text.h"

namespace qn::config {

void OptionSet::Register(OptionValue* value, std::string_view name, std::string_view usage) {
  if (formal_.contains(name)) {
    throw FatalError(fmt::format("{} flag redefined: {}", name_, name));
  }
  // The default text is rendered here, so the variable must already hold its default when it is
  // registered.
  formal_.emplace(std::string(name),
                  OptionEntry{std::string(name), std::string(usage), value, value->String()});
}

const OptionEntry* OptionSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error OptionSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error(fmt::format("no such flag -{}", name));
  RETURN_IF_ERROR(it->second.value->Set(value));
  actual_.emplace(name);
  return OkError();
}

void OptionSet::Visit(const std::function<void(const OptionEntry&)>& fn) const {
  // The find cannot miss: names enter actual_ only after a lookup in formal_, and entries are
  // never removed.
  for (const auto& name : actual_) fn(formal_.find(name)->second);
}

void OptionSet::VisitAll(const std::function<void(const OptionEntry&)>& fn) const {
  for (const auto& [name, entry] : formal_) fn(entry);
}

// Options read before a failing one stay applied and marked. Marks also survive a later call,
// while args_ is replaced.
Error OptionSet::Parse(const std::vector<std::string>& arguments) {
  args_ = arguments;
  while (true) {
    Result<bool> seen = ParseOne();
    if (!seen.ok()) return seen.error();
    if (!*seen) return OkError();
  }
}

Result<bool> OptionSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error(fmt::format("bad flag syntax: {}", s));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first '=', so "name=a=b" gives the value "a=b". has_value tells an empty value
  // ("-name=") from a missing one.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error(fmt::format("flag provided but not defined: -{}", name));
  OptionValue* v = it->second.value;
  // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
  // first remaining argument.
  if (v->IsBoolFlag()) {
    if (has_value) {
      if (Error e = v->Set(value); !e.ok()) {
        return Error(
            fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, e.message()));
      }
    } else if (Error e = v->Set("true"); !e.ok()) {
      return Error(fmt::format("invalid boolean flag {}: {}", name, e.message()));
    }
  } else {
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Error(fmt::format("flag needs an argument: -{}", name));
    if (Error e = v->Set(value); !e.ok()) {
      return Error(
          fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, e.message()));
    }
  }
  actual_.emplace(name);
  return true;
}

}  // namespace qn::config
