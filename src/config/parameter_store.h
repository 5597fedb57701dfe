// Option values from a parameter store (AWS SSM Parameter Store): the reading algorithm over a
// small client interface, so that the real AWS client and in-memory test clients plug in alike.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qn::config {

// One parameter of an answer; either field may be absent.
struct Parameter {
  std::optional<std::string> name;
  std::optional<std::string> value;
};

// One page of a get-parameters-by-path answer.
struct ParameterPage {
  std::vector<std::optional<Parameter>> parameters;
  std::optional<std::string> next_token;
};

class ParameterStoreClient {
 public:
  virtual ~ParameterStoreClient() = default;
  // The parameters directly under `path` (not recursive), encrypted values decrypted; `next_token`
  // empty for the first page. A service error is an Error; no page without an error is a missing
  // answer.
  virtual Result<std::optional<ParameterPage>> GetParametersByPath(
      const std::string& path, const std::string& next_token) = 0;
};

struct ParameterStoreValues {
  std::map<std::string, std::string> values;  // option name -> value
  Error error;                                // the first failure; values holds what came before
};

// Reads every comma-separated path of `prefixes` in order ("/" appended when missing). The key of
// a parameter is its name without the path; the first path, and within it the first parameter,
// that gives a key wins. Stops at the first service error, or "unexpected EOF" for a missing
// answer.
ParameterStoreValues ReadParameterStore(ParameterStoreClient& client, std::string_view prefixes);

}  // namespace qn::config
