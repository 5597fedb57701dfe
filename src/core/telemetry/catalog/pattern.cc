/*
 * Splits a catalogue pattern at its dots into fixed, slot and rest components, and refuses a
 * malformed one with an error at the first fault found. One pass from left to right is enough, as
 * the only state carried between components is whether a rest slot has been seen.
 */
#include "core/telemetry/catalog/pattern.h"

namespace qn::telemetry::catalog {
namespace {

bool validSlotName(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// True for empty text as well, which a slot with nothing before its brace needs.
bool validFixed(std::string_view s) {
  for (char c : s) {
    if (c == '{' || c == '}' || c == '*') return false;
  }
  return true;
}

}  // namespace

Result<std::vector<Component>> ParsePattern(std::string_view pattern) {
  if (pattern.empty()) return Error("empty pattern");
  std::vector<Component> out;
  bool rest = false;
  std::string_view p = pattern;
  for (;;) {
    const size_t dot = p.find('.');
    const std::string_view part = p.substr(0, dot);
    Component c;
    const size_t open = part.find('{');
    if (open == std::string_view::npos) {
      // Catches a leading, trailing or doubled dot, as in "a..b".
      if (part.empty()) return Error("empty component");
      if (!validFixed(part)) return Error("brace or '*' outside a slot");
      c.text = part;
    } else {
      if (!part.ends_with('}')) return Error("text after a slot");
      c.text = part.substr(0, open);
      // For "p{port}" the brace is at 1 of 7 characters, so the name is the 7 - 1 - 2 = 4
      // characters from 2. The closing brace checked above keeps the length from going below zero.
      std::string_view name = part.substr(open + 1, part.size() - open - 2);
      if (!validFixed(c.text)) return Error("brace or '*' outside a slot");
      if (name.ends_with('*')) {
        if (!c.text.empty()) return Error("a rest slot after fixed text");
        if (rest) return Error("two rest slots");
        name.remove_suffix(1);
        c.kind = Component::kRest;
        rest = true;
      } else {
        if (rest) return Error("a slot after the rest slot");
        c.kind = Component::kSlot;
      }
      // Also refuses "{*}", whose name is empty by now, and "{a}{b}", whose name reads "a}{b".
      if (!validSlotName(name)) return Error("bad slot name");
      c.slot = name;
    }
    out.push_back(c);
    if (dot == std::string_view::npos) break;
    p.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace qn::telemetry::catalog
