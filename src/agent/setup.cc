#include "agent/setup.h"

#include <filesystem>
#include <utility>

#include "base/numeric.h"
#include "config/config.h"
#include "log/log.h"
#include "runtime/common.h"
#include "runtime/locking.h"
#include "xnet/http.h"
#include "xnet/proxy/url.h"

namespace qn::agent {
namespace {

std::shared_ptr<api::Client>& processClient() {
  static std::shared_ptr<api::Client> client;
  return client;
}

void openLogSink(const Options& o) {
  if (o.log_type == "file") {
    // A fresh host may lack the log directory; it may hold fault files of the other agents too.
    if (Error e = runtime::MkdirAll(o.log_dir, 0750); !e.ok()) log::Fatal(e.message());
    LogSettings s = logSettings(o);
    Error e = log::UseLogfile(logFilePath(o.log_dir, kAgentName), s.max_size_bytes, s.max_backups,
                              true, true);
    if (!e.ok()) log::Fatal(e.message());
  } else if (o.log_type == "syslog") {
    Error e = log::UseSyslog(kAgentName);
    if (!e.ok()) log::Fatal(e.message());
  } else if (o.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:" + o.log_type);
  }
}

}  // namespace

std::shared_ptr<api::Client> ApiClient() { return processClient(); }

LogSettings logSettings(const Options& o) {
  return LogSettings{SaturatingMul(o.log_max_size, 1000000), SaturateCast<int>(o.log_max_backups),
                     SaturateCast<log::LogLevel>(o.log_level)};
}

Error answerError(const api::Answer& answer) {
  if (!answer.error.ok()) return answer.error;
  if (!answer.response) return Error("HTTP nil response");
  if (answer.response->status_code != 200) {
    return Error(fmt::format("HTTP Status Code: {}", answer.response->status));
  }
  return OkError();
}

std::string logFilePath(std::string_view log_dir, std::string_view agent_name) {
  std::filesystem::path p(log_dir);
  p /= std::string(agent_name) + ".log";
  return p.lexically_normal().string();
}

void startupSetup(config::Config& cfg, Options& o) {
  api::SetBaseURL(o.api_uri);
  std::shared_ptr<api::Client> client = api::NewClient(o.api_token);
  client->SetReadOnly(o.dry_run);
  processClient() = client;

  if (Error e = xnet::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs); !e.ok()) {
    common::Fatalln(4, "bad proxy:", e);
  }

  if (o.fetch_config) {
    api::ConfigAnswer answer = client->Agents.GetConfig(o.host_id, kAgentName);
    if (Error e = answerError(answer); !e.ok()) {
      common::Fatalln(7, "failed to get config from the API:", e);
    }
    cfg.SetMultipleWithSource(config::kSourceApi, answer.config);
    o.count_fds = o.count_file_descriptors.Int();
  }

  openLogSink(o);
  log::SetLevel(logSettings(o).level);
  client->Log = std::make_shared<api::LevelledLogger>();
}

api::ConfigData buildConfigReport(const config::CurrentOptions& current) {
  api::ConfigData data;
  for (const auto& [name, option] : current) {
    api::ConfigElem elem;
    if (option.Sensitive && !option.Value.empty()) {
      elem.Value = std::string(kMaskedValue);
    } else if (name == "proxy-uri") {
      elem.Value = proxy::RedactURL(option.Value);
    } else {
      elem.Value = option.Value;
    }
    elem.Source = option.Source;
    elem.Sensitive = option.Sensitive;
    data.Elems.emplace(name, std::move(elem));
  }
  return data;
}

void reportConfig(config::Config& cfg, const Options& o, api::Client& client) {
  if (!o.fetch_config) return;
  api::Answer answer =
      client.Agents.ReportConfig(o.host_id, kAgentName, buildConfigReport(cfg.CurrentConfig()));
  if (Error e = answerError(answer); !e.ok()) {
    log::Warnf("can't report config to API: {}", e.message());
  }
}

}  // namespace qn::agent
