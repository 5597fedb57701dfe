// Reading JSON that comes from outside (configuration files, API answers): a fixed upper bound
// on size and nesting, and errors that give the position in plain words without quoting the
// input (a secret may sit right where the parser stopped).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qn {

// The most bytes read from one configuration file or one API answer.
inline constexpr size_t kMaxInputBytes = size_t{4} << 20;
// The deepest nesting of arrays and objects accepted.
inline constexpr size_t kMaxJsonDepth = 64;

// Parses one JSON document. Errors read "invalid JSON at line 3, column 7: missing closing
// quote" (lines and columns count from 1, columns in bytes) or "invalid JSON at line 1, column
// 65: nested deeper than 64 levels". With `first_value_only`, text after the first complete value
// is left unread (as a stream decoder does) instead of being an error.
Result<nlohmann::json> ParseJsonInput(std::string_view text, size_t max_depth = kMaxJsonDepth,
                                      bool first_value_only = false);

// Line and column (both from 1; the column in bytes) of the byte at `offset` in `text`; an
// offset at or past the end gives the position just after the last byte.
std::pair<size_t, size_t> LineColumn(std::string_view text, size_t offset);

}  // namespace qn
