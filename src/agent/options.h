// The agent's options: the process-wide variables every task reads, their registration on the
// option store (names, defaults, help texts, hidden and sensitive marks) and configInit, which
// parses them and checks the required ones. Written once in the main task at start-up, read-only
// afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/option_value.h"
#include "outputs/table/table.h"

namespace qn::agent {

inline constexpr char kAgentName[] = "qn-os-metrics";
inline constexpr char kDefaultConfigFiles[] =
    "/etc/quenlo/qn-os-metrics.conf,/etc/quenlo/global.conf";
inline constexpr char kEnvPrefix[] = "QN";

// Integers of the count-file-descriptors words.
inline constexpr int kCountFdsAuto = 0;
inline constexpr int kCountFdsTrue = 1;
inline constexpr int kCountFdsFalse = 2;

struct Options {
  double robust_rate = 1;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds fault_duration = std::chrono::seconds(15);
  std::chrono::nanoseconds fault_interlude = std::chrono::minutes(2);
  uint64_t host_id = 0;
  // The outputs' options (aggr-uri and aggr-bin-proto, prometheus-listen, remote-write-*).
  outputs::table::Options outputs;
  std::string proxy_uri;
  std::string api_uri = "https://api.quenlo.com/api";
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  bool license = false;
  bool list_metrics = false;
  bool list_metrics_json = false;
  std::string log_dir = "/var/log/quenlo/";
  std::string log_type = "file";
  int64_t log_level = 4;
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir = "/var/lock/quenlo";
  std::string pid_dir = "/var/run";
  std::chrono::nanoseconds duplicate_event_delay = std::chrono::hours(1);
  double disk_full_threshold_warn = 10;
  double disk_full_threshold_crit = 5;
  int64_t sample_batch_size = 0;
  int64_t max_processes = 100;
  config::StringChoose count_file_descriptors{
      {{"auto", kCountFdsAuto}, {"true", kCountFdsTrue}, {"false", kCountFdsFalse}}, "auto"};
  bool disable_disk_fault_detection = false;
  bool enable_cloudwatch = true;
  bool enable_ctxt_ranking = false;
  bool enable_oom_events = true;
  bool disable_system_metrics = false;
  bool enable_cloud_tags = false;
  std::chrono::nanoseconds cloud_tags_interval = std::chrono::minutes(30);
  std::string tags_sync_mode = "merge";
  bool dry_run = false;
  bool help_secret = false;

  // The integer of the chosen count-file-descriptors word, kept by configInit.
  int count_fds = kCountFdsAuto;
  // False when the agent runs without the monitoring API (no api-token, an open output on):
  // no check-ins, configuration fetch or report, events or host variables upload. Set by
  // configInit.
  bool use_api = true;
};

// The process-wide options and the store they were read with (the store keeps the source of
// every option for the configuration report).
Options& GlobalOptions();
config::Config& GlobalConfig();

// Sets the store's fixed fields (name, version, configuration files, environment prefix, build
// description) and registers the agent's options, bound to `options`, in their documented order.
void registerOptions(config::Config& cfg, Options& options);

// Registers, parses (the store's CommandLine) and checks the options; ends the process on
// failure (code 1, or 3 for a missing api-token) and after help-secret, license, list-metrics and
// list-metrics-json (code 0). Without an api-token but with an open output on, the agent runs
// without the API (use_api false; host-id may then be left at 0).
void configInit(config::Config& cfg, Options& options);

// The usage terms printed by --license.
const char* LicenseText();

// Restricts the process to one processor (the first one it may run on) so that at most one of
// its threads runs agent code at any moment.
Error limitToOneProcessor();

}  // namespace qn::agent
