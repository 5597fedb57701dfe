// The Google layer against a local fake of its peers (tests/cloud/gcp/fake_google.py on
// loopback): the token endpoint, which checks the JWT's RS256 signature with the service account's
// public key, the metadata server and Cloud Monitoring. Every address is loopback; the AWS
// metadata service is switched off.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "child_process.h"
#include "cloud/gcp/auth.h"
#include "cloud/gcp/http_util.h"
#include "cloud/gcp/monitor.h"
#include "cloud/gcp/monitoring.h"
#include "core/task/go.h"
#include "eventually.h"
#include "log/log.h"
#include "xnet/http.h"

namespace qn::cloud::gcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::Eventually;

namespace fs = std::filesystem;

const char* const kEmail = "agent@fake-project.iam.gserviceaccount.com";

std::string sourceDir() {
  const char* d = std::getenv("QN_SOURCE_DIR");
  return d != nullptr ? d : ".";
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Captures every log line.
class Lines final : public log::LineWriter {
 public:
  explicit Lines(std::shared_ptr<std::vector<std::string>> out, std::shared_ptr<std::mutex> mu)
      : out_(std::move(out)), mu_(std::move(mu)) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(*mu_);
    out_->emplace_back(line);
  }

 private:
  std::shared_ptr<std::vector<std::string>> out_;
  std::shared_ptr<std::mutex> mu_;
};

class FakeGoogle {
 public:
  explicit FakeGoogle(const std::string& pubkey)
      : proc_({"/usr/bin/python3", sourceDir() + "/tests/cloud/gcp/fake_google.py", "--pubkey",
               pubkey, "--client-email", kEmail}) {
    EXPECT_TRUE(proc_.WaitFor(
        [](const std::string& out, const std::string&) { return out.find('\n') != out.npos; }));
    port_ = std::stoi(proc_.Out());
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void post(const std::string& path, const json& body) {
    Result<xnet::Response> r =
        xnet::Do({.method = "POST", .url = base() + path, .body = body.dump()});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->status, 200);
  }
  void state(const json& s) { post("/_fake/state", s); }
  void fail(const json& f) { post("/_fake/fail", f); }
  json requests() {
    Result<xnet::Response> r = xnet::Do({.method = "GET", .url = base() + "/_fake/requests"});
    return r.ok() ? json::parse(r->body) : json::array();
  }
  size_t count(std::string_view path_prefix) {
    size_t n = 0;
    for (const json& r : requests()) n += r["path"].get<std::string>().starts_with(path_prefix);
    return n;
  }

 private:
  ChildProcess proc_;
  int port_ = 0;
};

class GcpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ =
        new std::string(fs::temp_directory_path() / ("qn-gcp-test-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    run("openssl genrsa -out " + *dir_ + "/key.pem 2048 2>/dev/null");
    run("openssl rsa -in " + *dir_ + "/key.pem -pubout -out " + *dir_ + "/pub.pem 2>/dev/null");
    run("openssl genrsa -out " + *dir_ + "/other.pem 2048 2>/dev/null");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    // Nothing may leave the machine: metadata services on loopback or off.
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    ::setenv("GCE_METADATA_HOST", "127.0.0.1:1", 1);
    ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    ::unsetenv("CLOUDSDK_CONFIG");
    home_ = *dir_ + "/home-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    fake_ = std::make_unique<FakeGoogle>(*dir_ + "/pub.pem");
    ::setenv("GCP_MONITORING_ENDPOINT", fake_->base().c_str(), 1);
    log::UseWriter(std::make_unique<Lines>(lines_, lines_mu_), false);
    log::SetLevel(log::kDebug);
  }
  void TearDown() override {
    log::UseWriter(nullptr, true);
    log::SetLevel(log::kInfo);
  }

  // A service-account key file for `key` whose token_uri is the fake's.
  std::string keyFile(const std::string& key = "key.pem") {
    json j = {{"type", "service_account"}, {"project_id", "fake-project"},
              {"private_key_id", "kid-1"}, {"private_key", readAll(*dir_ + "/" + key)},
              {"client_email", kEmail},    {"token_uri", fake_->base() + "/token"}};
    std::string path = home_ + "/sa-" + key + ".json";
    std::ofstream(path) << j.dump();
    return path;
  }

  void userFile(const std::string& refresh_token) {
    fs::create_directories(home_ + "/.config/gcloud");
    json j = {{"type", "authorized_user"},
              {"client_id", "cid.apps.googleusercontent.com"},
              {"client_secret", "user-secret"},
              {"refresh_token", refresh_token},
              {"quota_project_id", " fake-project "},
              {"token_uri", fake_->base() + "/token"}};
    std::ofstream(home_ + "/.config/gcloud/application_default_credentials.json") << j.dump();
  }

  // Whether the sender and `pollers` pollers have subscribed to their tickers (debug lines).
  bool subscribed(size_t pollers) {
    size_t n = 0;
    bool sender = false;
    for (const std::string& l : lines()) {
      n += l.find("with offset=") != std::string::npos;
      sender |= l.find("StackDriver metricSender started") != std::string::npos;
    }
    return sender && n == pollers;
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(*lines_mu_);
    return *lines_;
  }
  bool logged(std::string_view text) {
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static std::string* dir_;
  std::string home_;
  std::unique_ptr<FakeGoogle> fake_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> lines_mu_ = std::make_shared<std::mutex>();
};

std::string* GcpTest::dir_ = nullptr;

TEST_F(GcpTest, OffGoogleCloudTheLookupFindsNothingWithinTheTimeOuts) {
  // Nothing listens on the metadata address.
  Result<Credentials> c = FindDefaultCredentials();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("could not find default credentials"), std::string::npos);

  // A metadata server that never answers costs at most its time-out.
  fake_->state({{"hang_metadata_s", 20}});
  ::setenv("GCE_METADATA_HOST", fake_->host().c_str(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  c = FindDefaultCredentials();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("could not find default credentials"), std::string::npos);
  EXPECT_LT(took, kMetadataTimeout + 1500ms);

  // Something that answers but is no metadata server (no Metadata-Flavor in the answer).
  ::setenv("GCE_METADATA_HOST", "127.0.0.1:1", 1);
  EXPECT_FALSE(MetadataClient(fake_->host() + "/_fake/requests").OnGCE());
}

TEST_F(GcpTest, MetadataServerGivesProjectAndTokens) {
  ::setenv("GCE_METADATA_HOST", fake_->host().c_str(), 1);
  Result<Credentials> c = FindDefaultCredentials();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->type, "compute_metadata");
  EXPECT_EQ(c->project_id, "fake-project");
  EXPECT_EQ(*c->tokens->AccessToken(), "ya29.metadata");
  for (const json& r : fake_->requests()) {
    EXPECT_EQ(r["metadata_flavor"], "Google") << r["path"];
  }
}

TEST_F(GcpTest, ServiceAccountTokensAreSignedCachedAndRefreshed) {
  fake_->state({{"token_lifetime", 120}});
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", keyFile().c_str(), 1);
  userFile("refresh-1");  // the environment variable comes first
  task::FakeClock clock(std::chrono::system_clock::now());
  Result<Credentials> c = FindDefaultCredentials({.clock = &clock});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->type, "service_account");
  EXPECT_EQ(c->project_id, "fake-project");

  // The fake accepts only a JWT signed with the key's pair.
  Result<std::string> t1 = c->tokens->AccessToken();
  ASSERT_TRUE(t1.ok()) << t1.error().message();
  EXPECT_EQ(*c->tokens->AccessToken(), *t1);
  EXPECT_EQ(fake_->count("/token"), 1u);
  clock.Advance(59s);
  EXPECT_EQ(*c->tokens->AccessToken(), *t1);
  clock.StepWall(2h);  // the lifetime runs on the monotonic clock
  EXPECT_EQ(*c->tokens->AccessToken(), *t1);
  EXPECT_EQ(fake_->count("/token"), 1u);
  clock.Advance(2s);  // within a minute of expiry: replaced
  Result<std::string> t2 = c->tokens->AccessToken();
  ASSERT_TRUE(t2.ok()) << t2.error().message();
  EXPECT_NE(*t2, *t1);
  EXPECT_EQ(fake_->count("/token"), 2u);
}

TEST_F(GcpTest, RefusedAndBrokenTokenAnswersAreErrorsWithoutSecrets) {
  const std::string wrong_key = readAll(*dir_ + "/other.pem");
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", keyFile("other.pem").c_str(), 1);
  Result<Credentials> c = FindDefaultCredentials();
  ASSERT_TRUE(c.ok());
  Result<std::string> t = c->tokens->AccessToken();
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("status 400 invalid_grant: Invalid JWT Signature."),
            std::string::npos)
      << t.error().message();

  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", keyFile().c_str(), 1);
  c = FindDefaultCredentials();
  ASSERT_TRUE(c.ok());
  struct Case {
    json fail;
    std::string want;
  };
  const Case cases[] = {
      {{{"status", 200}, {"body", R"({"access_token": "ya29.x", "expi)"}}, "invalid JSON"},
      {{{"status", 200}, {"body", "<html>busy</html>"}}, "invalid JSON"},
      {{{"status", 200}, {"body", R"({"access_token": "ya29.x"})"}, {"truncate", true}}, "/token"},
      {{{"status", 200}, {"body", R"({"expires_in": 3600})"}}, "no usable access_token"},
      {{{"status", 503}, {"body", "unavailable"}}, "status 503"},
  };
  for (const Case& k : cases) {
    json f = k.fail;
    f["prefix"] = "/token";
    fake_->fail(f);
    Result<std::string> r = c->tokens->AccessToken();
    ASSERT_FALSE(r.ok()) << f.dump();
    EXPECT_NE(r.error().message().find(k.want), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(c->tokens->AccessToken().ok());  // and then it works again

  // A refused refresh token.
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  userFile("refresh-REVOKED");
  c = FindDefaultCredentials();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->type, "authorized_user");
  t = c->tokens->AccessToken();
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("invalid_grant"), std::string::npos);
  EXPECT_EQ(t.error().message().find("REVOKED"), std::string::npos);
  EXPECT_EQ(t.error().message().find("user-secret"), std::string::npos);

  for (const std::string& l : lines()) {
    EXPECT_EQ(l.find("PRIVATE KEY"), std::string::npos) << l;
    EXPECT_EQ(l.find("ya29."), std::string::npos) << l;
  }
}

TEST_F(GcpTest, UserCredentialsFromTheWellKnownFile) {
  userFile("refresh-1");
  Result<Credentials> c = FindDefaultCredentials();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->project_id, " fake-project ");  // Monitor trims it
  Result<std::string> t = c->tokens->AccessToken();
  ASSERT_TRUE(t.ok()) << t.error().message();
  json form = fake_->requests().back()["form"];
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["client_id"], "cid.apps.googleusercontent.com");
}

TEST_F(GcpTest, UnusableKeyFilesAreNamedNotQuoted) {
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"", "invalid JSON"},
      {"-----BEGIN RSA PRIVATE KEY----- MIIsecret", "invalid JSON"},
      {R"({"type": "external_account"})", "unsupported credentials type \"external_account\""},
      {R"({"type": "service_account", "client_email": "a@b"})",
       "needs client_email and private_key"},
      {R"({"type": "service_account", "client_email": "a@b", "private_key": "MIIsecret",
           "token_uri": "http://192.0.2.1/token"})",
       "token_uri must be an https URL"},
      {R"({"type": "authorized_user", "client_id": "x", "refresh_token": "MIIsecret"})",
       "needs client_id, client_secret and refresh_token"},
  };
  const std::string path = home_ + "/bad.json";
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", path.c_str(), 1);
  for (const Case& k : cases) {
    std::ofstream(path) << k.content;
    Result<Credentials> c = FindDefaultCredentials();
    ASSERT_FALSE(c.ok()) << k.content;
    const std::string& m = c.error().message();
    EXPECT_NE(m.find(k.want), std::string::npos) << m;
    EXPECT_NE(m.find(path), std::string::npos) << m;
    EXPECT_EQ(m.find("MIIsecret"), std::string::npos) << m;
    EXPECT_EQ(m.find("could not find default credentials"), std::string::npos) << m;
  }
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", (home_ + "/missing.json").c_str(), 1);
  EXPECT_NE(FindDefaultCredentials().error().message().find("No such file"), std::string::npos);
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", home_.c_str(), 1);
  EXPECT_NE(FindDefaultCredentials().error().message().find("not a regular file"),
            std::string::npos);
}

json descriptor(const std::string& type, const std::string& unit, const std::string& value_type,
                const std::string& kind) {
  return {{"type", type}, {"unit", unit}, {"valueType", value_type}, {"metricKind", kind}};
}

TEST_F(GcpTest, ListingPagesFiltersAndErrorCodes) {
  json descs = json::array();
  for (int i = 0; i < 5; ++i) {
    descs.push_back(
        descriptor("compute.googleapis.com/m" + std::to_string(i), "1", "INT64", "GAUGE"));
  }
  descs.push_back(descriptor("cloudsql.googleapis.com/other", "1", "INT64", "GAUGE"));
  fake_->state({{"descriptors", descs}, {"page_size", 2}});
  Result<Credentials> c = CredentialsFromFile(keyFile());
  ASSERT_TRUE(c.ok());
  MetricClient client(fake_->base(), c->tokens);
  const auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };
  std::vector<PlainMetricDescriptor> out;
  CallStatus st = client.ListMetricDescriptors(
      "fake-project", "metric.type=starts_with(\"compute.googleapis.com/\")", deadline(), nullptr,
      out);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[4], (PlainMetricDescriptor{"compute.googleapis.com/m4", "1", "INT64", "GAUGE"}));
  EXPECT_EQ(fake_->count("/v3/projects/fake-project/metricDescriptors"), 3u);

  struct Case {
    json fail;
    int code;
  };
  const json forbidden = {
      {"error",
       {{"code", 403}, {"message", "Permission denied"}, {"status", "PERMISSION_DENIED"}}}};
  const Case cases[] = {
      {{{"status", 403}, {"body", forbidden.dump()}}, kPermissionDenied},
      {{{"status", 429}, {"body", "Too Many Requests"}}, kResourceExhausted},
      {{{"status", 400}, {"body", "{}"}}, kInvalidArgument},
      {{{"status", 404}, {"body", ""}}, kNotFound},
      {{{"status", 500}, {"body", "oops"}}, kInternal},
      {{{"status", 200}, {"body", R"({"metricDescriptors": [)"}}, kInternal},
      {{{"status", 200}, {"body", "not json"}}, kInternal},
      {{{"status", 200}, {"body", R"({"metricDescriptors": {}})"}}, kInternal},
      {{{"status", 200}, {"body", R"({"metricDescriptors": [], "x": 1})"}, {"truncate", true}},
       kUnavailable},
      {{{"status", 401}, {"body", "{}"}, {"times", 2}}, kUnauthenticated},
  };
  for (const Case& k : cases) {
    json f = k.fail;
    f["prefix"] = "/v3/";
    fake_->fail(f);
    out.clear();
    st = client.ListMetricDescriptors("fake-project", "metric.type=starts_with(\"c\")", deadline(),
                                      nullptr, out);
    EXPECT_EQ(st.code, k.code) << f.dump() << " " << st.message;
  }
  // One refused token is replaced once.
  const size_t tokens_before = fake_->count("/token");
  fake_->fail({{"prefix", "/v3/"}, {"status", 401}, {"body", "{}"}});
  out.clear();
  EXPECT_TRUE(client
                  .ListMetricDescriptors("fake-project", "metric.type=starts_with(\"c\")",
                                         deadline(), nullptr, out)
                  .ok());
  EXPECT_EQ(fake_->count("/token"), tokens_before + 1);

  // A hanging service costs the deadline; a cancellation ends the call.
  fake_->fail({{"prefix", "/v3/"}, {"hang_s", 20}, {"body", "{}"}});
  const auto t0 = std::chrono::steady_clock::now();
  st = client.ListMetricDescriptors("fake-project", "metric.type=starts_with(\"c\")",
                                    std::chrono::steady_clock::now() + 1500ms, nullptr, out);
  EXPECT_EQ(st.code, kDeadlineExceeded) << st.message;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  fake_->fail({{"prefix", "/v3/"}, {"hang_s", 20}, {"body", "{}"}});
  task::Done cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.Close();
  });
  std::vector<TimeSeries> series;
  st = client.ListTimeSeries("fake-project", "metric.type=\"x\"", std::chrono::system_clock::now(),
                             std::chrono::system_clock::now(), deadline(), &cancel, series);
  canceller.join();
  EXPECT_EQ(st.code, kCanceled) << st.message;
  EXPECT_EQ(client.ListMetricDescriptors("bad/project", "", deadline(), nullptr, out).code,
            kInvalidArgument);
}

// Moves a fake clock to `target`, one timer deadline at a time, letting the `sleepers` ticker
// threads re-arm their timers after each step so that no tick is skipped.
void advanceTo(task::FakeClock& clock, task::WallTime target, size_t sleepers) {
  while (clock.Now() < target) {
    ASSERT_TRUE(clock.WaitForSleepers(sleepers));
    auto step = target - clock.Now();
    if (auto next = clock.NextDeadline(); next && *next - clock.Monotonic() < step) {
      step = *next - clock.Monotonic();
    }
    clock.Advance(std::max<task::Duration>(step, 0ns));
  }
  ASSERT_TRUE(clock.WaitForSleepers(sleepers));
}

// Closes a context when the scope ends, so that a failed assertion does not leave Monitor
// running (and the test joining it for ever).
struct Cancel {
  std::shared_ptr<task::Done> ctx;
  ~Cancel() { ctx->Close(); }
};

json point(task::WallTime start, task::WallTime end, json value) {
  return {{"interval", {{"startTime", FormatRFC3339(start)}, {"endTime", FormatRFC3339(end)}}},
          {"value", value}};
}

TEST_F(GcpTest, MonitorReplaysThisInstancesSeriesSixMinutesLater) {
  // On Compute Engine, as instance vm-1 of the project; credentials from a key file.
  ::setenv("GCE_METADATA_HOST", fake_->host().c_str(), 1);
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", keyFile().c_str(), 1);
  const auto t0 = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  const std::string cpu = "compute.googleapis.com/instance/cpu/utilization";
  const std::string disk = "compute.googleapis.com/instance/disk/read_bytes_count";
  auto gauge = [&](const std::string& vm, double v1, double v2) {
    return json{{"metric", {{"type", cpu}, {"labels", {{"instance_name", vm}}}}},
                {"resource", {{"type", "gce_instance"}, {"labels", {{"zone", "z"}}}}},
                {"points",
                 {point(t0 - 150s, t0 - 150s, {{"doubleValue", v1}}),
                  point(t0 - 90s, t0 - 90s, {{"doubleValue", v2}})}}};
  };
  // A counter's points start at its reset time, or (aligned) one minute before their end.
  auto counter = [&](const std::string& device, int64_t base, bool aligned) {
    auto from = [&](task::WallTime end) { return aligned ? end - 60s : t0 - 1h; };
    return json{
        {"metric",
         {{"type", disk}, {"labels", {{"instance_name", "vm-1"}, {"device_name", device}}}}},
        {"resource", {{"type", "gce_instance"}, {"labels", {{"zone", "z"}}}}},
        {"points",
         {point(from(t0 - 180s), t0 - 180s, {{"int64Value", std::to_string(base)}}),
          point(from(t0 - 120s), t0 - 120s, {{"int64Value", std::to_string(base + 3000)}})}}};
  };
  fake_->state({{"instance_name", "vm-1"},
                {"descriptors",
                 {descriptor(cpu, "10^2.%", "DOUBLE", "GAUGE"),
                  descriptor(disk, "By", "INT64", "CUMULATIVE"),
                  descriptor("compute.googleapis.com/instance/name_text", "", "STRING", "GAUGE"),
                  descriptor("compute.googleapis.com/instance/weird", "kBy", "INT64", "GAUGE"),
                  descriptor("compute.googleapis.com/instance/hist", "", "DISTRIBUTION", "DELTA")}},
                {"series",
                 {gauge("vm-1", 0.25, 0.5), gauge("vm-2", 0.9, 0.9), counter("sda", 1000, false),
                  counter("sdb", 500000, true)}}});

  task::FakeClock clock(t0 + 1s);
  checkin::Registry registry(clock);
  std::shared_ptr<checkin::State> state = registry.Start("StackDriver");
  telemetry::SampleQueue out(400);
  auto parent = std::make_shared<task::Done>();
  Error result = Error("not returned");
  task::Thread monitor = task::Go(
      "Monitor", [&] { result = Monitor(parent, "", 42, {}, out, *state, {.clock = &clock}); });
  Cancel cancel{parent};
  // The sender and the two pollers hold their subscriptions; their tickers wait.
  ASSERT_TRUE(Eventually([&] { return subscribed(2); }, "the subscriptions"));
  const size_t sleepers = 3;
  ASSERT_TRUE(clock.WaitForSleepers(sleepers, 20s)) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged("StackDriver: found 5 metrics; monitoring 2 of them"));
  EXPECT_TRUE(logged("StackDriver ProjectID defaults to \"fake-project\""));
  EXPECT_TRUE(logged("StackDriver ResourceID defaults to \"vm-1\""));
  EXPECT_TRUE(
      logged("StackDriver name conversion error for \"compute.googleapis.com/instance/weird\""));
  EXPECT_FALSE(logged("name_text"));  // STRING and DISTRIBUTION go without a word
  EXPECT_FALSE(logged("/instance/hist"));

  // Round one of the pollers files the points; round two's queries mean round one is done.
  advanceTo(clock, t0 + 61s, sleepers);
  ASSERT_TRUE(Eventually([&] { return fake_->count("/v3/projects/fake-project/timeSeries") >= 2; },
                         "the first queries"));
  advanceTo(clock, t0 + 121s, sleepers);
  ASSERT_TRUE(Eventually([&] { return fake_->count("/v3/projects/fake-project/timeSeries") >= 4; },
                         "the second queries"));
  for (const json& r : fake_->requests()) {
    if (r["path"] != "/v3/projects/fake-project/timeSeries") continue;
    const std::string filter = r["query"]["filter"][0];
    EXPECT_NE(filter.find(" AND metric.labels.instance_name=\"vm-1\""), std::string::npos);
  }
  EXPECT_EQ(out.Size(), 0u);

  // Minute t0-3 goes out at t0+3:59, stamped t0+3:00..t0+3:59; minute t0-2 at t0+4:59. The
  // disks counted from t0-3:00 to t0-2:00: their rate belongs to minute t0-3.
  advanceTo(clock, t0 + 4min + 1s, sleepers);
  ASSERT_TRUE(Eventually([&] { return out.Size() == 60; }, "the replay of minute t0-3"));
  const std::string cpu_name = "gcp.apis.compute.instance.cpu.utilization.percent";
  const std::string disk_name = "gcp.apis.compute.instance.disk.read_bytes_count";
  const auto secs = [](task::WallTime t) {
    return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(t));
  };
  for (uint32_t i = 0; i < 60; ++i) {
    telemetry::Sample s = *out.TryGet();
    EXPECT_EQ(s.Host, 42u);
    EXPECT_EQ(s.Timestamp.value(), secs(t0 + 3min) + i);
    ASSERT_EQ(s.GetNumMetrics(), 2u);
    EXPECT_EQ(s.Get(cpu_name), (telemetry::Specimen{cpu_name, 25, telemetry::kTypeGauge}));
    // 50 per second on each of two disks, reset-start and aligned alike.
    EXPECT_EQ(s.Get(disk_name), (telemetry::Specimen{disk_name, 100, telemetry::kTypeGauge}));
  }
  advanceTo(clock, t0 + 5min + 1s, sleepers);
  ASSERT_TRUE(Eventually([&] { return out.Size() == 60; }, "the replay of minute t0-2"));
  telemetry::Sample s = *out.TryGet();
  EXPECT_EQ(s.Timestamp.value(), secs(t0 + 4min));
  ASSERT_EQ(s.GetNumMetrics(), 1u);
  EXPECT_EQ(s.Get(cpu_name).Value, 50);
  EXPECT_EQ(state->Get(), "OK");

  // The wall clock steps an hour back, then two hours forward: the pollers go on querying once
  // a minute with intervals the service takes, and no metric is removed.
  const std::chrono::hours steps[] = {-1h, 2h};
  for (std::chrono::hours step : steps) {
    const size_t before = fake_->count("/v3/projects/fake-project/timeSeries");
    clock.StepWall(step);
    advanceTo(clock, clock.Now() + 61s, sleepers);
    ASSERT_TRUE(Eventually(
        [&] { return fake_->count("/v3/projects/fake-project/timeSeries") >= before + 2; },
        "the queries after a step"));
  }
  EXPECT_FALSE(logged("removing")) << ::testing::PrintToString(lines());

  parent->Close();
  monitor.Join();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_TRUE(logged("StackDriver metricSender exiting"));
  EXPECT_TRUE(logged("StackDriver monitorMetric finished"));
  for (const std::string& l : lines()) {
    EXPECT_EQ(l.find("ya29."), std::string::npos) << l;
    EXPECT_EQ(l.find("PRIVATE KEY"), std::string::npos) << l;
  }
}

TEST_F(GcpTest, MonitorEndsWhenItsLastMetricIsGoneAndReportsStartUpFailures) {
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", keyFile().c_str(), 1);
  fake_->state({{"descriptors",
                 {descriptor("compute.googleapis.com/instance/gone", "1", "INT64", "DELTA")}}});
  fake_->fail({{"prefix", "/v3/projects/fake-project/timeSeries"},
               {"status", 404},
               {"times", -1},
               {"body", R"({"error": {"code": 404, "message": "no", "status": "NOT_FOUND"}})"}});
  task::FakeClock clock(std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()));
  checkin::Registry registry(clock);
  auto state = registry.Start("StackDriver");
  telemetry::SampleQueue out(10);
  auto parent = std::make_shared<task::Done>();
  std::atomic<bool> returned{false};
  Error result;
  task::Thread monitor = task::Go("Monitor", [&] {
    result = Monitor(parent, "", 1, {}, out, *state, {.clock = &clock});
    returned = true;
  });
  Cancel cancel{parent};
  ASSERT_TRUE(Eventually([&] { return subscribed(1); }, "the subscriptions"));
  ASSERT_TRUE(clock.WaitForSleepers(2, 20s));
  clock.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return returned.load(); }, "Monitor's return"));
  monitor.Join();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_TRUE(
      logged("StackDriver metric \"compute.googleapis.com/instance/gone\" "
             "(\"gcp.apis.compute.instance.gone\") not found for resource \"\", removing"));

  // Start-up failures come back as errors with the texts the caller logs.
  struct Case {
    std::function<void()> setup;
    std::string want;
  };
  const Case cases[] = {
      {[] { ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS"); },
       "StackDriver NewMetricClient failed: google: could not find default credentials"},
      {[&] {
         ::setenv("GOOGLE_APPLICATION_CREDENTIALS", keyFile().c_str(), 1);
         fake_->fail({{"prefix", "/v3/"}, {"status", 429}, {"times", -1}, {"body", "slow down"}});
       },
       "getMetricList failed: ListMetricDescriptors Next() err=\"code = ResourceExhausted"},
  };
  for (const Case& k : cases) {
    k.setup();
    Error e = Monitor(std::make_shared<task::Done>(), "", 1, {}, out, *state, {.clock = &clock});
    EXPECT_NE(e.message().find(k.want), std::string::npos) << e.message();
  }
  Error e = Monitor(std::make_shared<task::Done>(), home_ + "/none.json", 1, {}, out, *state,
                    {.clock = &clock});
  EXPECT_NE(e.message().find("StackDriver NewMetricClient failed: open "), std::string::npos)
      << e.message();
}

// The agent itself runs the monitor in its task table: with the fakes it finds the metrics and
// stops in order on SIGTERM; off Google Cloud it says so at information level and runs on.
TEST_F(GcpTest, TheAgentRunsTheMonitorAndStopsIt) {
  const char* bin = std::getenv("QN_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  fake_->state(
      {{"descriptors",
        {descriptor("compute.googleapis.com/instance/cpu/utilization", "10^2.%", "DOUBLE", "GAUGE"),
         descriptor("compute.googleapis.com/instance/cpu/x", "%", "DOUBLE", "GAUGE")}}});
  // The aggregator the agent ships to (it ends when no aggregator takes its samples).
  ChildProcess listener(
      {std::string(bin) + "/bin/qn-aggregator-listener", "-json", "-unix", home_ + "/aggr.sock"});
  ASSERT_TRUE(listener.WaitForErr("listening", 10s)) << listener.Err();
  auto agent = [&](const std::string& name, std::vector<std::string> env) {
    env.push_back("AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1");
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(bin) + "/bin/qn-os-metrics", "--host-id=77",
                                 "--api-token=t", "--api-uri=http://127.0.0.1:1/api", "--dry-run",
                                 "--fetch-config=false", "--disable-system-metrics=true",
                                 "--log-type=stderr", "--lock-dir=" + home_ + "/lock-" + name,
                                 "--log-dir=" + home_ + "/log-" + name,
                                 "--aggr-uri=" + home_ + "/aggr.sock"},
        env);
  };
  {
    auto p = agent("gcp", {"GCE_METADATA_HOST=" + fake_->host(),
                           "GOOGLE_APPLICATION_CREDENTIALS=" + keyFile()});
    ASSERT_TRUE(p->WaitForErr("StackDriver: found 2 metrics; monitoring 1 of them", 20s))
        << p->Err();
    EXPECT_NE(p->Err().find("StackDriver ResourceID defaults to \"fake-instance\""),
              std::string::npos);
    EXPECT_EQ(p->Stop(), 0) << p->Err();
    EXPECT_NE(p->Err().find("StackDriver metricSender exiting"), std::string::npos) << p->Err();
    EXPECT_NE(p->Err().find("[INFO] pid"), std::string::npos);
    EXPECT_NE(p->Err().find("StackDriver exited"), std::string::npos) << p->Err();
  }
  {
    auto p = agent("off", {"GCE_METADATA_HOST=127.0.0.1:1"});
    ASSERT_TRUE(
        p->WaitForErr("StackDriver failed: StackDriver NewMetricClient failed: google: "
                      "could not find default credentials",
                      20s))
        << p->Err();
    const std::string err = p->Err();
    const size_t at = err.find("StackDriver failed:");
    const size_t line_start = err.rfind('\n', at) + 1;  // npos + 1 == 0 on the first line
    EXPECT_NE(err.substr(line_start, at - line_start).find("[INFO]"), std::string::npos) << err;
    EXPECT_EQ(p->Stop(), 0) << p->Err();
  }
}

}  // namespace
}  // namespace qn::cloud::gcp
