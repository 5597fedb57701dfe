// The lookup structure of the catalogue: the patterns of a table as a tree of components, walked
// once per name in the order of the matching rule (see catalog.h). Built once; after that
// read-only, so any number of threads may look names up at once, and a lookup allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/telemetry/catalog/catalog.h"

namespace qn::telemetry::catalog {

class Index {
 public:
  // Throws FatalError for a pattern that does not parse: the table is part of the program.
  explicit Index(std::span<const Family> table);

  // As the functions of catalog.h, over this index's table.
  bool Lookup(std::string_view name, Match& out) const;
  size_t CountMatches(std::string_view name) const;

 private:
  struct SlotEdge {
    std::string_view prefix;  // fixed text before the slot in its component
    std::string_view slot;
    uint32_t child = 0;
  };
  struct RestEdge {
    std::string_view slot;
    std::string tail;  // the fixed components after the slot, joined by '.'; may be empty
    size_t tailComponents = 0;
    std::vector<uint32_t> families;  // more than one: the same pattern twice
  };
  struct Node {
    std::vector<std::pair<std::string_view, uint32_t>> fixed;  // sorted by text
    std::vector<SlotEdge> slots;                               // longest prefix first
    std::vector<RestEdge> rests;                               // most tail components first
    std::vector<uint32_t> families;                            // patterns that end here
  };

  void add(uint32_t family);
  uint32_t newNode();
  uint32_t fixedChild(uint32_t node, std::string_view text);
  uint32_t slotChild(uint32_t node, std::string_view prefix, std::string_view slot);
  size_t found(const std::vector<uint32_t>& families, Match* out, bool all) const;
  size_t walk(uint32_t node, std::string_view rest, bool more, Match* out, bool all) const;

  std::span<const Family> table_;
  std::vector<Node> nodes_;
};

}  // namespace qn::telemetry::catalog
