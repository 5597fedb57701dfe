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

namespace qn::agent {

// The API client of the process, made by startupSetup; null before.
std::shared_ptr<api::Client> ApiClient();

// Runs right after configInit in the main task. Ends the process on failure: code 4 for the
// network set-up ("bad proxy:"), 7 for the configuration fetch ("failed to get config from the
// API:"), 1 for a bad log-type or a log sink that cannot be opened.
void startupSetup(config::Config& cfg, Options& options);

// The log file of the "file" sink: <log-dir>/<agent>.log.
std::string logFilePath(std::string_view log_dir, std::string_view agent_name);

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
