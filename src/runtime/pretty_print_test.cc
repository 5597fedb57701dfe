/*
 * Pins the exact text prettyPrint gives for structs, containers, pointers and scalars. Each struct
 * gives its printed name in kPrettyTypeName and passes its members to a visitor in PrettyFields,
 * so the expected strings follow the order of those calls. The first flag of prettyPrint picks
 * indented lines over a single one; the second lets a type's String() replace its field list.
 */
#include "runtime/pretty_print.h"

#include <gtest/gtest.h>

namespace qn::runtime {
namespace {

struct Inner {
  static constexpr std::string_view kPrettyTypeName = "host.Inner";
  template <typename F>
  void PrettyFields(F&& field) const {
    field("ID", ID);
    field("secret", SourceForm(secret));
  }
  int64_t ID = 0;
  std::string secret;
};

struct Labelled {
  static constexpr std::string_view kPrettyTypeName = "host.Labelled";
  template <typename F>
  void PrettyFields(F&& field) const {
    field("Name", Name);
  }
  // The line end makes the two layouts differ: with Name "x" a single line shows "label x", while
  // multi-line output keeps the break as an escape.
  std::string String() const { return "label\n" + Name; }
  std::string Name;
};

struct Outer {
  static constexpr std::string_view kPrettyTypeName = "aws.Identity";
  template <typename F>
  void PrettyFields(F&& field) const {
    field("Region", Region);
    field("Zones", Zones);
    field("Tags", Tags);
    field("Inner", In);
    field("Missing", Missing);
    field("Label", Label);
    field("Ratio", Ratio);
    // SourceForm prints the whole nested struct compactly: no space after its colons, and on one
    // line even in multi-line output.
    field("hidden", SourceForm(hidden));
  }
  std::string Region;
  std::vector<std::string> Zones;
  std::map<std::string, int> Tags;
  std::optional<Inner> In;
  std::shared_ptr<Inner> Missing;
  Labelled Label;
  double Ratio = 0;
  Inner hidden;
};

Outer Sample() {
  Outer o;
  o.Region = "eu-west-1";
  o.Zones = {"a", "b"};
  o.Tags = {{"team", 2}, {"env", 1}};
  o.In = Inner{7, "s"};
  o.Label.Name = "x";
  o.Ratio = 0.5;
  o.hidden = Inner{1, "k\"ey"};
  return o;
}

TEST(PrettyPrintTest, SingleLineWithTextForm) {
  EXPECT_EQ(prettyPrint(false, true, "", Sample()),
            "aws.Identity{Region: \"eu-west-1\", Zones: []string{\"a\", \"b\"}, "
            "Tags: map[string]int{\"env\": 1, \"team\": 2}, "
            "Inner: &host.Inner{ID: 7, secret: \"s\"}, Missing: nil, "
            "Label: host.Labelled{\"label x\"}, Ratio: 0.5, "
            "hidden: host.Inner{ID:1, secret:\"k\\\"ey\"}}");
}

TEST(PrettyPrintTest, MultiLineWithoutTextForm) {
  // In and Missing stay unset, so an empty optional and a null shared_ptr must both print nil,
  // while the empty Tags map still breaks the line before its closing brace.
  Outer o;
  o.Region = "r";
  o.Zones = {"a"};
  EXPECT_EQ(prettyPrint(true, false, "", o),
            "aws.Identity{\n"
            "  Region: \"r\",\n"
            "  Zones: []string{\n"
            "    \"a\"},\n"
            "  Tags: map[string]int{\n"
            "    },\n"
            "  Inner: nil,\n"
            "  Missing: nil,\n"
            "  Label: host.Labelled{\n"
            "    Name: \"\"},\n"
            "  Ratio: 0,\n"
            "  hidden: host.Inner{ID:0, secret:\"\"}}");
}

TEST(PrettyPrintTest, TextFormKeepsLineEndsWhenMultiLine) {
  Labelled l{"y"};
  EXPECT_EQ(prettyPrint(true, true, "", l), "host.Labelled{\n  \"label\\ny\"}");
}

TEST(PrettyPrintTest, ScalarsAndContainers) {
  EXPECT_EQ(prettyPrint(false, true, "", std::string("a\tb")), "\"a\\tb\"");
  EXPECT_EQ(prettyPrint(false, true, "", 42), "42");
  EXPECT_EQ(prettyPrint(false, true, "", true), "true");
  EXPECT_EQ(prettyPrint(false, true, "", 1e21), "1e+21");
  // The uint8_t element must print as the number 1, not as a character.
  std::map<int, std::vector<uint8_t>> m{{10, {1}}, {9, {}}};
  // Keys are sorted by their text: "10" before "9".
  EXPECT_EQ(prettyPrint(false, true, "", m),
            "map[int][]uint8{\"10\": []uint8{1}, \"9\": []uint8{}}");
  const Inner* none = nullptr;
  EXPECT_EQ(prettyPrint(false, true, "", none), "nil");
}

}  // namespace
}  // namespace qn::runtime
