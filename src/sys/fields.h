// Line and field splitting of kernel text files, shared by every parser of /proc and /sys text.
// Nothing here allocates: lines and fields are views into the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qn::sys {

// Blank characters between fields (a line feed ends a line instead).
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// `s` without leading and trailing blanks and line feeds.
std::string_view TrimSpace(std::string_view s);

// The lines of a text in order; a last line without line feed counts too, an empty text has
// none. Lines do not include their line feed.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // Stores the next line in `line`; false at the end of the text.
  bool Next(std::string_view& line) {
    if (rest_.empty()) return false;
    size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      rest_ = {};
    } else {
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
};

// Splits `line` on runs of blanks into at most fields.size() fields and returns the number of
// fields in the line, which may exceed what was stored.
size_t SplitFields(std::string_view line, std::span<std::string_view> fields);

// `s` as a number, or 0 when it is not one (a whole unsigned decimal, or a decimal with a
// fraction or exponent as the kernel writes load averages).
double NumberOrZero(std::string_view s);

// `s` as an unsigned 64-bit decimal; false when it is not one or is out of range.
bool ParseU64(std::string_view s, uint64_t& out);

}  // namespace qn::sys
