// The agent binary on a (faked) EC2 instance: options from the parameter store, the instance
// identity, CPU-credit values in the sample stream and EC2 tags pushed to the API, with moto,
// the fake metadata service, the aggregator listener and the API sink, all on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api-sink/sink.h"
#include "aws_peers.h"
#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using qn::awstest::FakeImds;
using qn::awstest::Moto;
using qn::awstest::MotoSuite;
using Proc = qn::testing::ChildProcess;

// Without QN_BINARY_DIR the binaries are looked for in ./bin, relative to the working directory of
// the test run.
std::string BinaryDir() {
  const char* d = std::getenv("QN_BINARY_DIR");
  return d != nullptr ? d : ".";
}

// Owns one directory under /tmp for the life of the object and deletes it with everything in it at
// the end. Anything still using a path inside it, such as a socket or a lock, has to be gone by
// then.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen suffix over the X characters, so it needs a writable string and
    // not the literal itself.
    std::string t = "/tmp/qn-aws-agent-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Turns the map into NAME=value entries for the child process. Since a map holds each name once,
// an override replaces the earlier value and can't produce a second entry for the same name.
std::vector<std::string> EnvList(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k + "=" + v);
  return out;
}

class AgentAwsTest : public MotoSuite {
 protected:
  // The agent's environment: AWS services on moto, metadata on `imds` (or disabled), Google's
  // metadata on a closed loopback port, and configuration files only from `conf`.
  std::vector<std::string> Env(const std::string& imds, const std::string& conf,
                               std::map<std::string, std::string> changes = {}) {
    // A copy of moto's map, so the edits below stay within this one call.
    auto env = moto_->Env();
    // With an empty `imds` the AWS_EC2_METADATA_DISABLED=true from moto's map stays in force. With
    // an endpoint that flag must be erased, or it would contradict the endpoint set next to it.
    if (!imds.empty()) {
      env.erase("AWS_EC2_METADATA_DISABLED");
      env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds;
    }
    env["GCE_METADATA_HOST"] = "127.0.0.1:1";
    env["QN_CONFIG_FILE"] = conf;
    // Applied last, so a test's own value wins over everything above. An empty value leaves the
    // variable set but empty; it doesn't remove it.
    for (auto& [k, v] : changes) env[k] = v;
    return EnvList(env);
  }
};

// Parameter-store values rank below the command line, the environment and the files.
TEST_F(AgentAwsTest, OptionsFromTheParameterStore) {
  qn::aws::Client ssm = moto_->NewClient(qn::aws::kSSM);
  // Each name is settled by a different source: log-dir is set only here, lock-dir also in the
  // file, max-processes also in the environment (12 against 11 here) and tags-sync-mode also on
  // the command line. One run therefore shows every step of the ranking.
  for (auto [name, value] :
       std::map<std::string, std::string>{{"/qn-ps/log-dir", "/from-ps"},
                                          {"/qn-ps/lock-dir", "/ps-lock"},
                                          {"/qn-ps/max-processes", "11"},
                                          {"/qn-ps/tags-sync-mode", "mirror"}}) {
    ASSERT_TRUE(ssm.Json("AmazonSSM", "PutParameter",
                         {{"Name", name}, {"Value", value}, {"Type", "String"}})
                    .ok());
  }
  TempDir dir;
  std::ofstream(dir / "conf") << R"({"lock-dir": "/file-lock"})";
  const std::string bin = BinaryDir() + "/bin/qn-os-metrics";
  {
    // With -h the agent prints its options with the values it resolved and exits, so the ranking
    // can be read from stdout without running the agent proper.
    Proc p({bin, "--parameter-store-prefix=/qn-ps", "--tags-sync-mode=merge", "-h"},
           Env("", dir / "conf", {{"QN_MAX_PROCESSES", "12"}}));
    ASSERT_EQ(p.Wait(30s), 0) << p.Err();
    const std::string out = p.Out();
    for (const std::string& row : std::vector<std::string>{
             "  -log-dir                     \"/from-ps\"\n",
             "  -lock-dir                    \"/file-lock\"\n",
             "  -max-processes               \"12\"\n",
             "  -tags-sync-mode              \"merge\"\n",
         }) {
      EXPECT_NE(out.find(row), std::string::npos) << row << out;
    }
  }
  // No region anywhere: the client cannot be made. Wrong keys: the service's refusal.
  struct Case {
    std::map<std::string, std::string> changes;
    std::string text;
  } cases[] = {{{{"AWS_REGION", ""}}, "Failed to create ssm client\n"},
               {{{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}},
                "GetParametersByPath: SignatureDoesNotMatch: "}};
  // Both cases keep the prefix, so the store has to be read even for -h, and a failure there must
  // end the process with status 1 instead of falling back to the other sources.
  for (const Case& c : cases) {
    Proc p({bin, "--parameter-store-prefix=/qn-ps", "-h"}, Env("", dir / "conf", c.changes));
    ASSERT_EQ(p.Wait(30s), 1) << p.Err();
    EXPECT_NE(p.Err().find(c.text), std::string::npos) << p.Err();
    // The refused secret must not be echoed in the error text. Only the second case puts this
    // string into the environment.
    EXPECT_EQ(p.Err().find("not-the-secret"), std::string::npos);
  }
}

// The agent on an instance with CPU credits and tags, once in merge and once in mirror mode.
TEST_F(AgentAwsTest, CreditValuesAndTagsReachTheirSinks) {
  qn::aws::Client ec2 = moto_->NewClient(qn::aws::kEC2);
  auto run = ec2.Query("RunInstances", "2016-11-15",
                       {{"ImageId", "ami-12c6146b"}, {"MinCount", "1"}, {"MaxCount", "1"}});
  ASSERT_TRUE(run.ok()) << run.error().message();
  // Moto assigns the instance id, and the tags, the metrics and the fake metadata service must all
  // carry this same id for the agent to find its own data.
  const std::string id = run->Child("instancesSet")->Children("item")[0]->Text({"instanceId"});
  ASSERT_TRUE(ec2.Query("CreateTags", "2016-11-15",
                        {{"ResourceId.1", id},
                         {"Tag.1.Key", "Name"},
                         {"Tag.1.Value", "web-1"},
                         {"Tag.2.Key", "Owner"},
                         {"Tag.2.Value", "ops team"}})
                  .ok());
  qn::aws::Client cw = moto_->NewClient(qn::aws::kCloudWatch);
  // Both credit metrics are published, because the log line awaited further down lists the two
  // names together.
  for (const char* metric : {"CPUCreditBalance", "CPUCreditUsage"}) {
    ASSERT_TRUE(cw.Query("PutMetricData", "2010-08-01",
                         {{"Namespace", "AWS/EC2"},
                          {"MetricData.member.1.MetricName", metric},
                          {"MetricData.member.1.Value", "42"},
                          {"MetricData.member.1.Dimensions.member.1.Name", "InstanceId"},
                          {"MetricData.member.1.Dimensions.member.1.Value", id}})
                    .ok());
  }
  // The role hands out the key of moto's IAM user, so requests the agent signs with role
  // credentials pass moto's signature check.
  FakeImds imds({"--instance-id", id, "--instance-type", "t3.small", "--role", "qn-role",
                 "--access-key", moto_->accessKey(), "--secret-key", moto_->secretKey()});

  // One agent with its own sink, listener and directory. Members are destroyed in reverse order:
  // the agent first, then the listener and the sink, and the directory holding the socket and lock
  // last.
  struct Running {
    uint64_t host;
    std::string mode;
    TempDir dir;
    std::unique_ptr<qn::apisink::Server> sink;
    std::unique_ptr<Proc> listener, agent;
  };
  std::vector<std::unique_ptr<Running>> agents;
  // Both agents are started before either is checked, so their waits for the first tag push
  // overlap instead of adding up to two minutes.
  for (auto [host, mode] : {std::pair<uint64_t, std::string>{7101, "merge"}, {7102, "mirror"}}) {
    auto r = std::make_unique<Running>();
    r->host = host;
    r->mode = mode;
    std::ofstream(r->dir / "conf") << "{}";
    auto sink = qn::apisink::Server::Start({.token = "aws-token"});
    ASSERT_TRUE(sink.ok());
    r->sink = std::move(*sink);
    r->listener = std::make_unique<Proc>(std::vector<std::string>{
        BinaryDir() + "/bin/qn-aggregator-listener", "-json", "-unix", r->dir / "aggr.sock"});
    // The listener must be up before the agent starts, so that the socket given in --aggr-uri
    // already has a reader.
    ASSERT_TRUE(r->listener->WaitForErr("listening", 10s));
    // Keys only through the instance role.
    r->agent = std::make_unique<Proc>(
        std::vector<std::string>{BinaryDir() + "/bin/qn-os-metrics",
                                 fmt::format("--host-id={}", host), "--api-token=aws-token",
                                 "--api-uri=" + r->sink->BaseURL(),
                                 "--lock-dir=" + (r->dir / "lock"), "--log-type=stderr",
                                 "--fetch-config=false", "--aggr-uri=" + (r->dir / "aggr.sock"),
                                 "--enable-cloud-tags", "--tags-sync-mode=" + mode},
        Env(imds.endpoint(), r->dir / "conf",
            {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}}));
    agents.push_back(std::move(r));
  }

  for (auto& r : agents) {
    SCOPED_TRACE(r->mode);
    EXPECT_TRUE(r->agent->WaitForErr("EC2 metrics: <CPUCreditBalance> <CPUCreditUsage>", 30s))
        << r->agent->Err();
    EXPECT_TRUE(r->agent->WaitForErr("EC2 IAMinfo: ", 1s)) << r->agent->Err();
    // Values of one poll go out every second.
    const std::string name = "aws.aws_ec2.cpu_credit_balance.sum";
    // Distinct timestamps are collected, not lines. Parsing the same line again on a later call of
    // the predicate adds nothing, so three entries really mean three different seconds.
    std::set<uint32_t> seconds;
    ASSERT_TRUE(r->listener->WaitFor(
        [&](const std::string& out, const std::string&) {
          std::istringstream in(out);
          for (std::string line; std::getline(in, line);) {
            // Exceptions are turned off here: a line that is cut short or isn't JSON gives a
            // discarded value, which fails is_object() and is skipped.
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("name", "") == name && j.value("host", 0ull) == r->host) {
              // Checked inside the predicate, so a wrong value is reported for each matching
              // sample while the wait goes on.
              EXPECT_EQ(j.value("value", 0.0), 42);
              seconds.insert(j.value("ts", 0u));
            }
          }
          return seconds.size() >= 3;
        },
        30s))
        << r->agent->Err();
  }
  // The syncer's first push comes on its sixtieth second.
  for (auto& r : agents) {
    SCOPED_TRACE(r->mode);
    nlohmann::json push;
    // Up to 90 looks, a second apart, leave room beyond the sixty seconds until the first push.
    // The second agent has been running meanwhile, so its wait is usually short.
    for (int i = 0; i < 90 && push.is_null(); ++i) {
      for (const auto& rec : r->sink->Records()) {
        if (rec.value("method", "") == "PUT" &&
            rec.value("path", "").find(fmt::format("/hosts/{}/tags", r->host)) !=
                std::string::npos) {
          push = rec["body"];
        }
      }
      if (push.is_null()) std::this_thread::sleep_for(1s);
    }
    ASSERT_FALSE(push.is_null()) << r->agent->Err();
    // Only Name is pushed. The Owner tag, whose value contains a space, must be absent here and
    // show up as skipped in the log below.
    EXPECT_EQ(push["additions"], nlohmann::json::parse(R"([{"key":"Name","value":"web-1"}])"))
        << push.dump();
    // Mirror mode asks for all other tags to be removed with "*"; merge mode removes none.
    // Indexing a missing key gives null, so an absent field and an explicit null both match the
    // merge case.
    EXPECT_EQ(push["removals"],
              r->mode == "mirror" ? nlohmann::json::parse(R"(["*"])") : nlohmann::json());
    EXPECT_TRUE(r->agent->WaitForErr("updated tags to [{Name web-1}]", 5s)) << r->agent->Err();
    EXPECT_TRUE(r->agent->WaitForErr("tag Owner=ops team skipped", 1s));
    EXPECT_EQ(r->agent->Stop(), 0) << r->agent->Err();
    // The agent received this secret from the metadata service, not from its environment, and it
    // still must not turn up in the log.
    EXPECT_EQ(r->agent->Err().find(moto_->secretKey()), std::string::npos);
  }
}

}  // namespace
