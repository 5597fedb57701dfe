// The components of a catalogue pattern ("os.net.socket.port.p{port}", "gcp.apis.{path*}"),
// shared by the index, the Prometheus naming and the tests.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"

namespace qn::telemetry::catalog {

struct Component {
  enum Kind { kFixed, kSlot, kRest };
  Kind kind = kFixed;
  std::string_view text;  // the fixed text, or the fixed text before the slot in its component
  std::string_view slot;  // the slot's name (without braces and '*'); empty for fixed text
};

// Splits a pattern at its dots. A slot is "{name}" at the end of a component, after optional
// fixed text; "{name*}" is a rest slot, which stands alone in its component, comes at most once
// and is followed by fixed components only. Slot names are [a-z][a-z0-9_]*. Views point into
// `pattern`.
Result<std::vector<Component>> ParsePattern(std::string_view pattern);

inline bool HasSlot(const std::vector<Component>& comps) {
  for (const Component& c : comps) {
    if (c.kind != Component::kFixed) return true;
  }
  return false;
}

}  // namespace qn::telemetry::catalog
