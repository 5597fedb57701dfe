// JSON in the form the monitoring service's peers write it: object keys in the order the value
// holds them (records in field order; maps are inserted sorted), "<", ">", "&", U+2028 and U+2029
// escaped, invalid UTF-8 replaced by U+FFFD, integral floats without a fraction, and no trailing
// newline.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace qn::api {

// Insertion-ordered JSON value used for every request body.
using Json = nlohmann::ordered_json;

// Appends the encoded text of `v` to `out`. A NaN or infinite number is an error
// ("json: unsupported value: NaN"); `out` is then left partly written.
Error AppendJSON(std::string& out, const Json& v);

// The encoded text of `v`, or the error of AppendJSON.
Result<std::string> EncodeJSON(const Json& v);

// Appends `s` as a JSON string literal with the escapes above.
void AppendJSONString(std::string& out, std::string_view s);

// Appends the text of a 64-bit float: shortest round-trip digits, fixed notation for
// 1e-6 <= |f| < 1e21 (and 0), exponent notation otherwise ("1e-7", "1e+21").
// NaN and infinities are the caller's to reject.
void AppendJSONFloat(std::string& out, double f);

}  // namespace qn::api
