/*
 * Tests the helpers around the monitor that can run without a network: metric naming, poll
 * planning, the choice of datapoint, the credential diagnosis and the tag filter. Inputs are fixed
 * values, and environments are passed in as maps. Only the diagnosis touches the disk, in a
 * temporary directory of its own.
 */
#include "cloud/aws/monitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud/aws/ec2_tags.h"
#include "cloud/aws/identity.h"

namespace qn::aws {
namespace {

// The cases cover runs of capitals, plural endings, the "IOsPS" suffix and separators inside or at
// the end of a name. "EBSIO" stays one word because nothing within a run of capitals marks a
// boundary.
TEST(CwToQNMetricNameTest, Examples) {
  struct Case {
    std::string ns, name, want;
  } cases[] = {
      {"", "CPUCreditBalance", "aws.cpu_credit_balance"},
      {"", "CPUUtilization", "aws.cpu_utilization"},
      {"", "NetworkPacketsIn", "aws.network_packets_in"},
      {"", "StatusCheckFailed_Instance", "aws.status_check_failed_instance"},
      {"", "VolumeReadIOsPS", "aws.volume_read_iosps"},
      {"", "EBSIOBalance%", "aws.ebsio_balance"},
      {"", "IOs", "aws.ios"},
      {"AWS/EC2", "CPUCreditBalance", "aws.aws_ec2.cpu_credit_balance"},
      {"AWS/EC2", "CPUCreditUsage", "aws.aws_ec2.cpu_credit_usage"},
  };
  for (const Case& c : cases) EXPECT_EQ(CwToQNMetricName("aws", c.ns, c.name), c.want) << c.name;
  // With an empty prefix the name must not begin with a dot.
  EXPECT_EQ(CwToQNMetricName("", "AWS/EC2", "x"), "aws_ec2.x");
}

TEST(MonitorScheduleTest, NextPollIsTwentyToSixtySecondsPastTheNextMinute) {
  // 12:00:30 on some day.
  const ts::Ts noon_30(1'700'006'400 + 30);
  const uint32_t m = noon_30.Ceil(60).value();
  // The last host does not fit in 32 bits, so it also exercises the narrowing in nextPollTime.
  for (uint64_t host : {1ull, 42ull, 0xFFFFFFFF00000007ull}) {
    ts::Ts next = nextPollTime(noon_30, host);
    EXPECT_GE(next.value(), m + 20);
    EXPECT_LT(next.value(), m + 60);
    // Five seconds later is still in the same minute, so the planned second must not change.
    EXPECT_EQ(next, nextPollTime(ts::Ts(noon_30.value() + 5), host));  // fixed per host
  }
}

TEST(MonitorScheduleTest, NewestDatapointWins) {
  using std::chrono::minutes;
  const auto t0 = std::chrono::system_clock::from_time_t(1'700'006'400);
  // The newest entry is neither first nor last, and the undated one has the largest Sum, so a
  // choice by position or by value would fail.
  std::vector<Datapoint> points = {{.Timestamp = t0 + minutes(1), .Sum = 1},
                                   {.Timestamp = std::nullopt, .Sum = 9},
                                   {.Timestamp = t0 + minutes(2), .Sum = 2},
                                   {.Timestamp = t0, .Sum = 0}};
  EXPECT_EQ(newestDatapoint(points)->Sum, 2);
  // A lone datapoint is returned even without a timestamp. The temporary vector lives until the
  // end of the full expression, long enough for the read through the pointer.
  EXPECT_EQ(newestDatapoint({{.Sum = 5}})->Sum, 5);
  EXPECT_EQ(newestDatapoint({}), nullptr);
}

TEST(ExamineEnvVarsTest, DescribesWithoutValues) {
  std::string dir = std::filesystem::temp_directory_path() / "qn-examine-XXXXXX";
  // mkdtemp replaces the X's in dir itself, so the paths below must be built after this call.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::filesystem::create_directories(dir + "/home/.aws");
  std::ofstream(dir + "/home/.aws/credentials") << "[default]\n";
  std::ofstream(dir + "/shared") << "[default]\n";
  std::ofstream(dir + "/root-creds") << "[default]\n";
  // Without this the case with an empty environment would depend on the files of the machine that
  // runs the test.
  RootCredentialsPath() = dir + "/root-creds";
  using M = std::map<std::string, std::string>;
  // Cases that leave out forced expect an empty string, meaning no change of file.
  struct Case {
    M env;
    std::string want, forced;
  } cases[] = {
      {{{"AWS_ACCESS_KEY", "AKIAVALUE"}, {"HOME", dir}},
       "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; HOME is " + dir + " but " + dir +
           "/.aws/credentials does not exist"},
      {{{"AWS_ACCESS_KEY_ID", "AKIAVALUE"},
        {"AWS_SECRET_KEY", "SECRETVALUE"},
        {"AWS_SHARED_CREDENTIALS_FILE", dir + "/shared"}},
       "AWS_*_KEY set; using AWS_SHARED_CREDENTIALS_FILE = " + dir + "/shared"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", dir + "/none"}, {"HOME", dir + "/home"}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_SHARED_CREDENTIALS_FILE " + dir +
           "/none does not exist"},
      {{{"HOME", dir + "/home"}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using HOME for " + dir +
           "/home/.aws/credentials"},
      {{{"USERPROFILE", dir}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; USERPROFILE is " + dir + " but " + dir +
           "/.aws/credentials does not exist"},
      {{},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; forced AWS_SHARED_CREDENTIALS_FILE to " + dir +
           "/root-creds",
       dir + "/root-creds"},
  };
  for (const Case& c : cases) {
    EnvDiagnostics d = ExamineEnvVars(MapEnv(c.env));
    EXPECT_EQ(d.text, c.want);
    EXPECT_EQ(d.forcedSharedCredentialsFile, c.forced);
    // Both made-up keys contain "VALUE", so this catches either of them in the text.
    EXPECT_EQ(d.text.find("VALUE"), std::string::npos);
  }
  // With the last fall-back file gone, the same empty environment must report that nothing was
  // found.
  std::filesystem::remove(dir + "/root-creds");
  EXPECT_EQ(ExamineEnvVars(MapEnv({})).text,
            "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found");
  std::filesystem::remove_all(dir);
}

// Two of the six tags survive, in their original order. The others have a space in the value, an
// empty value, an empty key or '=' in the key.
TEST(ParseTagsTest, AcceptsOnlyCleanKeysAndValues) {
  std::vector<TagDescription> listing = {
      {.Key = "Name", .Value = "web-1"}, {.Key = "Owner", .Value = "ops team"},
      {.Key = "Empty", .Value = ""},     {.Key = "", .Value = "x"},
      {.Key = "a=b", .Value = "c"},      {.Key = "k.,:_#-9", .Value = "v.,:_#-9"}};
  auto got = parseTags(listing);
  // Must stop the test on failure, since the lines below index into the result.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Key, "Name");
  EXPECT_EQ(got[1].Key, "k.,:_#-9");
}

}  // namespace
}  // namespace qn::aws
