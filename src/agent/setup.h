// The start-up set-up that follows the parsed options: the process-wide API client, the network
// transport, the configuration fetched from the API, the log sink and level; and the report of
// the effective configuration sent back to the API once the agent runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/options.h"
#include "api/client.h"
#include "api/endpoints.h"
#include "config/config.h"
#include "log/log.h"

namespace qn::agent {

// The API client of the process, made by startupSetup; null before.
std::shared_ptr<api::Client> ApiClient();

// Runs right after configInit in the main task. Ends the process on failure: code 4 for the
// network set-up ("bad proxy:"), 7 for the configuration fetch ("failed to get config from the
// API:"), 1 for a bad log-type or a log sink that cannot be opened.
void startupSetup(config::Config& cfg, Options& options);

// The log file of the "file" sink: <log-dir>/<agent>.log.
std::string logFilePath(std::string_view log_dir, std::string_view agent_name);

// The log file's rotation limits and the log level in effect for the options. The options are
// 64-bit: a value beyond what a limit can hold saturates rather than wrapping (a huge
// log-max-backups keeps every backup, a huge log-level is the highest level).
struct LogSettings {
  int64_t max_size_bytes;  // log-max-size times 1000000
  int max_backups;
  log::LogLevel level;  // before SetLevel clamps it to 0..7
};
LogSettings logSettings(const Options& options);

// The error of an answer, or a status other than 200 (which the agent counts as a failure even
// when the client does not).
Error answerError(const api::Answer& answer);

// What a sensitive option's value is replaced with in the configuration report.
inline constexpr std::string_view kMaskedValue = "secret";

// The configuration report: every option with its text, source and sensitive mark. The value of
// a sensitive option never leaves the process: a non-empty one is replaced by kMaskedValue. A
// password inside proxy-uri ("http://user:pass@host:3128") is replaced by "xxxxx".
api::ConfigData buildConfigReport(const config::CurrentOptions& current);

// Sends the configuration report when fetch-config is on; a failure is logged at warning level
// ("can't report config to API: ...") and the agent goes on.
void reportConfig(config::Config& cfg, const Options& options, api::Client& client);

}  // namespace qn::agent
