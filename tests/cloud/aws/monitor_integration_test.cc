// The CloudWatch monitor and the EC2 tag monitor against moto (signatures checked) and the fake
// metadata service, on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "aws_peers.h"
#include "checkin/checkin.h"
#include "cloud/aws/ec2_tags.h"
#include "cloud/aws/monitor.h"
#include "core/task/clock.h"
#include "core/task/go.h"
#include "eventually.h"
#include "fake_subscriber.h"
#include "log/log.h"

namespace qn::aws {
namespace {

using namespace std::chrono_literals;
using awstest::FakeImds;
using awstest::Moto;
using awstest::MotoSuite;

// Collects the log lines.
class Lines : public log::LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class MonitorTest : public MotoSuite {
 protected:
  void SetUp() override {
    MotoSuite::SetUp();
    if (IsSkipped()) return;
    auto lines = std::make_unique<Lines>();
    lines_ = lines.get();
    log::UseWriter(std::move(lines), false);
    log::SetLevel(log::kInfo);
  }

  // A new moto instance; with `metrics`, credit metrics for it (balance 10 then 30 one minute
  // later, usage 0.5) and a CPUUtilization.
  static std::string NewInstance(const std::vector<std::string>& metrics) {
    Client ec2 = moto_->NewClient(kEC2);
    auto run = ec2.Query("RunInstances", "2016-11-15",
                         {{"ImageId", "ami-12c6146b"}, {"MinCount", "1"}, {"MaxCount", "1"}});
    EXPECT_TRUE(run.ok()) << run.error().message();
    std::string id = run->Child("instancesSet")->Children("item")[0]->Text({"instanceId"});
    Client cw = moto_->NewClient(kCloudWatch);
    const auto now = std::chrono::system_clock::now();
    for (const std::string& m : metrics) {
      std::vector<std::pair<double, std::chrono::seconds>> values = {{10, 150s}, {30, 90s}};
      if (m == "CPUCreditUsage") values = {{0.5, 90s}};
      for (auto [v, ago] : values) {
        auto r = cw.Query("PutMetricData", "2010-08-01",
                          {{"Namespace", "AWS/EC2"},
                           {"MetricData.member.1.MetricName", m},
                           {"MetricData.member.1.Value", fmt::format("{}", v)},
                           {"MetricData.member.1.Timestamp", IsoTime(now - ago)},
                           {"MetricData.member.1.Dimensions.member.1.Name", "InstanceId"},
                           {"MetricData.member.1.Dimensions.member.1.Value", id}});
        EXPECT_TRUE(r.ok()) << r.error().message();
      }
    }
    return id;
  }

  ClientConfig Config(const FakeImds& imds, std::map<std::string, std::string> changes = {}) {
    auto env = moto_->Env();
    env.erase("AWS_EC2_METADATA_DISABLED");
    env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.endpoint();
    for (auto& [k, v] : changes) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    return ClientConfig::FromEnvironment(MapEnv(env));
  }

  // Runs the monitor in a task of its own, on a fake clock that starts now.
  struct Run {
    telemetry::SampleQueue out{400};
    std::shared_ptr<host::HostInfoQueue> info = std::make_shared<host::HostInfoQueue>(1);
    polytick::TickQueue ticks{1};
    task::FakeClock clock{std::chrono::system_clock::now()};
    std::shared_ptr<checkin::State> state;
    task::Thread thread;
    std::atomic<bool> done{false};

    Run(ClientConfig config, const std::string& name) {
      state = checkin::Start(name);
      thread = task::Go("MonitorEC2", [this, config] {
        MonitorEC2(out, info, 42, ticks, *state, config, clock);
        done = true;
      });
    }
    // A test that failed half-way still ends the monitor.
    ~Run() { ticks.Close(); }
    void Tick(std::chrono::system_clock::time_point t) { ASSERT_TRUE(ticks.Put(t)); }
    // Moves the clock on by a second and ticks at the (wall) time it then shows.
    void NextSecond() {
      clock.Advance(1s);
      Tick(clock.Now());
    }
    std::optional<telemetry::Sample> Next() {
      std::optional<telemetry::Sample> s;
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (out.TryGet(s) == task::QueueStatus::kOk) return s;
        std::this_thread::sleep_for(5ms);
      }
      return std::nullopt;
    }
    bool Ended() {
      return qn::testing::WaitUntil([&] { return done.load(); }, 20s);
    }
  };

  Lines* lines_ = nullptr;
};

ts::Ts Second(std::chrono::system_clock::time_point t) {
  return ts::Ts(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
}

TEST_F(MonitorTest, HostInfoThenCreditValuesEverySecond) {
  const std::string id = NewInstance({"CPUCreditBalance", "CPUCreditUsage", "CPUUtilization"});
  FakeImds imds({"--instance-id", id, "--instance-type", " t3.micro\n", "--role", "r"});
  Run run(Config(imds), "MonitorEC2.values");
  auto info = run.info->Get();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->InstanceType, "t3.micro");
  EXPECT_EQ(info->Region, "us-east-1");
  EXPECT_EQ(info->AccountID, "123456789012");
  EXPECT_FALSE(run.info->Get().has_value());  // delivered once, then closed

  const auto t = run.clock.Now();
  run.Tick(t);
  auto first = run.Next();
  ASSERT_TRUE(first.has_value()) << lines_->Text();
  EXPECT_EQ(first->Host, 42u);
  EXPECT_EQ(first->Timestamp, Second(t));
  EXPECT_EQ(first->GetNumMetrics(), 8u);
  // The newest datapoint (30, one minute after 10).
  EXPECT_EQ(first->Get("aws.aws_ec2.cpu_credit_balance.sum").Value, 30);
  EXPECT_EQ(first->Get("aws.aws_ec2.cpu_credit_balance.count").Value, 1);
  EXPECT_EQ(first->Get("aws.aws_ec2.cpu_credit_balance.max").Type, 'g');
  EXPECT_EQ(first->Get("aws.aws_ec2.cpu_credit_usage.min").Value, 0.5);
  EXPECT_EQ(run.state->Get(), "OK");
  std::string log = lines_->Text();
  EXPECT_NE(log.find(" CPUUtilization"), std::string::npos) << log;
  EXPECT_NE(log.find("<CPUCreditBalance>"), std::string::npos) << log;
  EXPECT_NE(log.find("EC2 IAMinfo: "), std::string::npos) << log;

  // Before the next poll the same values go out with each second.
  for (int i = 1; i <= 3; ++i) {
    run.NextSecond();
    auto again = run.Next();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Timestamp, Second(t).Add(ts::Ts(static_cast<uint32_t>(i))));
    EXPECT_TRUE(again->Equal(*first));
  }

  // The wall clock steps two hours forward: the values still go out each second, stamped with
  // the stepped clock, until the planned poll. That poll's window holds no datapoints: an
  // error state, and nothing more is sent.
  auto fetchErrors = [&] {
    const std::string text = lines_->Text();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("EC2 error trying to fetch metrics", at)) != text.npos;
         ++at) {
      ++n;
    }
    return n;
  };
  const int planned = static_cast<int>(nextPollTime(Second(t), 42).value() - Second(t).value());
  run.clock.StepWall(2h);
  int waited = 3;
  while (fetchErrors() == 0 && waited < planned + 5) {
    run.NextSecond();  // returns once the monitor took the previous tick
    ++waited;
    while (auto again = run.out.TryGet()) {
      EXPECT_TRUE(again->Equal(*first));
      EXPECT_GE(again->Timestamp, Second(t + 2h));
    }
  }
  // One line per target metric.
  ASSERT_TRUE(qn::testing::WaitUntil([&] { return fetchErrors() == 2; }, 20s));
  EXPECT_NEAR(waited, planned, 3);
  EXPECT_EQ(run.state->Get(), "Error");

  // Back by two hours, to the time of the datapoints: the poll planned after the failed one
  // still comes within two minutes (not in two hours) and finds them again.
  run.clock.StepWall(-2h);
  (void)run.out.TryGet();  // a repeat that raced with the failed poll
  std::optional<telemetry::Sample> polled;
  for (waited = 0; !polled && waited < 125; ++waited) {
    run.NextSecond();
    polled = run.out.TryGet();
  }
  ASSERT_TRUE(polled.has_value()) << lines_->Text();
  EXPECT_EQ(polled->Get("aws.aws_ec2.cpu_credit_balance.sum").Value, 30);
  EXPECT_LT(polled->Timestamp, Second(t + 5min));
  EXPECT_TRUE(qn::testing::WaitUntil([&] { return run.state->Get() == "OK"; }, 20s));

  // Far past the next planned poll: its window holds no datapoints, and nothing more is sent.
  run.clock.Advance(2h);
  const auto failed = run.clock.Now();
  run.Tick(failed);
  run.NextSecond();
  run.ticks.Close();
  ASSERT_TRUE(run.Ended());
  while (auto repeat = run.out.TryGet()) EXPECT_LT(repeat->Timestamp, Second(failed));
  EXPECT_EQ(run.state->Get(), "Error");
  EXPECT_NE(lines_->Text().find("EC2 error trying to fetch metrics: <nil>"), std::string::npos);
}

TEST_F(MonitorTest, EndsEarlyOnTheFailuresOfItsSteps) {
  struct Case {
    std::vector<std::string> metrics;
    std::vector<std::string> imds_args;
    std::map<std::string, std::string> env;
    std::string line;
    bool info;
  } cases[] = {
      {{"CPUUtilization"},
       {},
       {},
       "EC2 target metrics not found, exiting. Available metrics: CPUUtilization\n",
       true},
      // The first poll fails for the usage metric: the monitor ends without sending.
      {{"CPUCreditBalance"}, {}, {}, "EC2 error trying to fetch metrics: <nil>\n", true},
      {{}, {}, {}, "EC2 error trying to list metrics: <nil>\n", true},
      {{},
       {},
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
       "EC2 error trying to open session: NoCredentialProviders: no valid providers in chain",
       true},
      {{},
       {},
       {{"AWS_EC2_METADATA_DISABLED", "true"}},
       "EC2 GetInstanceIdentity failed: EC2 metadata not available or agent not running within "
       "an EC2 instance\nEnv diagnostics: AWS_*_KEY set; HOME is /nonexistent but "
       "/nonexistent/.aws/credentials does not exist\n",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string id = NewInstance(c.metrics);
    auto args = c.imds_args;
    args.insert(args.end(), {"--instance-id", id});
    FakeImds imds(args);
    Run run(Config(imds, c.env), "MonitorEC2.fail" + std::to_string(n++));
    EXPECT_EQ(run.info->Get().has_value(), c.info);
    const auto t = std::chrono::system_clock::now();
    (void)run.ticks.TryPut(t);
    ASSERT_TRUE(run.Ended());
    std::optional<telemetry::Sample> s;
    EXPECT_EQ(run.out.TryGet(s), task::QueueStatus::kEmpty);
    EXPECT_NE(lines_->Text().find(c.line), std::string::npos) << lines_->Text();
  }
}

TEST_F(MonitorTest, TagMonitorSendsAcceptedTagsAndGivesUpAfterThreeFailures) {
  const std::string id = NewInstance({});
  Client ec2 = moto_->NewClient(kEC2);
  ASSERT_TRUE(ec2.Query("CreateTags", "2016-11-15",
                        {{"ResourceId.1", id},
                         {"Tag.1.Key", "Name"},
                         {"Tag.1.Value", "web-1"},
                         {"Tag.2.Key", "Owner"},
                         {"Tag.2.Value", "ops team"}})
                  .ok());
  FakeImds imds({"--instance-id", id});
  tags::TagsQueue q(1);
  awstest::FakeSubscriber sub("CloudTags");
  task::Thread t = task::Go("CloudTags", [&] { MonitorEC2Tags(q, sub, 30min, Config(imds)); });
  ASSERT_TRUE(sub.ticks->Put(std::chrono::system_clock::now()));
  auto payload = q.Get();
  ASSERT_TRUE(payload.has_value());
  ASSERT_EQ(payload->Additions->size(), 1u);
  EXPECT_EQ((*payload->Additions)[0].Key, "Name");
  EXPECT_EQ(sub.period, 1800);
  EXPECT_EQ(sub.phase, -1);
  std::string log = lines_->Text();
  EXPECT_NE(log.find("tag Owner=ops team skipped\n"), std::string::npos) << log;
  EXPECT_NE(log.find("total tag(s) skipped: 1\n"), std::string::npos) << log;
  sub.ticks->Close();
  t.Join();

  // Three failed fetches in a row end the monitor; a success in between resets the count.
  int calls = 0;
  awstest::FakeSubscriber sub2;
  tags::TagsQueue q2(5);
  task::Thread t2 = task::Go("CloudTags", [&] {
    monitor(q2, sub2, 0s, [&]() -> Result<std::vector<TagDescription>> {
      ++calls;
      if (calls == 3) return std::vector<TagDescription>{{.Key = "a", .Value = "b"}};
      return Error("RequestLimitExceeded");
    });
  });
  for (int i = 0; i < 6; ++i) (void)sub2.ticks->Put(std::chrono::system_clock::now());
  t2.Join();
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(sub2.period, 1);  // clamped to one second
  EXPECT_NE(lines_->Text().find("EC2/RDS tags monitor: maximum error reattempts reached[3]. "
                                "Exiting."),
            std::string::npos);
}

}  // namespace
}  // namespace qn::aws
