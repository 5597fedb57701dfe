#include "config/parameter_store.h"

namespace qn::config {
namespace {

std::vector<std::string> SplitKeepEmpty(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

ParameterStoreValues ReadParameterStore(ParameterStoreClient& client, std::string_view prefixes) {
  ParameterStoreValues out;
  for (std::string path : SplitKeepEmpty(prefixes, ',')) {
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
      if (!next || next->empty() || *next == token) break;
      token = *next;
    }
  }
  return out;
}

}  // namespace qn::config
