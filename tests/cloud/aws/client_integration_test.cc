// The AWS client layer against moto's server (signatures checked), the fake metadata service
// and scripted answers, all on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "aws_peers.h"
#include "cloud/aws/identity.h"
#include "cloud/aws/imds.h"
#include "cloud/aws/services.h"
#include "config/parameter_store.h"
#include "eventually.h"

namespace qn::aws {
namespace {

using namespace std::chrono_literals;
using awstest::FakeImds;
using awstest::Moto;
using awstest::MotoSuite;
using awstest::Scripted;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

using MotoTest = MotoSuite;

// Options from the store's paths: every page (continuation tokens), decrypted values, nothing
// from deeper paths.
TEST_F(MotoTest, ParameterStorePagesAndDecrypts) {
  Client ssm = moto_->NewClient(kSSM);
  // The ASSERT inside returns from the lambda only; the test itself would carry on after a failed
  // put.
  auto put = [&](const std::string& name, const std::string& value, const char* type) {
    auto r = ssm.Json("AmazonSSM", "PutParameter",
                      {{"Name", name}, {"Value", value}, {"Type", type}, {"Overwrite", true}});
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  // Twelve options, opt-00 to opt-11, are more than the ten that fit on one page, so reading them
  // all takes a second request.
  for (int i = 0; i < 12; ++i) put(fmt::format("/qn/opt-{:02}", i), std::to_string(i), "String");
  put("/qn/api-token", "s3cr3t", "SecureString");
  // One level below the path that is read, so it must appear neither in the count nor in the
  // values.
  put("/qn/deeper/log-level", "7", "String");

  SsmParameterStore store(ClientConfig::FromEnvironment(MapEnv(moto_->Env())));
  config::ParameterStoreValues got = config::ReadParameterStore(store, "/qn");
  ASSERT_TRUE(got.error.ok()) << got.error.message();
  // Twelve options and the token make 13. The count comes before the lookups because operator[]
  // inserts a missing key and would change the size.
  EXPECT_EQ(got.values.size(), 13u);
  EXPECT_EQ(got.values["opt-11"], "11");
  EXPECT_EQ(got.values["api-token"], "s3cr3t");
  EXPECT_FALSE(got.values.contains("deeper/log-level"));

  // The first page is a full page with a token: the paging really happened.
  auto first = GetParametersByPath(ssm, {.Path = "/qn/"});
  ASSERT_TRUE(first.ok());
  // Ten of the 13 parameters fill the first page, and the token points to the remaining three.
  EXPECT_EQ(first->parameters.size(), 10u);
  EXPECT_TRUE(first->next_token && !first->next_token->empty());
}

// A wrong secret or an unknown key is refused by the service with its own code; the error never
// shows the secret.
TEST_F(MotoTest, WrongCredentialsGiveTheServiceCode) {
  // In the first case the key exists but the secret is wrong; in the second the key itself is
  // unknown. The two must stay distinguishable by their codes.
  struct Case {
    std::string key, secret, code;
  } cases[] = {{moto_->accessKey(), "wrong-secret-value", "SignatureDoesNotMatch"},
               {"AKIANOSUCHKEY0000000", "wrong-secret-value", "InvalidClientTokenId"}};
  for (const Case& c : cases) {
    // A fresh copy for each case, so only the two credential variables differ from an environment
    // that works.
    auto env = moto_->Env();
    env["AWS_ACCESS_KEY_ID"] = c.key;
    env["AWS_SECRET_ACCESS_KEY"] = c.secret;
    // The same bad credentials go to all three services, because SSM answers in JSON and the
    // others in XML, and each form of error has to yield the code.
    for (ServiceInfo svc : {kSSM, kCloudWatch, kEC2}) {
      Client client(ClientConfig::FromEnvironment(MapEnv(env)), svc);
      Error e;
      if (svc.id == kSSM.id) {
        e = GetParametersByPath(client, {.Path = "/qn/"}).error();
      } else if (svc.id == kCloudWatch.id) {
        e = ListMetrics(client, "AWS/EC2", {}).error();
      } else {
        e = DescribeTags(client, "i-1").error();
      }
      SCOPED_TRACE(std::string(svc.id) + " " + c.code);
      ASSERT_FALSE(e.ok());
      // EC2 answers every credential failure with its own code.
      const bool ec2 = svc.id == kEC2.id;
      // The + binds tighter than ?:, so the choice is between ": AuthFailure: " and, for example,
      // ": SignatureDoesNotMatch: ". The colons on both sides make sure the code stands as a field
      // of its own in the message.
      EXPECT_TRUE(Contains(e.message(), ec2 ? ": AuthFailure: " : ": " + c.code + ": "))
          << e.message();
      EXPECT_TRUE(Contains(e.message(), ec2 ? "(HTTP 401)" : "(HTTP 403)")) << e.message();
      // The message may name the call and the code but must not quote the secret used for signing.
      EXPECT_FALSE(Contains(e.message(), c.secret));
    }
  }
}

// Publishes 10 and 30 for one metric of one instance, then checks that listing shows a single
// metric and that the statistics add up to both values.
TEST_F(MotoTest, CloudWatchListAndStatistics) {
  Client cw = moto_->NewClient(kCloudWatch);
  // Taken once and used for both the timestamps and the query window, so the values at 30 seconds
  // ago lie well inside the ten minutes asked for.
  const auto now = std::chrono::system_clock::now();
  for (double v : {10.0, 30.0}) {
    auto r = cw.Query("PutMetricData", "2010-08-01",
                      {{"Namespace", "AWS/EC2"},
                       {"MetricData.member.1.MetricName", "CPUCreditBalance"},
                       {"MetricData.member.1.Value", fmt::format("{}", v)},
                       {"MetricData.member.1.Timestamp", IsoTime(now - 30s)},
                       {"MetricData.member.1.Dimensions.member.1.Name", "InstanceId"},
                       {"MetricData.member.1.Dimensions.member.1.Value", "i-cw"}});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  auto metrics = ListMetrics(cw, "AWS/EC2", {{"InstanceId", "i-cw"}});
  ASSERT_TRUE(metrics.ok()) << metrics.error().message();
  // Two values under the same name and dimension are still one metric, hence one entry.
  ASSERT_EQ(metrics->size(), 1u);
  EXPECT_EQ((*metrics)[0].MetricName, "CPUCreditBalance");
  ASSERT_EQ((*metrics)[0].Dimensions.size(), 1u);
  EXPECT_EQ((*metrics)[0].Dimensions[0].Value, "i-cw");

  auto points =
      GetMetricStatistics(cw, {.Namespace = "AWS/EC2",
                               .MetricName = "CPUCreditBalance",
                               .Dimensions = {{"InstanceId", "i-cw"}},
                               .StartTime = now - 10min,
                               .EndTime = now,
                               .Period = 60,
                               .Statistics = {"SampleCount", "Sum", "Minimum", "Maximum"}});
  ASSERT_TRUE(points.ok()) << points.error().message();
  // The number of datapoints is left open and the totals are taken over all of them, so the check
  // doesn't depend on how the values are split into 60-second periods.
  ASSERT_GE(points->size(), 1u);
  double sum = 0, count = 0;
  for (const Datapoint& d : *points) {
    EXPECT_TRUE(d.Timestamp.has_value());
    sum += d.Sum.value_or(0);
    count += d.SampleCount.value_or(0);
  }
  // 10 + 30 = 40 from two samples. Both numbers are exact in a double, so comparing for equality
  // is fine.
  EXPECT_EQ(sum, 40);
  EXPECT_EQ(count, 2);
}

// Tags two instances differently and asks for the tags of one. The second instance is there to
// show that the filter works.
TEST_F(MotoTest, EC2DescribeTagsOfOneInstance) {
  Client ec2 = moto_->NewClient(kEC2);
  auto run = ec2.Query("RunInstances", "2016-11-15",
                       {{"ImageId", "ami-12c6146b"}, {"MinCount", "2"}, {"MaxCount", "2"}});
  ASSERT_TRUE(run.ok()) << run.error().message();
  auto items = run->Child("instancesSet")->Children("item");
  ASSERT_EQ(items.size(), 2u);
  std::string id = items[0]->Text({"instanceId"}), other = items[1]->Text({"instanceId"});
  // The characters & < > in the Owner value have to survive form encoding in the request and XML
  // escaping in the answer.
  auto tag = ec2.Query("CreateTags", "2016-11-15",
                       {{"ResourceId.1", id},
                        {"Tag.1.Key", "Name"},
                        {"Tag.1.Value", "web-1"},
                        {"Tag.2.Key", "Owner"},
                        {"Tag.2.Value", "ops & <team>"}});
  ASSERT_TRUE(tag.ok()) << tag.error().message();
  // If the filter by instance were lost, this tag would come back too and the count below would be
  // 3 instead of 2.
  ASSERT_TRUE(ec2.Query("CreateTags", "2016-11-15",
                        {{"ResourceId.1", other}, {"Tag.1.Key", "Else"}, {"Tag.1.Value", "x"}})
                  .ok());

  auto tags = DescribeTags(ec2, id);
  ASSERT_TRUE(tags.ok()) << tags.error().message();
  ASSERT_EQ(tags->size(), 2u);
  // Collected by key, so the test doesn't depend on the order in which the tags are returned.
  std::map<std::string, std::string> kv;
  for (const auto& t : *tags) {
    EXPECT_EQ(t.ResourceID, id);
    kv[t.Key] = t.Value;
  }
  EXPECT_EQ(kv["Owner"], "ops & <team>");
}

// Throttling and server errors are retried; broken answers are errors that name the call.
TEST(ScriptedAnswersTest, RetriesAndBrokenAnswers) {
  const std::string throttle =
      R"({"status": 400, "body": "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate exceeded</Message></Error></ErrorResponse>"})";
  const std::string ok_list =
      R"({"status": 200, "body": "<ListMetricsResponse><ListMetricsResult><Metrics><member><MetricName>A</MetricName></member></Metrics></ListMetricsResult></ListMetricsResponse>"})";
  // One scripted exchange: the answers the peer gives, how many requests it should see and how the
  // resulting error should begin.
  struct Case {
    std::string answers;
    // Three means a first attempt and two retries, as for throttling and a 503. One means the
    // answer is final: a refusal, or a 200 whose body can't be used.
    int requests;
    // Compared as a prefix, because the XML parser's own detail may follow, as after "malformed
    // answer: xml: ".
    std::string error;  // empty: success
  } cases[] = {
      {"[" + throttle + "," + throttle + "," + ok_list + "]", 3, ""},
      {"[" + throttle + "]", 3, "ListMetrics: Throttling: Rate exceeded (HTTP 400)"},
      {R"([{"status": 503, "body": "<html>unavailable</html>"}])", 3,
       "ListMetrics: unexpected answer: HTTP 503"},
      {R"([{"status": 200, "body": "<ListMetricsResponse><ListMetricsResult><Metrics><mem"}])", 1,
       "ListMetrics: malformed answer: xml: "},
      {R"([{"status": 200, "body": "Service Unavailable"}])", 1,
       "ListMetrics: malformed answer: xml: no root element"},
      {R"([{"status": 200, "body": "<Other/>"}])", 1,
       "ListMetrics: malformed answer: no metrics list"},
      {R"([{"status": 403, "body": "<ErrorResponse><Error><Code>AccessDenied</Code><Message>No.</Message></Error></ErrorResponse>"}])",
       1, "ListMetrics: AccessDenied: No. (HTTP 403)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    // A new peer for each case, so its request count starts from zero. Cases with a single answer
    // but three expected requests rely on the peer giving that answer again.
    Scripted peer(c.answers);
    Client cw(ClientConfig::FromEnvironment(MapEnv({{"AWS_ENDPOINT_URL", peer.endpoint()},
                                                    {"AWS_REGION", "us-east-1"},
                                                    {"AWS_ACCESS_KEY_ID", "k"},
                                                    {"AWS_SECRET_ACCESS_KEY", "s"}})),
              kCloudWatch);
    // Shortens the pauses between attempts, so the cases that retry don't slow down the test. It
    // has to be set before the call.
    cw.retryBase = 10ms;
    auto got = ListMetrics(cw, "AWS/EC2", {});
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->size(), 1u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
    // The peer's log line of the last request may still be on its way.
    qn::testing::WaitUntil([&] { return peer.Requests() >= c.requests; }, 5s);
    // The wait above is satisfied by at least the expected number; this equality also catches one
    // request too many, such as a retry after a 403.
    EXPECT_EQ(peer.Requests(), c.requests);
  }
}

// A short metadata limit keeps the tests with an unresponsive service quick.
// HangingOrDisabledServiceFailsInTime takes its time bound from these 1.5 seconds.
ClientConfig imdsConfig(const std::string& endpoint) {
  ClientConfig c =
      ClientConfig::FromEnvironment(MapEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint}}));
  c.metadataTimeout = 1500ms;
  return c;
}

// The token handshake, the fall-back to plain reads, and a service that only takes tokens.
TEST(MetadataTest, TokenHandshakeAndFallBack) {
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, {"--no-token"}, {"--require-token"}}) {
    FakeImds imds(mode);
    // A new client for each mode, because a client remembers that tokens don't work and would
    // carry that over into the next mode.
    MetadataClient md(imdsConfig(imds.endpoint()));
    auto id = md.InstanceID();
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(*id, "i-0123456789abcdef0");
    // A second read through the same client, needed to show below that the handshake isn't tried
    // again.
    auto doc = md.IdentityDocument();
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_EQ(doc->Region, "us-east-1");
    EXPECT_EQ(doc->InstanceType, "t3.micro");
    EXPECT_EQ(doc->AccountID, "123456789012");
    std::string log = imds.Log();
    // The empty() test comes first because the default mode has no argument to look at in mode[0].
    if (mode.empty() || mode[0] == "--require-token") {
      EXPECT_TRUE(Contains(log, "GET /latest/meta-data/instance-id token=yes")) << log;
    } else {
      // For the PUT check that follows, find and rfind give the same position only if there is at
      // most one PUT in the log; a repeated handshake would make them differ.
      EXPECT_TRUE(Contains(log, "GET /latest/meta-data/instance-id token=no")) << log;
      // Learnt once: the second read goes straight without a token.
      EXPECT_EQ(log.find("PUT"), log.rfind("PUT")) << log;
    }
  }
}

TEST(MetadataTest, HangingOrDisabledServiceFailsInTime) {
  FakeImds hang({"--hang"});
  MetadataClient md(imdsConfig(hang.endpoint()));
  auto start = std::chrono::steady_clock::now();
  auto id = md.InstanceID();
  // Two separate limits of 1.5 s would add up to 3 s and break the 2.5 s bound below, while one
  // shared limit leaves a second to spare.
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(id.ok());
  EXPECT_LT(took, 2500ms);  // the handshake and the read share the 1.5 s limit

  // Nothing listening: refused at once.
  MetadataClient closed(imdsConfig("http://127.0.0.1:" + std::to_string(awstest::FreePort())));
  EXPECT_FALSE(closed.InstanceID().ok());

  // The flag has to win over the endpoint, which is set as well and leads to the hanging service.
  // The error names the variable, so a user can tell a disabled service from an unreachable one.
  MetadataClient off(ClientConfig::FromEnvironment(
      MapEnv({{"AWS_EC2_METADATA_DISABLED", "true"},
              {"AWS_EC2_METADATA_SERVICE_ENDPOINT", hang.endpoint()}})));
  auto e = off.InstanceID();
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(Contains(e.error().message(), "AWS_EC2_METADATA_DISABLED"));
}

// A token request that is never answered (a proxy that swallows PUT) costs at most half of
// the first read's time; that read goes on without a token, later ones go straight, and the
// host facts arrive within the budget of one read.
TEST(MetadataTest, UnansweredTokenRequestFallsBackToPlainReads) {
  FakeImds imds({"--swallow-put", "--role", "qn-role"});
  // Doesn't use imdsConfig, because this test is about the default time limit.
  ClientConfig config = ClientConfig::FromEnvironment(
      MapEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.endpoint()}}));
  // The two time bounds further down are worked out from this value, so a different default must
  // stop the test here rather than fail there with a puzzling duration.
  ASSERT_EQ(config.metadataTimeout, 5s);  // the budget of one read
  const auto start = std::chrono::steady_clock::now();
  // Reads several things from the service, among them the instance id and the IAM info, so a
  // handshake repeated for each read would show in the total time.
  IdentityResult id = GetInstanceIdentity(config);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(id.error.ok()) << id.error.message();
  EXPECT_EQ(id.doc.InstanceID, "i-0123456789abcdef0");
  EXPECT_EQ(id.doc.InstanceType, "t3.micro");
  EXPECT_EQ(id.doc.Region, "us-east-1");
  EXPECT_EQ(id.doc.AccountID, "123456789012");
  // Half of the 5 s limit is 2.5 s. A second unanswered handshake would bring the total to at
  // least 5 s and break the upper bound on the next line.
  EXPECT_GE(took, 2500ms);  // the one handshake waited its share
  EXPECT_LT(took, 5s);
  const std::string log = imds.Log();
  EXPECT_TRUE(Contains(log, "GET /latest/meta-data/instance-id token=no")) << log;
  // This later read must go without a token as well, which shows that the fall-back holds beyond
  // the first one.
  EXPECT_TRUE(Contains(log, "GET /latest/meta-data/iam/info token=no")) << log;
}

// The instance role's credentials sign requests that moto accepts.
TEST_F(MotoTest, InstanceRoleCredentialsFromTheMetadataService) {
  // The service hands out the key of moto's own user, since moto refuses signatures made with any
  // other.
  FakeImds imds({"--role", "qn-role", "--access-key", moto_->accessKey(), "--secret-key",
                 moto_->secretKey()});
  // Both static key variables are removed so that the role is the only source of credentials left,
  // and the disabling flag is removed so that the metadata service may be asked at all.
  auto env = moto_->Env();
  env.erase("AWS_ACCESS_KEY_ID");
  env.erase("AWS_SECRET_ACCESS_KEY");
  env.erase("AWS_EC2_METADATA_DISABLED");
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.endpoint();
  Client ssm(ClientConfig::FromEnvironment(MapEnv(env)), kSSM);
  // No test writes below this path, so the page is empty. Success alone is what counts: it means
  // that moto accepted the signature.
  auto page = GetParametersByPath(ssm, {.Path = "/none/"});
  ASSERT_TRUE(page.ok()) << page.error().message();
  auto creds = ssm.credentials().Retrieve();
  ASSERT_TRUE(creds.ok());
  // Confirms that the accepted request was signed with the role's credentials and not with a key
  // from some other source; the service's log below shows the same from its side.
  EXPECT_EQ(creds->Source, "EC2 instance role");
  EXPECT_TRUE(Contains(imds.Log(), "GET /latest/meta-data/iam/security-credentials/qn-role"));
}

}  // namespace
}  // namespace qn::aws
