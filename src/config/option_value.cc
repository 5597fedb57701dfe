/*
 * Implements the comma-separated list and the fixed word set. Both check the new text before they
 * store anything, so a failed Set leaves the old value.
 */
#include "config/option_value.h"

#include "base/fatal_error.h"

namespace qn::config {

Error StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  // The bound includes the end, where a final empty piece is dropped; start then becomes size + 1
  // and ends the loop. "x,,y" gives x and y.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items.empty()) return Error("empty list");
  items_ = std::move(items);
  return OkError();
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    out += items_[i];
  }
  return out;
}

StringChoose::StringChoose(std::map<std::string, int> choices, std::string default_word)
    : choices_(std::move(choices)), choice_(std::move(default_word)) {
  // This check, together with the one in Set, keeps choice_ a key of choices_, so at() in Int()
  // always finds it.
  if (!choices_.contains(choice_)) {
    throw FatalError("Invalid StringChoose map default option [" + choice_ + "]");
  }
}

Error StringChoose::Set(std::string_view text) {
  auto it = choices_.find(std::string(text));
  if (it == choices_.end()) return Error("value not allowed");
  choice_ = it->first;
  return OkError();
}

std::string StringChoose::Expected() const {
  std::string out = "one of ";
  bool first = true;
  // The map is sorted, so the words are listed alphabetically, not in the order given.
  for (const auto& [word, value] : choices_) {
    if (!first) out += ", ";
    out += word;
    first = false;
  }
  return out;
}

int StringChoose::Int() const { return choices_.at(choice_); }

}  // namespace qn::config
