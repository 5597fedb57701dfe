/*
 * Tests for the AWS support code that need no network: XML parsing, decoding of service errors,
 * configuration from the environment, the credential chain and ISO timestamps. Settings come from
 * MapEnv maps instead of the process environment, so a case sees just the variables it lists.
 * Files for the credential chain live in a temporary directory that is removed when the test ends.
 * The metadata service is disabled wherever the chain could reach it, which keeps the results
 * independent of the machine.
 */
#include "cloud/aws/client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cloud/aws/credentials.h"
#include "cloud/aws/xml.h"

namespace qn::aws {
namespace {

// The first value mixes a named entity, a hexadecimal reference (&#x41; is 65, "A"), a decimal one
// (&#66; is "B") and a CDATA section whose "<x>" must stay text. Together they have to join into
// the single string "a & b AB<x>".
TEST(XmlTest, ReadsQueryAnswers) {
  auto doc = xml::Parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- comment -->
<DescribeTagsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>r-1</requestId>
  <tagSet>
    <item><key>Name</key><value>a &amp; b &#x41;&#66;<![CDATA[<x>]]></value></item>
    <item><key>Empty</key><value/></item>
  </tagSet>
</DescribeTagsResponse>)");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->name, "DescribeTagsResponse");
  auto items = doc->Child("tagSet")->Children("item");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->Text({"value"}), "a & b AB<x>");
  // A self-closed element reads as the empty string, and so does a path that doesn't exist, so
  // Text alone can't tell the two apart.
  EXPECT_EQ(items[1]->Text({"value"}), "");
  EXPECT_EQ(doc->Text({"no", "such"}), "");
}

// Parse errors may end up in logs, and answers can hold credentials, so the message must not
// repeat the input. Several of the inputs carry the word "secret" just for that check.
TEST(XmlTest, RefusesBrokenDocumentsWithoutQuotingThem) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<a>";
  // The inputs cover a mismatched close tag, a missing one, plain text, an unknown entity, an
  // unclosed attribute quote, an empty document, a character reference one past the last Unicode
  // code point (U+10FFFF), and 40 nested elements that are never closed.
  for (const std::string& bad :
       {std::string("<a><b>secret</a>"), std::string("<a>secret"), std::string("not xml secret"),
        std::string("<a>&bogus;</a>"), std::string("<a x=\"secret></a>"), std::string(""),
        std::string("<a>&#x110000;</a>"), deep}) {
    auto doc = xml::Parse(bad);
    ASSERT_FALSE(doc.ok()) << bad;
    EXPECT_EQ(doc.error().message().find("secret"), std::string::npos);
  }
}

// The XML cases have the Error element directly under the root or inside Errors. In the JSON cases
// the code is the part of "__type" after "#", if there is one, and the text may stand under
// "message" or "Message". HTML from a proxy and truncated JSON must give nothing instead of a
// made-up code.
TEST(ServiceErrorTest, BothProtocols) {
  struct Case {
    std::string body;
    std::optional<std::string> code, message;
  } cases[] = {
      {"<ErrorResponse><Error><Type>Sender</Type><Code>SignatureDoesNotMatch</Code><Message>The "
       "request signature we calculated does not match</Message></Error></ErrorResponse>",
       "SignatureDoesNotMatch", "The request signature we calculated does not match"},
      {"<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>Slow "
       "down</Message></Error></Errors><RequestID>x</RequestID></Response>",
       "RequestLimitExceeded", "Slow down"},
      {R"({"__type":"com.amazonaws.ssm#AccessDeniedException","message":"no"})",
       "AccessDeniedException", "no"},
      {R"({"__type":"ThrottlingException","Message":"Rate exceeded"})", "ThrottlingException",
       "Rate exceeded"},
      {"<html>Bad Gateway</html>", std::nullopt, std::nullopt},
      {"{\"__type\": ", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto e = ParseServiceError(c.body, 400);
    // Asserting on presence first makes the dereferences below valid: past the next line both the
    // result and the expected code exist.
    ASSERT_EQ(e.has_value(), c.code.has_value()) << c.body;
    if (!e) continue;
    EXPECT_EQ(e->code, *c.code);
    EXPECT_EQ(e->message, *c.message);
  }
}

// CloudWatch has a variable of its own and uses port 2, while SSM falls back to the general URL on
// port 1 with its trailing slash cut. "TRUE" shows that the disabling flag ignores case.
TEST(ConfigTest, EndpointsRegionAndMetadataFromTheEnvironment) {
  ClientConfig c = ClientConfig::FromEnvironment(MapEnv({
      {"AWS_DEFAULT_REGION", "eu-west-1"},
      {"AWS_ENDPOINT_URL", "http://127.0.0.1:1/"},
      {"AWS_ENDPOINT_URL_CLOUDWATCH", "http://127.0.0.1:2"},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:3/"},
      {"AWS_EC2_METADATA_DISABLED", "TRUE"},
  }));
  EXPECT_EQ(c.region, "eu-west-1");
  EXPECT_EQ(c.Endpoint("CloudWatch", "monitoring"), "http://127.0.0.1:2");
  EXPECT_EQ(c.Endpoint("SSM", "ssm"), "http://127.0.0.1:1");
  EXPECT_EQ(c.metadataEndpoint, "http://127.0.0.1:3");
  EXPECT_TRUE(c.metadataDisabled);

  // With both region variables set, AWS_REGION wins. No endpoint variable is set here, so the URL
  // is built from prefix and region.
  ClientConfig d = ClientConfig::FromEnvironment(
      MapEnv({{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "eu-west-1"}}));
  EXPECT_EQ(d.region, "us-east-2");
  EXPECT_EQ(d.Endpoint("EC2", "ec2"), "https://ec2.us-east-2.amazonaws.com");
  EXPECT_EQ(d.metadataEndpoint, "http://169.254.169.254");
  EXPECT_FALSE(d.metadataDisabled);
}

// A directory of its own for one test, deleted with its contents by the destructor. Paths returned
// by Write are valid only while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string t = "/tmp/qn-aws-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The chain's order: environment, shared credentials file, config file (with profiles).
TEST(CredentialsTest, ChainOrderAndProfiles) {
  TempDir dir;
  // The ops section writes one key in upper case and without blanks around "=", so finding OPSKEY
  // also proves that key names are lower-cased.
  std::string creds = dir.Write("creds",
                                "# comment\n[default]\naws_access_key_id = FILEKEY\n"
                                "aws_secret_access_key = filesecret\n\n[ops]\n"
                                "AWS_ACCESS_KEY_ID=OPSKEY\naws_secret_access_key=opssecret\n"
                                "aws_session_token = opstoken\n");
  std::string cfg = dir.Write("config",
                              "[profile cfgonly]\nregion = ap-south-1\naws_access_key_id = CFGKEY\n"
                              "aws_secret_access_key = cfgsecret\n");
  std::map<std::string, std::string> base = {{"AWS_SHARED_CREDENTIALS_FILE", creds},
                                             {"AWS_CONFIG_FILE", cfg},
                                             {"AWS_EC2_METADATA_DISABLED", "true"}};
  // The second case sets a key id without a secret: the environment must then be passed over as a
  // whole, and FILEKEY comes from the file. The last profile exists only in the config file, so
  // the chain has to go on past the credentials file.
  struct Case {
    std::map<std::string, std::string> extra;
    std::string key, token, source;
  } cases[] = {
      {{{"AWS_ACCESS_KEY", "ENVKEY"}, {"AWS_SECRET_KEY", "s"}, {"AWS_SESSION_TOKEN", "t"}},
       "ENVKEY",
       "t",
       "environment"},
      {{{"AWS_ACCESS_KEY_ID", "ENVKEY"}}, "FILEKEY", "", "shared credentials file"},
      {{{"AWS_PROFILE", "ops"}}, "OPSKEY", "opstoken", "shared credentials file"},
      {{{"AWS_PROFILE", "cfgonly"}}, "CFGKEY", "", "shared config file"},
  };
  for (const Case& c : cases) {
    auto env = base;
    // insert keeps entries that are already there, so a case can add variables to the base but not
    // replace one.
    env.insert(c.extra.begin(), c.extra.end());
    CredentialsProvider p(ClientConfig::FromEnvironment(MapEnv(env)));
    auto got = p.Retrieve();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->AccessKeyID, c.key);
    EXPECT_EQ(got->SessionToken, c.token);
    EXPECT_EQ(got->Source, c.source);
  }
  // No region variable is set, so the region has to come from the "profile cfgonly" section.
  EXPECT_EQ(
      ClientConfig::FromEnvironment(MapEnv({{"AWS_CONFIG_FILE", cfg}, {"AWS_PROFILE", "cfgonly"}}))
          .region,
      "ap-south-1");

  // Nothing anywhere: one error naming each source, with the metadata service disabled.
  CredentialsProvider none(ClientConfig::FromEnvironment(
      MapEnv({{"HOME", dir.path()}, {"AWS_EC2_METADATA_DISABLED", "true"}})));
  // HOME is the temporary directory, which has no .aws folder: the files written above are named
  // "creds" and "config" and are not found through it.
  auto got = none.Retrieve();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("NoCredentialProviders"), std::string::npos);
  EXPECT_NE(got.error().message().find("AWS_EC2_METADATA_DISABLED"), std::string::npos);
}

TEST(ClientTest, IsoTimes) {
  // Parsing keeps the 250 milliseconds, while formatting drops them; the remainder check below
  // looks at the time point itself.
  auto t = ParseIsoTime("2024-01-02T03:04:05.250Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(IsoTime(*t), "2024-01-02T03:04:05Z");
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count() % 1000,
      250);
  EXPECT_FALSE(ParseIsoTime("yesterday"));
  // Only the "Z" form is accepted; an offset is refused, not converted.
  EXPECT_FALSE(ParseIsoTime("2024-01-02T03:04:05+02:00"));
  // Found by fuzzing: a year past 2261 overflowed the nanosecond count of the time point.
  EXPECT_FALSE(ParseIsoTime("9999-01-01T00:00:00Z"));
  // A signed 64-bit nanosecond count from 1970 reaches into 2262, so the last second of 2261 still
  // fits.
  EXPECT_TRUE(ParseIsoTime("2261-12-31T23:59:59Z"));
}

}  // namespace
}  // namespace qn::aws
