#include "agent/setup.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api-sink/sink.h"
#include "log/log.h"

namespace qn::agent {
namespace {

TEST(SetupTest, LogFilePath) {
  struct Case {
    std::string dir, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/var/log/quenlo/", "/var/log/quenlo/qn-os-metrics.log"},
           {"/var/log/quenlo", "/var/log/quenlo/qn-os-metrics.log"},
           {"/tmp//logs/./", "/tmp/logs/qn-os-metrics.log"},
           {"", "qn-os-metrics.log"},
       }) {
    EXPECT_EQ(logFilePath(c.dir, kAgentName), c.want) << c.dir;
  }
}

TEST(SetupTest, ConfigReportMasksSecrets) {
  config::CurrentOptions current = {
      {"api-token", {"tok-123", "cmdline", true}},
      {"other-secret", {"", "", true}},
      {"log-level", {"4", "cmdline", false}},
      {"host-id", {"0", "", false}},
      {"proxy-uri", {"socks5://ops:hunter2@127.0.0.1:1080", "environ", false}},
  };
  api::ConfigData data = buildConfigReport(current);
  ASSERT_EQ(data.Elems.size(), current.size());
  EXPECT_EQ(data.Elems["api-token"].Value, std::string(kMaskedValue));
  EXPECT_EQ(data.Elems["api-token"].Source, "cmdline");
  EXPECT_TRUE(data.Elems["api-token"].Sensitive);
  EXPECT_EQ(data.Elems["other-secret"].Value, "");
  EXPECT_EQ(data.Elems["log-level"].Value, "4");
  EXPECT_EQ(data.Elems["host-id"].Source, "");
  EXPECT_FALSE(data.Elems["host-id"].Sensitive);
  EXPECT_EQ(data.Elems["proxy-uri"].Value, "socks5://ops:xxxxx@127.0.0.1:1080");
  EXPECT_EQ(data.Elems["proxy-uri"].Source, "environ");
}

class CaptureLog : public log::LineWriter {
 public:
  explicit CaptureLog(std::shared_ptr<std::vector<std::string>> lines) : lines_(lines) {}
  void WriteLine(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

// The report against a local API: every option with its source, the token only masked, and a
// failed report logged as a warning without stopping anything.
TEST(SetupTest, ReportConfigSendsMaskedReport) {
  const std::string token = "report-token-77";
  auto sink = apisink::Server::Start({.token = token});
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  api::SetBaseURL((*sink)->BaseURL());
  std::shared_ptr<api::Client> client = api::NewClient(token);

  config::Config cfg;
  Options o;
  registerOptions(cfg, o);
  cfg.CommandLine = {"--api-token=" + token, "--host-id=42", "--log-level=4"};
  ASSERT_TRUE(cfg.Parse().ok());

  auto lines = std::make_shared<std::vector<std::string>>();
  log::UseWriter(std::make_unique<CaptureLog>(lines), false);

  o.fetch_config = false;
  reportConfig(cfg, o, *client);
  EXPECT_EQ((*sink)->Records().size(), 0u);

  o.fetch_config = true;
  reportConfig(cfg, o, *client);
  ASSERT_EQ((*sink)->WaitForRecords(1, std::chrono::seconds(5)), 1u);
  api::Json rec = (*sink)->Records()[0];
  EXPECT_EQ(rec["method"], "PUT");
  EXPECT_EQ(rec["path"], "/api/v2/hosts/42/agents/qn-os-metrics/config/current");
  const api::Json& elems = rec["body"]["Elems"];
  EXPECT_EQ(elems["api-token"]["value"], std::string(kMaskedValue));
  EXPECT_EQ(elems["api-token"]["source"], "cmdline");
  EXPECT_EQ(elems["api-token"]["sensitive"], true);
  EXPECT_EQ(elems["log-level"]["source"], "cmdline");
  EXPECT_EQ(elems["log-type"]["value"], "file");
  EXPECT_FALSE(elems["log-type"].contains("source"));
  EXPECT_EQ(rec["body"].dump().find(token), std::string::npos);
  EXPECT_TRUE(lines->empty());

  // Any status but 200 is a failure, also the successful-looking ones.
  const std::vector<std::pair<int, std::string>> statuses = {
      {500, "HTTP Status Code: 500 Internal Server Error [sending "},
      {201, "HTTP Status Code: 201 Created\n"},
      {202, "HTTP Status Code: 202 Accepted\n"},
      {204, "HTTP Status Code: 204 No Content\n"},
  };
  for (const auto& [status, text] : statuses) {
    (*sink)->PushReply({.status = status, .body = status == 204 ? "" : "{}"});
    reportConfig(cfg, o, *client);
  }
  log::UseWriter(nullptr, true);
  ASSERT_EQ(lines->size(), statuses.size());
  for (size_t i = 0; i < statuses.size(); ++i) {
    const std::string& line = lines->at(i);
    EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
    EXPECT_NE(line.find("can't report config to API: " + statuses[i].second), std::string::npos)
        << line;
    EXPECT_EQ(line.find(token), std::string::npos);
  }
}

// 64-bit options keep their meaning where narrower limits take them: they saturate, never wrap
// (4294967297 cut to 32 bits would be 1: one backup, log level FATAL).
TEST(SetupTest, LogSettingsSaturate) {
  struct Case {
    int64_t max_size, max_backups, level;
    LogSettings want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int kIntMax = std::numeric_limits<int>::max();
  constexpr int kIntMin = std::numeric_limits<int>::min();
  for (const Case& c : std::vector<Case>{
           {50, 5, 4, {50000000, 5, 4}},
           {0, 0, 0, {0, 0, 0}},
           {4294967297, 4294967297, 4294967297, {4294967297000000, kIntMax, kIntMax}},
           {kMax, kMax, kMax, {kMax, kIntMax, kIntMax}},
           {-kMax,
            -4294967297,
            -4294967297,
            {std::numeric_limits<int64_t>::min(), kIntMin, kIntMin}},
       }) {
    Options o;
    o.log_max_size = c.max_size;
    o.log_max_backups = c.max_backups;
    o.log_level = c.level;
    LogSettings s = logSettings(o);
    EXPECT_EQ(s.max_size_bytes, c.want.max_size_bytes) << c.max_size;
    EXPECT_EQ(s.max_backups, c.want.max_backups) << c.max_backups;
    EXPECT_EQ(s.level, c.want.level) << c.level;
  }
}

}  // namespace
}  // namespace qn::agent
