/*
 * Pins down the exact text and values of the quoting, duration, float, bool and integer helpers,
 * mostly as tables of inputs and expected results walked by a loop. Parsers return a Result, so a
 * loop first asserts ok() or its opposite, and only then reads the value or the error message.
 * Durations and floats also make a round trip: the expected text is parsed again and must give
 * back the input. The syntax errors of floats and bools and the errors of ParseInt are built with
 * Quote, so a change in quoting can show up in those tests too.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qn {
namespace {

using std::chrono::nanoseconds;

TEST(QuoteTest, Forms) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw literals hold the backslashes that Quote must write out, while ordinary literals hold the
  // real UTF-8 bytes it must keep. The NUL case passes its length of 3, since a std::string built
  // from the bare literal would stop at the first byte and be empty. Malformed sequences are
  // escaped byte by byte: the overlong pair C0 80 becomes two \x escapes and the surrogate ED A0
  // 80 becomes three. A \x escape in C++ takes as many hex digits as follow, so the character
  // after one in a new case must not be a hex digit.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xC3\xA9llo \xE2\x98\xBA", "\"h\xC3\xA9llo \xE2\x98\xBA\""},  // printable UTF-8 kept
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                    // U+1F600
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // an encoded U+FFFD is printable
      {"\xC2\xA0", R"("\u00a0")"},           // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},       // zero-width space (format)
      {"\xEE\x80\x80", R"("\ue000")"},       // private use
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"\xCD\xB8", R"("\u0378")"},  // unassigned
      {"\xFF", R"("\xff")"},
      {"a\xC0\x80z", R"("a\xc0\x80z")"},              // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xE2\x82", R"("\xe2\x82")"},                  // truncated
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // One second in nanoseconds, the unit of the expected counts.
  const int64_t s = 1000000000;
  // Both spellings of the micro prefix are covered, U+00B5 (C2 B5) and the Greek letter U+03BC (CE
  // BC). The long fraction of an hour is exactly 1199999999999.99999988 ns, so plain truncation
  // would end one nanosecond short of the expected 1200 s. The minimum has a magnitude one above
  // the maximum, so the range check has to take the sign into account.
  const std::vector<Case> cases = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5 * s},
      {"+5s", 5 * s},
      {"-5s", -5 * s},
      {"1h30m", 5400 * s},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"5.s", 5 * s},
      {"100ms", 100000000},
      {"10us", 10000},
      {"1.5\xC2\xB5s", 1500},
      {"1.5\xCE\xBCs", 1500},
      {"3ns", 3},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"0.3333333333333333333h", 1200 * s},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"9223372036.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // A failed ASSERT leaves the whole test, so the value is not read from an error Result, and
    // the remaining cases are not run.
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Overflow shares the "invalid duration" text with malformed input: 3000000h is 1.08e19 ns,
  // above the int64 limit of about 9.22e18. A trailing space counts as part of the unit, hence the
  // unknown unit "s ". These messages escape the bytes of a non-ASCII letter as \xc3\xa9, although
  // Quote keeps the same letter as it is.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"5s ", R"(time: unknown unit "s " in duration "5s ")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

TEST(DurationTest, Format) {
  struct Case {
    int64_t in;
    std::string want;
  };
  const int64_t s = 1000000000;
  // From one minute up, smaller units are written even when zero, so 120 s gives "2m0s" and 3600 s
  // gives "1h0m0s"; below one second a single smaller unit is used. The minimum cannot be negated
  // within int64_t, so its digits, ending in 808, check that the magnitude is handled without
  // overflow.
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {2200000, "2.2ms"},
      {100000000, "100ms"},
      {1500000000, "1.5s"},
      {5 * s, "5s"},
      {-5 * s, "-5s"},
      {120 * s, "2m0s"},
      {3600 * s, "1h0m0s"},
      {245 * s + 1000000, "4m5.001s"},
      {480 * s + 1, "8m0.000000001s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.in)), c.want);
    // Every formatted duration reads back to itself.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->count(), c.in) << c.want;
  }
}

TEST(FloatTest, Format) {
  struct Case {
    double in;
    std::string want;
  };
  // Pairs sit on both sides of each switch to exponent form: 999999 (exponent 5) stays plain and
  // 1e6 does not, 0.0001 (exponent -4) stays plain and 0.00001 does not.
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.in), c.want);
    auto back = ParseFloat(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    // NaN compares unequal even to itself, so it needs its own check.
    if (std::isnan(c.in)) {
      EXPECT_TRUE(std::isnan(*back));
    } else {
      EXPECT_EQ(*back, c.in) << c.want;
      // 0.0 and -0.0 compare equal, so only the sign bit shows that "-0" kept its sign.
      EXPECT_EQ(std::signbit(*back), std::signbit(c.in)) << c.want;
    }
  }
}

TEST(FloatTest, Parse) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    double want;
  };
  // A leading zero does not mean octal here, so "007" is 7. The p exponent is a power of two:
  // 0X1.8P1 is 1.5 * 2 = 3. Underflow is no error: 1e-400 reads as zero, while 1e400 is a range
  // error.
  const std::vector<Case> cases = {
      {"1.5", 1.5},        {"+1.5", 1.5},     {"-1.5", -1.5},   {"1e5", 1e5},   {"1E-2", 0.01},
      {".5", 0.5},         {"5.", 5},         {"007", 7},       {"inf", inf},   {"+Inf", inf},
      {"-INFINITY", -inf}, {"infinity", inf}, {"0x1p-2", 0.25}, {"0X1.8P1", 3}, {"1_000.5", 1000.5},
      {"1e-400", 0},       {"-1e-400", -0.0},
  };
  for (const auto& c : cases) {
    auto v = ParseFloat(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.in;
  }
  for (std::string nan : {"nan", "NaN", "NAN"}) {
    auto v = ParseFloat(nan);
    ASSERT_TRUE(v.ok()) << nan;
    EXPECT_TRUE(std::isnan(*v));
  }
}

TEST(FloatTest, ParseErrors) {
  // Infinity may carry a sign but NaN may not, and "0x10" fails because a hexadecimal float needs
  // its p exponent.
  for (std::string in : {"", "abc", "1e", "-nan", "+NaN", "0x10", "1..2", " 1", "1 ", "infin", "_1",
                         "1_", "+-1", "--1", "e5", ".", "0x", "1,5"}) {
    auto v = ParseFloat(in);
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_EQ(v.error().message(), "strconv.ParseFloat: parsing " + Quote(in) + ": invalid syntax");
    EXPECT_FALSE(IsRangeError(v.error()));
  }
  for (std::string in : {"1e400", "-1e400", "0x1p2000"}) {
    auto v = ParseFloat(in);
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_EQ(v.error().message(),
              "strconv.ParseFloat: parsing \"" + in + "\": value out of range");
    EXPECT_TRUE(IsRangeError(v.error()));
  }
}

TEST(BoolTest, ParseAndFormat) {
  for (std::string w : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto v = ParseBool(w);
    ASSERT_TRUE(v.ok()) << w;
    EXPECT_TRUE(*v) << w;
  }
  for (std::string w : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto v = ParseBool(w);
    ASSERT_TRUE(v.ok()) << w;
    EXPECT_FALSE(*v) << w;
  }
  // Only the listed spellings count: mixed case such as "tRUE" fails, and surrounding space is not
  // trimmed.
  for (std::string w : {"", "yes", "tRUE", "2", " true"}) {
    auto v = ParseBool(w);
    ASSERT_FALSE(v.ok()) << w;
    EXPECT_EQ(v.error().message(), "strconv.ParseBool: parsing " + Quote(w) + ": invalid syntax");
  }
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
}

TEST(IntTest, Parse) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // With the default base 0 the prefix decides: "017" is octal, 1 * 8 + 7 = 15. An underscore may
  // also follow the prefix directly, as in "0x_ff".
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"017", 15},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto v = ParseInt(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.in;
  }
  // With an explicit base the digits need no prefix: 15 * 16 + 15 = 255.
  auto hex = ParseInt("ff", 16);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*hex, 255);
}

TEST(IntTest, Errors) {
  struct Case {
    std::string in;
    int bits;
    // Picks the expected message ending and the expected answer of IsRangeError.
    bool range;
  };
  // "08" is a syntax error because the leading zero selects octal, which has no digit 8. The
  // twenty nines followed by "x" are a range error: the digits already exceed 64 bits before the
  // bad character is reached.
  const std::vector<Case> cases = {
      {"", 64, false},
      {"x", 64, false},
      {"08", 64, false},
      {"1_", 64, false},
      {"_1", 64, false},
      {"1__0", 64, false},
      {"0x", 64, false},
      {"-", 64, false},
      {"1.5", 64, false},
      {"--1", 64, false},
      {" 1", 64, false},
      {"9223372036854775808", 64, true},
      {"-9223372036854775809", 64, true},
      {"99999999999999999999x", 64, true},
      {"2147483648", 32, true},
      {"-2147483649", 32, true},
  };
  for (const auto& c : cases) {
    auto v = ParseInt(c.in, 0, c.bits);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message(), "strconv.ParseInt: parsing " + Quote(c.in) + ": " +
                                       (c.range ? "value out of range" : "invalid syntax"));
    EXPECT_EQ(IsRangeError(v.error()), c.range) << c.in;
  }
  // The lowest 32-bit value is accepted, although its positive counterpart 2147483648 is out of
  // range in the table above.
  auto min32 = ParseInt("-2147483648", 0, 32);
  ASSERT_TRUE(min32.ok());
  EXPECT_EQ(*min32, -2147483648LL);
}

TEST(UintTest, ParseAndErrors) {
  auto max = ParseUint("18446744073709551615");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, std::numeric_limits<uint64_t>::max());
  auto hex = ParseUint("0xFFFFFFFFFFFFFFFF");
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*hex, std::numeric_limits<uint64_t>::max());

  struct Case {
    std::string in;
    std::string want;
  };
  // The unsigned form rejects any sign as bad syntax, even the "+" that ParseInt takes. The first
  // input is one above the 64-bit maximum. In the last case the raw literal expects a backslash
  // and an n, so the message stays on one line.
  const std::vector<Case> cases = {
      {"18446744073709551616",
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"-1", R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"+1", R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"1e3", R"(strconv.ParseUint: parsing "1e3": invalid syntax)"},
      {"\n", R"(strconv.ParseUint: parsing "\n": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto v = ParseUint(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message(), c.want);
  }
  // The minimum has no positive int64_t counterpart, so formatting it by simple negation would
  // overflow.
  EXPECT_EQ(FormatInt(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatUint(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

}  // namespace
}  // namespace qn
