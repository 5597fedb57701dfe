/*
 * Pins the exact text of encoded requests, since peers depend on key order, escapes and number
 * forms. A table checks EncodeJSON on single values, then filled records go through ToJSON and
 * EncodeJSON and are compared whole or by fragment. The remaining tests check which values
 * MaskSecrets replaces, and that Gzip and Gunzip round-trip, respect a size limit and reject
 * damaged input.
 */
#include "api/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/client.h"
#include "api/endpoints.h"

namespace qn::api {
namespace {

// `value` is built implicitly from the literal, so the literal's C++ type selects the AppendJSON
// branch: 100.0 tests floats, int64_t{-42} signed integers.
struct Case {
  const char* name;
  Json value;
  std::string want;
};

// The invalid UTF-8 input is split into two literals because \xff followed directly by b would be
// read as one longer hex escape. Its last byte, 0xc3, lacks a continuation byte and so exercises
// the bounds check at the end of the string.
TEST(EncodeJSON, MatchesThePeersForm) {
  std::vector<Case> cases = {
      {"integral float has no fraction", 100.0, "100"},
      {"fraction", 1.5, "1.5"},
      {"negative zero", -0.0, "-0"},
      {"large fixed", 1e20, "100000000000000000000"},
      {"exponent from 1e21", 1e21, "1e+21"},
      {"small fixed", 0.000001, "0.000001"},
      {"small exponent drops zero padding", 1e-7, "1e-7"},
      {"tiny exponent", 1.5e-10, "1.5e-10"},
      {"shortest round trip", 0.1, "0.1"},
      {"signed integer", int64_t{-42}, "-42"},
      {"max unsigned", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"controls", std::string("a\nb\tc\r\\d\b\f\x01\x1f", 12),
       R"("a\nb\tc\r\\d\b\f\u0001\u001f")"},
      {"line and paragraph separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"valid utf-8 kept", "grüße €", "\"grüße €\""},
      {"invalid utf-8 replaced",
       std::string("a\xff"
                   "b\xc3",
                   4),
       R"("a\ufffdb\ufffd")"},
      {"surrogate half replaced", std::string("\xed\xa0\x80", 3), R"("\ufffd\ufffd\ufffd")"},
      {"overlong replaced", std::string("\xc0\xaf", 2), R"("\ufffd\ufffd")"},
      {"empty containers", Json::object({{"a", Json::array()}, {"b", Json::object()}}),
       R"({"a":[],"b":{}})"},
      {"key order kept", Json::object({{"z", 1}, {"a", nullptr}, {"m", true}}),
       R"({"z":1,"a":null,"m":true})"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = EncodeJSON(c.value);
    // Stops before *got is read, because dereferencing a failed Result throws.
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EncodeJSON, RejectsNonFiniteNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  // The NaN sits behind a valid element, so the error has to come out through the array's
  // recursion after some text was already written.
  EXPECT_EQ(EncodeJSON(Json::array({1, std::nan("")})).error().message(),
            "json: unsupported value: NaN");
  EXPECT_EQ(EncodeJSON(inf).error().message(), "json: unsupported value: +Inf");
  EXPECT_EQ(EncodeJSON(-inf).error().message(), "json: unsupported value: -Inf");
}

TEST(Records, KeysOrderAndOmissions) {
  // Category, Action, Alert, Internal and Resolved keep their defaults and must be missing from
  // the text, while the empty Group, Metric and Meta must still appear.
  Event bare;
  bare.Start = 1700000000;
  bare.UUID = "0123456789abcdef0123456789abcdef";
  // The largest uint64_t: the host is written as a bare number with all 20 digits, whereas the
  // digest is quoted.
  bare.Host = 18446744073709551615ULL;
  bare.Type = "Agent Startup";
  bare.Level = "info";
  bare.Digest = 42;
  bare.Duration = 2;
  bare.Score = 0.25;
  bare.Message = "qn-os-metrics starting version 1.8.284";
  EXPECT_EQ(*EncodeJSON(bare.ToJSON()),
            R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef",)"
            R"("host":18446744073709551615,"type":"Agent Startup","group":"","metric":"",)"
            R"("duration":2,"level":"info","score":0.25,"digest":"42",)"
            R"("message":"qn-os-metrics starting version 1.8.284","meta":""})");

  Event full = bare;
  full.Category = "disk";
  full.Action = "open";
  full.Alert = 3;
  full.Internal = true;
  full.Resolved = true;
  std::string got = *EncodeJSON(full.ToJSON());
  // Searching for neighbouring keys as one fragment checks position as well as presence: category
  // belongs between type and group.
  EXPECT_NE(got.find(R"("type":"Agent Startup","category":"disk","group")"), std::string::npos);
  EXPECT_NE(got.find(R"("meta":"","action":"open","alert":3,"internal":true,"resolved":true})"),
            std::string::npos);

  AgentStatus status{123, "1.8.284", 10, "abc", 20, std::nullopt};
  EXPECT_EQ(*EncodeJSON(status.ToJSON()),
            R"({"pid":123,"version":"1.8.284","started":10,"sha":"abc","ts":20,"tasks":null})");
  // Now set but empty, so the list must change from null to [].
  status.Tasks.emplace();
  EXPECT_NE(EncodeJSON(status.ToJSON())->find(R"("tasks":[])"), std::string::npos);
  status.Tasks->push_back({"CPU", "OK", "", 20});
  EXPECT_NE(EncodeJSON(status.ToJSON())
                ->find(R"("tasks":[{"name":"CPU","status":"OK","event":"","ts":20}])"),
            std::string::npos);

  ConfigData config;
  // Inserted before "a" but expected after it, because the map sorts by name.
  config.Elems["b"] = ConfigElem{std::nullopt, "", false};
  config.Elems["a"] = ConfigElem{"x", "cli", true};
  EXPECT_EQ(*EncodeJSON(config.ToJSON()),
            R"({"Elems":{"a":{"value":"x","source":"cli","sensitive":true},"b":{"value":null}}})");

  TagsPayload tags;
  EXPECT_EQ(*EncodeJSON(tags.ToJSON()), R"({"additions":null,"removals":null})");
  tags.Additions = std::vector<Tag>{{"env", "prod"}};
  tags.Removals = std::vector<std::string>{"old"};
  EXPECT_EQ(*EncodeJSON(tags.ToJSON()),
            R"({"additions":[{"key":"env","value":"prod"}],"removals":["old"]})");
}

TEST(MaskSecrets, MasksPresentSecretAndSensitiveValues) {
  ConfigData config;
  config.Elems["secret-key"] = ConfigElem{"hunter2", "env", true};
  // An empty or absent value holds nothing to hide and must come back unchanged, even under the
  // prefix.
  config.Elems["secret-empty"] = ConfigElem{"", "default", false};
  config.Elems["secret-absent"] = ConfigElem{std::nullopt, "", false};
  // Without the hyphen the name does not match the prefix, and the option is not marked sensitive,
  // so its value stays readable.
  config.Elems["secretkey"] = ConfigElem{"visible", "cli", false};
  // Masked through the Sensitive flag alone, as the name lacks the prefix.
  config.Elems["api-token"] = ConfigElem{"tok", "env", true};
  config.Elems["log-level"] = ConfigElem{"6", "api", false};
  ConfigData masked = MaskSecrets(config);
  EXPECT_EQ(masked.Elems["secret-key"].Value, "secret");
  EXPECT_EQ(masked.Elems["secret-key"].Source, "env");
  EXPECT_TRUE(masked.Elems["secret-key"].Sensitive);
  EXPECT_EQ(masked.Elems["secret-empty"].Value, "");
  EXPECT_EQ(masked.Elems["secret-absent"].Value, std::nullopt);
  EXPECT_EQ(masked.Elems["secretkey"].Value, "visible");
  EXPECT_EQ(masked.Elems["api-token"].Value, "secret");
  EXPECT_TRUE(masked.Elems["api-token"].Sensitive);
  EXPECT_EQ(masked.Elems["log-level"].Value, "6");
  EXPECT_EQ(config.Elems["secret-key"].Value, "hunter2");  // the caller's copy is unchanged
}

TEST(Gzip, RoundTripsAcrossLevelsAndReuse) {
  std::string text = R"({"a":")" + std::string(5000, 'z') + R"("})";
  // The order switches levels, returns to -1 and then repeats it, so state wrongly carried from
  // one call to the next would show up as a failed round trip.
  for (int level : {-1, 9, 1, -1, -1}) {
    Result<std::string> gz = Gzip(text, level);
    ASSERT_TRUE(gz.ok()) << level;
    // A gzip member has a 10-byte header and an 8-byte trailer; the check also guards the two
    // index reads below.
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    EXPECT_EQ(Gunzip(*gz).value_or("failed"), text) << level;
  }
  // zlib levels run from -1 to 9.
  EXPECT_FALSE(Gzip(text, 42).ok());
  // The text is 5008 bytes long, far above the limit of 100 given here.
  EXPECT_EQ(Gunzip(*Gzip(text, -1), 100).error().message(), "gzip: decompressed data too large");
  std::string cut = *Gzip(text, -1);
  // Half the stream lacks the trailer, and must give an error rather than the part that could be
  // decompressed.
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(Gunzip(cut).ok());
  EXPECT_FALSE(Gunzip("plain text").ok());
}

}  // namespace
}  // namespace qn::api
