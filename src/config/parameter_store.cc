/*
 * Walks each path page by page, feeding the token of one answer into the next request, and merges
 * everything into a single map, so a failure still returns the values read before it.
 */
#include "config/parameter_store.h"

#include "base/text.h"

namespace qn::config {

ParameterStoreValues ReadParameterStore(ParameterStoreClient& client, std::string_view prefixes) {
  ParameterStoreValues out;
  for (std::string_view piece : Split(prefixes, ',')) {
    std::string path(piece);
    if (path.empty() || path.back() != '/') path += '/';
    std::string token;
    while (true) {
      auto page = client.GetParametersByPath(path, token);
      if (!page.ok()) {
        out.error = page.error();
        return out;
      }
      if (!page->has_value()) {
        out.error = Error("unexpected EOF");
        return out;
      }
      for (const auto& p : (*page)->parameters) {
        if (!p || !p->name || !p->value) continue;
        const std::string& name = *p->name;
        if (name.size() <= path.size()) continue;
        out.values.try_emplace(name.substr(path.size()), *p->value);
      }
      const auto& next = (*page)->next_token;
      // A token equal to the one just sent would request the same page again without end, so it
      // finishes the path too.
      if (!next || next->empty() || *next == token) break;
      token = *next;
    }
  }
  return out;
}

}  // namespace qn::config
