/*
 * Checks the value holders on their own first, then the registry and command-line parser built on
 * them. The holder tests feed text to Set, compare the rendered value or the error message, and
 * confirm that a failed Set changes nothing. The OptionSet tests share a fixture that binds a
 * boolean, an integer and a string, so the effect of a parse can be read straight from the
 * variables. Expected messages are compared whole, so rewording a conversion error breaks rows
 * here as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "config/option_set.h"
#include "config/option_value.h"

namespace qn::config {
namespace {

using namespace std::chrono_literals;

// Sets `text` on `v` and returns the rendered value, or "error: <text>" on failure.
std::string SetAndRender(OptionValue& v, std::string_view text) {
  Error e = v.Set(text);
  if (!e.ok()) return "error: " + e.message();
  return v.String();
}

TEST(OptionValueTest, PlainKindsReadAndRender) {
  bool b = false;
  int64_t i = 0;
  int small = 0;
  uint64_t u = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  std::string s;
  internal::PlainValue<bool> bv(&b);
  internal::PlainValue<int64_t> iv(&i);
  // The int holder sits beside the int64_t one to show that the range check follows the variable's
  // size: 2147483648 is one past the largest 32-bit int, though it would fit in 64 bits.
  internal::PlainValue<int> smallv(&small);
  internal::PlainValue<uint64_t> uv(&u);
  internal::PlainValue<double> fv(&f);
  internal::PlainValue<std::chrono::nanoseconds> dv(&d);
  internal::PlainValue<std::string> sv(&s);

  struct Case {
    OptionValue* v;
    std::string in;
    std::string want;
  };
  // The rows share the holders above, so each successful row overwrites the value left by the one
  // before. Integers are read with base 0, where the prefix picks the base: "-0x10" is -16 and
  // "017" is octal, 15. Rendering gives a normal form rather than the input, so "90m" comes back
  // as "1h30m0s".
  const std::vector<Case> cases = {
      {&bv, "T", "true"},
      {&bv, "0", "false"},
      {&bv, "yes", R"(error: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {&iv, "-0x10", "-16"},
      {&iv, "017", "15"},
      {&iv, "9223372036854775808",
       R"(error: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {&smallv, "2147483648",
       R"(error: strconv.ParseInt: parsing "2147483648": value out of range)"},
      {&uv, "18446744073709551615", "18446744073709551615"},
      {&uv, "-1", R"(error: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {&uv, "1.234567e+06", R"(error: strconv.ParseUint: parsing "1.234567e+06": invalid syntax)"},
      {&fv, "1234567", "1.234567e+06"},
      {&fv, "0.5", "0.5"},
      {&fv, "1e-5", "1e-05"},
      {&fv, "-inf", "-Inf"},
      {&fv, "x", R"(error: strconv.ParseFloat: parsing "x": invalid syntax)"},
      {&dv, "90m", "1h30m0s"},
      {&dv, "1.5s", "1.5s"},
      {&dv, "1d", R"(error: time: unknown unit "d" in duration "1d")"},
      {&sv, "", ""},
      {&sv, "a b,c", "a b,c"},
  };
  for (const auto& c : cases) EXPECT_EQ(SetAndRender(*c.v, c.in), c.want) << c.in;
  EXPECT_TRUE(bv.IsBoolFlag());
  EXPECT_FALSE(iv.IsBoolFlag());
}

TEST(OptionValueTest, FailedSetKeepsValue) {
  uint64_t u = 42;
  internal::PlainValue<uint64_t> uv(&u);
  EXPECT_FALSE(uv.Set("x").ok());
  EXPECT_EQ(u, 42u);

  // Starts from a filled list, so that a Set which cleared the items before finding the text empty
  // would show up in the last check.
  StringSlice list({"a", "b"});
  EXPECT_EQ(list.Set(",,").message(), "empty list");
  EXPECT_EQ(list.Set("").message(), "empty list");
  EXPECT_EQ(list.String(), "a,b");
}

TEST(OptionValueTest, StringSlice) {
  StringSlice list;
  EXPECT_EQ(SetAndRender(list, ",x,,y,"), "x,y");
  EXPECT_EQ(list.items(), (std::vector<std::string>{"x", "y"}));
  // A new text replaces the whole list.
  EXPECT_EQ(SetAndRender(list, "[a b]"), "[a b]");
  // Without a comma the text is one item; brackets and spaces are kept as ordinary characters.
  EXPECT_EQ(list.items().size(), 1u);
}

TEST(OptionValueTest, StringChoose) {
  StringChoose choose({{"auto", 0}, {"true", 1}, {"false", 2}}, "auto");
  EXPECT_EQ(choose.String(), "auto");
  EXPECT_EQ(choose.Int(), 0);
  // The refused word must leave "auto" in place, which the next line checks.
  EXPECT_EQ(choose.Set("maybe").message(), "value not allowed");
  EXPECT_TRUE(choose.Is("auto"));
  ASSERT_TRUE(choose.Set("false").ok());
  EXPECT_EQ(choose.Int(), 2);
  EXPECT_TRUE(choose.Is("false"));

  // The constructor itself rejects the default, so reaching FAIL means that no exception was
  // thrown.
  try {
    StringChoose bad({{"a", 1}}, "b");
    FAIL() << "no error for a default outside the map";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "Invalid StringChoose map default option [b]");
  }
}

enum class Mode : int { kA = 0, kB = 7 };

// The text goes through a holder of the underlying int, so "7" selects kB, and the value renders
// as the number, not as an enumerator name.
TEST(OptionValueTest, EnumIsItsUnderlyingInteger) {
  Mode m = Mode::kA;
  internal::PlainValue<Mode> mv(&m);
  ASSERT_TRUE(mv.Set("7").ok());
  EXPECT_EQ(m, Mode::kB);
  EXPECT_EQ(mv.String(), "7");
}

struct CommandLineFixture {
  OptionSet set{"test"};
  bool verbose = false;
  int64_t level = 4;
  std::string name = "x";
  // The member initialisers have run by now, so the recorded default texts are "false", "4" and
  // "x".
  CommandLineFixture() {
    set.Var(&verbose, "v", "verbose");
    set.Var(&level, "log-level", "level");
    set.Var(&name, "name", "name");
  }
};

TEST(OptionSetTest, Grammar) {
  // The expected variables are listed in full for each row, so an option that should have stayed
  // untouched is checked too.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
    bool verbose;
    int64_t level;
    std::string name;
    std::vector<std::string> rest;
  };
  // In the second row "-v" takes no argument, "--log-level=6" carries its own and "-name" consumes
  // "y", which leaves nothing over. In the row with "--", that marker is consumed and
  // "-log-level=1" stays as a plain argument, whereas a lone "-" stops the parse and is kept.
  const std::vector<Case> cases = {
      {{}, "", false, 4, "x", {}},
      {{"-v", "--log-level=6", "-name", "y"}, "", true, 6, "y", {}},
      {{"--log-level", "5", "-log-level=7"}, "", false, 7, "x", {}},  // the last occurrence wins
      {{"-name", "-v"}, "", false, 4, "-v", {}},  // the next argument whatever it looks like
      {{"-name="}, "", false, 4, "", {}},
      {{"-name=a=b"}, "", false, 4, "a=b", {}},
      {{"-v=false", "--", "-log-level=1"}, "", false, 4, "x", {"-log-level=1"}},
      {{"-v", "-", "-log-level=1"}, "", true, 4, "x", {"-", "-log-level=1"}},
      {{"file", "-v"}, "", false, 4, "x", {"file", "-v"}},
      {{"-v", "", "-v"}, "", true, 4, "x", {"", "-v"}},
      {{"---v"}, "bad flag syntax: ---v", false, 4, "x", {}},
      {{"-=v"}, "bad flag syntax: -=v", false, 4, "x", {}},
      {{"--=v"}, "bad flag syntax: --=v", false, 4, "x", {}},
      {{"-nope"}, "flag provided but not defined: -nope", false, 4, "x", {}},
      {{"--nope=1"}, "flag provided but not defined: -nope", false, 4, "x", {}},
      {{"-log-level"}, "flag needs an argument: -log-level", false, 4, "x", {}},
      {{"-v=maybe"},
       R"(invalid boolean value "maybe" for -v: strconv.ParseBool: parsing "maybe": invalid syntax)",
       false,
       4,
       "x",
       {}},
      {{"-log-level", "a\"b"},
       R"(invalid value "a\"b" for flag -log-level: strconv.ParseInt: parsing "a\"b": invalid syntax)",
       false,
       4,
       "x",
       {}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row, because values and marks set by one parse would carry over
    // into the next.
    CommandLineFixture f;
    Error e = f.set.Parse(c.args);
    // The row without arguments has no first element to use as its label.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(e.ok() ? "" : e.message(), c.error) << label;
    EXPECT_EQ(f.verbose, c.verbose) << label;
    EXPECT_EQ(f.level, c.level) << label;
    EXPECT_EQ(f.name, c.name) << label;
    // Leftovers are compared only on success, since on failure they depend on how far the parse
    // got: a syntax error leaves the bad argument in place, while an unknown option has already
    // been removed.
    if (c.error.empty()) {
      EXPECT_EQ(f.set.Args(), c.rest) << label;
    }
  }
}

TEST(OptionSetTest, SetMarksAndLookups) {
  CommandLineFixture f;
  EXPECT_EQ(f.set.Set("nope", "1").message(), "no such flag -nope");
  // A known name with unreadable text must neither mark the option nor change the variable.
  EXPECT_FALSE(f.set.Set("log-level", "x").ok());
  EXPECT_FALSE(f.set.IsSet("log-level"));
  EXPECT_EQ(f.level, 4);
  ASSERT_TRUE(f.set.Set("log-level", "0x10").ok());
  EXPECT_TRUE(f.set.IsSet("log-level"));
  EXPECT_EQ(f.level, 16);

  const OptionEntry* e = f.set.Lookup("log-level");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->default_value, "4");  // the text at registration
  // The entry points at the live holder, so it shows the new value, 0x10 as 16, beside the
  // unchanged default text.
  EXPECT_EQ(e->value->String(), "16");
  EXPECT_EQ(f.set.Lookup("nope"), nullptr);

  std::vector<std::string> all, set;
  f.set.VisitAll([&](const OptionEntry& x) { all.push_back(x.name); });
  f.set.Visit([&](const OptionEntry& x) { set.push_back(x.name); });
  // Registration order was v, log-level, name; the visit is sorted by name instead.
  EXPECT_EQ(all, (std::vector<std::string>{"log-level", "name", "v"}));
  EXPECT_EQ(set, (std::vector<std::string>{"log-level"}));

  EXPECT_THROW(f.set.Var(&f.name, "name", "again"), FatalError);
}

}  // namespace
}  // namespace qn::config
