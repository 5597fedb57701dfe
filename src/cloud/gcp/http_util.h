// Small helpers shared by the Google clients: bounded JSON answers, RFC 3339 times and texts
// that are safe to put into an error line.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "core/task/clock.h"
#include "xnet/http.h"

namespace qn::cloud::gcp {

// The most bytes of one answer read from a Google service.
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

// The body of `r` as JSON: an answer cut at kMaxAnswerBytes, truncated or not JSON is an error
// that names `where` and the position, never the body.
Result<nlohmann::json> ParseBoundedJSON(const xnet::Response& r, std::string_view where);

// A peer's text for an error line: control characters become blanks, at most 200 bytes.
std::string ShortText(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without leading and trailing white space.
std::string Trim(std::string_view s);

// "2006-01-02T15:04:05Z" (whole seconds, UTC).
std::string FormatRFC3339(task::WallTime t);
// Parses "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)", fractions to the nanosecond.
Result<task::WallTime> ParseRFC3339(std::string_view s);

}  // namespace qn::cloud::gcp
