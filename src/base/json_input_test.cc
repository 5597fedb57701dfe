/*
 * Checks the exact error texts of ParseJsonInput, the nesting limit, the mode that reads only the
 * first value, and the positions given by LineColumn. The broken documents, except the empty one,
 * carry the same marker string, so one search of each message shows that the input was not quoted.
 */
#include "base/json_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn {
namespace {

// Must match the text embedded in the cases below, or the search for it would pass without testing
// anything.
constexpr char kSecret[] = "SECRETTOKEN";

// Broken documents: the error gives the position in plain words and never the text around it.
TEST(JsonInputTest, ErrorsGivePositionWithoutQuotingInput) {
  struct Case {
    std::string name, text, want;
  };
  // In the first case 26 bytes stand before the control byte, so the error is at column 27. The
  // missing quote is noticed only past the last of 27 bytes, hence column 28.
  const std::vector<Case> cases = {
      {"raw control byte", std::string(R"({"api-token": "SECRETTOKEN)") + '\x01' + R"("})",
       "invalid JSON at line 1, column 27: control character in a string"},
      {"missing closing quote", R"({"api-token": "SECRETTOKEN})",
       "invalid JSON at line 1, column 28: missing closing quote"},
      {"invalid UTF-8 after the value", std::string("{\n  \"api-token\": \"SECRETTOKEN\xff\"}"),
       "invalid JSON at line 2, column 28: invalid UTF-8 in a string"},
      {"unexpected token", "{\"a\": 1,\n\"b\" SECRETTOKEN}",
       "invalid JSON at line 2, column 5: invalid literal"},
      {"bad escape", R"({"a": "SECRETTOKEN\q"})",
       "invalid JSON at line 1, column 20: invalid escape in a string"},
      {"truncated", R"({"SECRETTOKEN": )",
       "invalid JSON at line 1, column 17: unexpected end of input, expected '[', '{', or a "
       "literal"},
      {"empty", "",
       "invalid JSON at line 1, column 1: unexpected end of input, expected '[', '{', or a "
       "literal"},
      {"trailing text", R"({} "SECRETTOKEN")",
       "invalid JSON at line 1, column 16: unexpected string literal, expected end of input"},
      {"too deep", std::string(65, '[') + R"("SECRETTOKEN")" + std::string(65, ']'),
       "invalid JSON at line 1, column 65: nested deeper than 64 levels"},
      {"huge number", R"({"SECRETTOKEN": 1e999})", "invalid JSON: a number is out of range"},
  };
  for (const Case& c : cases) {
    Result<nlohmann::json> r = ParseJsonInput(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(r.error().message().find(kSecret), std::string::npos) << c.name;
    // The library's own exception prefix would mean that its message was passed on unmapped.
    EXPECT_EQ(r.error().message().find("json.exception"), std::string::npos) << c.name;
  }
}

TEST(JsonInputTest, AcceptsDocumentsUpToTheDepthLimit) {
  // Exactly at the limit; the "too deep" case above has one bracket more.
  Result<nlohmann::json> ok = ParseJsonInput(std::string(64, '[') + std::string(64, ']'));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // Brackets inside strings are text, not nesting.
  Result<nlohmann::json> text =
      ParseJsonInput(R"({"a": "[[[[[\"[[[[", "b": [1, {"c": "}}}"}]})", 3);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ((*text)["b"][1]["c"], "}}}");
}

TEST(JsonInputTest, FirstValueOnlyLeavesTheRestUnread) {
  Result<nlohmann::json> v = ParseJsonInput(R"({"a": 1} {"b")", kMaxJsonDepth, true);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ((*v)["a"], 1);
  // In the default mode the second value is trailing input and fails the parse.
  EXPECT_FALSE(ParseJsonInput(R"({"a": 1} {"b")").ok());
  // Reading one value does not relax the checks inside it.
  Result<nlohmann::json> broken =
      ParseJsonInput("{\"a\": \"SECRETTOKEN\x01\"}", kMaxJsonDepth, true);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(),
            "invalid JSON at line 1, column 19: control character in a string");
}

TEST(JsonInputTest, LineColumn) {
  EXPECT_EQ(LineColumn("abc", 0), std::make_pair(size_t{1}, size_t{1}));
  EXPECT_EQ(LineColumn("a\nbc", 3), std::make_pair(size_t{2}, size_t{2}));
  EXPECT_EQ(LineColumn("a\n", 9), std::make_pair(size_t{2}, size_t{1}));
}

}  // namespace
}  // namespace qn
