// A small, bounded reader for the XML answers of the AWS query protocol: elements, text and the
// predefined and numeric character references; declarations, comments and attributes are
// skipped. Size and nesting are limited, and an error names the position, never the input.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qn::aws::xml {

struct Element {
  std::string name;  // local name (any "prefix:" removed)
  std::string text;  // the element's own character data, entity references decoded
  std::vector<Element> children;

  // The first child of that name, or null.
  const Element* Child(std::string_view child) const;
  // The first descendant reached by following the names in order, or null.
  const Element* Path(std::initializer_list<std::string_view> names) const;
  // The text of Path(names), or "" when absent.
  std::string Text(std::initializer_list<std::string_view> names) const;
  // Every child of that name, in order.
  std::vector<const Element*> Children(std::string_view child) const;
};

inline constexpr size_t kMaxDocument = size_t{8} << 20;
inline constexpr int kMaxDepth = 32;

// Parses one document; the root element is returned.
Result<Element> Parse(std::string_view doc);

}  // namespace qn::aws::xml
