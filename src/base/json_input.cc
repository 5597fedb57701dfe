#include "base/json_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <string>

namespace qn {
namespace {

// The offset of the first bracket nested deeper than `max_depth`, or npos. Brackets inside
// strings do not count; the text need not be valid JSON.
size_t TooDeepAt(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

// The parser's own message names what it found wrong and then quotes what it last read. Only
// the fixed words before the quote are looked at, and they are mapped to our own wording.
std::string PlainReason(std::string_view what) {
  if (what.find("empty input") != std::string_view::npos &&
      what.find("syntax error") == std::string_view::npos) {
    return "empty input";
  }
  constexpr std::string_view kSyntax = "syntax error while parsing ";
  size_t at = what.find(kSyntax);
  if (at == std::string_view::npos) return "syntax error";
  std::string_view rest = what.substr(at + kSyntax.size());
  size_t dash = rest.find(" - ");
  if (dash == std::string_view::npos) return "syntax error";
  std::string_view problem = rest.substr(dash + 3);

  // A token the lexer could not read: its message is followed by "; last read: '<input>'".
  struct Known {
    std::string_view prefix, text;
  };
  static constexpr std::array<Known, 8> kKnown = {{
      {"invalid string: control character", "control character in a string"},
      {"invalid string: missing closing quote", "missing closing quote"},
      {"invalid string: ill-formed UTF-8 byte", "invalid UTF-8 in a string"},
      {"invalid string: forbidden character after backslash", "invalid escape in a string"},
      {"invalid string", "invalid \\u escape in a string"},
      {"invalid number", "invalid number"},
      {"invalid literal", "invalid literal"},
      {"invalid comment", "invalid comment"},
  }};
  for (const Known& k : kKnown) {
    if (problem.starts_with(k.prefix)) return std::string(k.text);
  }
  // A token read well but out of place: "unexpected <kind>; expected <kind>", where the kinds are
  // the parser's fixed names.
  static constexpr std::array<std::string_view, 14> kKinds = {"'['",
                                                              "'{'",
                                                              "']'",
                                                              "'}'",
                                                              "':'",
                                                              "','",
                                                              "string literal",
                                                              "number literal",
                                                              "true literal",
                                                              "false literal",
                                                              "null literal",
                                                              "end of input",
                                                              "'[', '{', or a literal",
                                                              "<parse error>"};
  auto known_kind = [&](std::string_view kind) {
    return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
  };
  constexpr std::string_view kUnexpected = "unexpected ";
  constexpr std::string_view kExpected = "; expected ";
  if (!problem.starts_with(kUnexpected) || problem.find("; last read") != std::string_view::npos) {
    return "syntax error";
  }
  problem.remove_prefix(kUnexpected.size());
  size_t semi = problem.find(kExpected);
  std::string_view found = problem.substr(0, semi);
  if (!known_kind(found)) return "syntax error";
  std::string out = "unexpected " + std::string(found);
  if (semi != std::string_view::npos) {
    std::string_view expected = problem.substr(semi + kExpected.size());
    if (known_kind(expected)) out += ", expected " + std::string(expected);
  }
  return out;
}

Error ErrorAt(std::string_view text, size_t offset, std::string_view reason) {
  auto [line, column] = LineColumn(text, offset);
  return Error(fmt::format("invalid JSON at line {}, column {}: {}", line, column, reason));
}

}  // namespace

std::pair<size_t, size_t> LineColumn(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t last_nl = before.rfind('\n');
  size_t column = last_nl == std::string_view::npos ? offset + 1 : offset - last_nl;
  return {line, column};
}

Result<nlohmann::json> ParseJsonInput(std::string_view text, size_t max_depth,
                                      bool first_value_only) {
  if (size_t deep = TooDeepAt(text, max_depth); deep != std::string_view::npos) {
    return ErrorAt(text, deep, fmt::format("nested deeper than {} levels", max_depth));
  }
  try {
    if (!first_value_only) return nlohmann::json::parse(text);
    // Not strict: whatever follows the first value is left unread.
    nlohmann::json value;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(value, true);
    nlohmann::json::sax_parse(text.begin(), text.end(), &dom, nlohmann::json::input_format_t::json,
                              false);
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts from 1 and points at the last byte read.
    size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    return ErrorAt(text, offset, PlainReason(e.what()));
  } catch (const nlohmann::json::out_of_range&) {
    return Error("invalid JSON: a number is out of range");
  } catch (const std::exception&) {
    return Error("invalid JSON");
  }
}

}  // namespace qn
