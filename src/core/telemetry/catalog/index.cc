/*
 * Builds a tree of components from a table of metric patterns and finds the families whose pattern
 * fits a name. The constructor parses each pattern, adds it to the tree from the root down and
 * sorts the edges of the nodes last; the walk's binary search and its ranking both rely on that
 * order. Lookup and counting share one recursive walk: a lookup fills a match and stops at the
 * first family, a count passes no match and adds up a whole group. Edges hold views into the
 * pattern text, so the table must outlive the index.
 */
#include "core/telemetry/catalog/index.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/fatal_error.h"
#include "core/telemetry/catalog/pattern.h"

namespace qn::telemetry::catalog {
namespace {

void label(Match* out, std::string_view slot, std::string_view value) {
  if (out == nullptr) return;
  // The table's tests keep every pattern within kMaxSlots.
  if (out->labelCount < kMaxSlots) out->labels[out->labelCount] = Label{slot, value};
  ++out->labelCount;
}

}  // namespace

Index::Index(std::span<const Family> table) : table_(table) {
  // Node 0 is the root, where both add and the lookups start.
  nodes_.emplace_back();
  for (size_t i = 0; i < table.size(); ++i) add(static_cast<uint32_t>(i));
  for (Node& n : nodes_) {
    std::sort(n.fixed.begin(), n.fixed.end());
    // A stable sort keeps edges with prefixes of one length in the order the table introduced
    // them, which decides the family a lookup reports among equals.
    std::stable_sort(n.slots.begin(), n.slots.end(), [](const SlotEdge& a, const SlotEdge& b) {
      return a.prefix.size() > b.prefix.size();
    });
    std::stable_sort(n.rests.begin(), n.rests.end(), [](const RestEdge& a, const RestEdge& b) {
      return a.tailComponents > b.tailComponents;
    });
  }
}

void Index::add(uint32_t family) {
  Result<std::vector<Component>> parsed = ParsePattern(table_[family].pattern);
  if (!parsed.ok()) {
    throw FatalError(fmt::format("metric catalogue: pattern {}: {}", table_[family].pattern,
                                 parsed.error().message()));
  }
  const std::vector<Component>& comps = *parsed;
  uint32_t node = 0;
  for (size_t i = 0; i < comps.size(); ++i) {
    const Component& c = comps[i];
    if (c.kind == Component::kRest) {
      std::string tail;
      for (size_t j = i + 1; j < comps.size(); ++j) {
        if (!tail.empty()) tail += '.';
        tail += comps[j].text;
      }
      // For "gcp.{path*}.count.total" the slot is at i = 1 of 4 components, so the tail is
      // "count.total" and its count 4 - 1 - 1 = 2.
      const size_t tailComponents = comps.size() - i - 1;
      std::vector<RestEdge>& rests = nodes_[node].rests;
      auto it = std::find_if(rests.begin(), rests.end(), [&](const RestEdge& e) {
        return e.slot == c.slot && e.tail == tail && e.tailComponents == tailComponents;
      });
      if (it == rests.end()) {
        rests.push_back(RestEdge{c.slot, std::move(tail), tailComponents, {}});
        it = rests.end() - 1;
      }
      it->families.push_back(family);
      // A rest edge ends its pattern: the families sit on the edge itself and no child node is
      // made.
      return;
    }
    node = c.kind == Component::kFixed ? fixedChild(node, c.text) : slotChild(node, c.text, c.slot);
  }
  nodes_[node].families.push_back(family);
}

uint32_t Index::newNode() {
  nodes_.emplace_back();
  return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t Index::fixedChild(uint32_t node, std::string_view text) {
  for (const auto& [t, child] : nodes_[node].fixed) {
    if (t == text) return child;
  }
  const uint32_t child = newNode();
  // newNode may move the nodes in memory, so the parent is indexed afresh here; a reference taken
  // before the call could dangle.
  nodes_[node].fixed.emplace_back(text, child);
  return child;
}

uint32_t Index::slotChild(uint32_t node, std::string_view prefix, std::string_view slot) {
  for (const SlotEdge& e : nodes_[node].slots) {
    // Slots that differ only in name get separate edges, so "p{port}" and "p{id}" both count for
    // "p80".
    if (e.prefix == prefix && e.slot == slot) return e.child;
  }
  const uint32_t child = newNode();
  nodes_[node].slots.push_back(SlotEdge{prefix, slot, child});
  return child;
}

bool Index::Lookup(std::string_view name, Match& out) const {
  out = Match{};
  return walk(0, name, true, &out, false) != 0;
}

size_t Index::CountMatches(std::string_view name) const {
  return walk(0, name, true, nullptr, true);
}

// Families were added in table order, so the front one is the earliest in the table. A pattern
// listed twice counts 2 with `all`, otherwise 1.
size_t Index::found(const std::vector<uint32_t>& families, Match* out, bool all) const {
  if (families.empty()) return 0;
  if (out != nullptr) out->family = &table_[families.front()];
  return all ? families.size() : 1;
}

// The families reached from `node` by the unread part `rest` of the name (`more` false: the
// name is read to its end), counting only the best-ranked group of edges that reaches any: a
// fixed edge, then slot edges by the length of their fixed text, then rest edges by their number
// of fixed components after the slot. `out` gets the first family reached and its labels; with
// `all` false the walk ends there.
size_t Index::walk(uint32_t node, std::string_view rest, bool more, Match* out, bool all) const {
  const Node& n = nodes_[node];
  if (!more) return found(n.families, out, all);
  const size_t dot = rest.find('.');
  const std::string_view comp = rest.substr(0, dot);
  // This tells "a" from "a.": the second goes on with one empty component instead of ending at the
  // child node.
  const bool nextMore = dot != std::string_view::npos;
  const std::string_view next = nextMore ? rest.substr(dot + 1) : std::string_view();
  const size_t labels = out != nullptr ? out->labelCount : 0;

  auto it = std::lower_bound(n.fixed.begin(), n.fixed.end(), comp,
                             [](const std::pair<std::string_view, uint32_t>& e,
                                std::string_view t) { return e.first < t; });
  if (it != n.fixed.end() && it->first == comp) {
    if (size_t k = walk(it->second, next, nextMore, out, all); k != 0) return k;
    // The fixed branch can fail deeper down: with "os.cpu.user" and "os.{dev}.idle", the name
    // "os.cpu.idle" enters "cpu", finds no "idle" there and comes back to try the slot. Labels set
    // on the way are dropped first.
    if (out != nullptr) out->labelCount = labels;
  }

  size_t i = 0;
  while (i < n.slots.size()) {
    const size_t len = n.slots[i].prefix.size();
    size_t group = 0;
    for (; i < n.slots.size() && n.slots[i].prefix.size() == len; ++i) {
      const SlotEdge& e = n.slots[i];
      if (!comp.starts_with(e.prefix)) continue;
      // Once an edge of the group has reached a family, later ones only count and leave its match
      // alone.
      Match* m = group == 0 ? out : nullptr;
      label(m, e.slot, comp.substr(len));
      const size_t k = walk(e.child, next, nextMore, m, all);
      if (k == 0) {
        if (m != nullptr) m->labelCount = labels;
        continue;
      }
      if (!all) return k;
      group += k;
    }
    if (group != 0) return group;
  }

  size_t r = 0;
  while (r < n.rests.size()) {
    const size_t tails = n.rests[r].tailComponents;
    size_t group = 0;
    for (; r < n.rests.size() && n.rests[r].tailComponents == tails; ++r) {
      const RestEdge& e = n.rests[r];
      std::string_view value = rest;
      if (!e.tail.empty()) {
        // The slot takes at least one component before the tail.
        if (rest.size() <= e.tail.size() || !rest.ends_with(e.tail) ||
            rest[rest.size() - e.tail.size() - 1] != '.') {
          continue;
        }
        // With the tail "count.total" (11 characters) and the rest "a.b.count.total" (15), the dot
        // is at 15 - 11 - 1 = 3 and the value is "a.b".
        value = rest.substr(0, rest.size() - e.tail.size() - 1);
      }
      Match* m = group == 0 ? out : nullptr;
      const size_t k = found(e.families, m, all);
      if (k == 0) continue;
      label(m, e.slot, value);
      if (!all) return k;
      group += k;
    }
    if (group != 0) return group;
  }
  return 0;
}

}  // namespace qn::telemetry::catalog
