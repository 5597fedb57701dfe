/*
 * Builds the agent's configuration at start-up. registerOptions ties each field of an Options
 * object to a named option in the store; configInit then parses, serves the options that only
 * print something, and checks the rest, ending the process on a bad value. What survives is
 * adjusted in place: the API is switched off when there is no token, and the chosen
 * descriptor-counting word is turned into its integer. Last, the calling thread is pinned to one
 * processor, which has to happen before other threads are started.
 */
#include "agent/options.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "cloud/aws/services.h"
#include "config/build_info.h"
#include "core/telemetry/catalog/catalog.h"
#include "log/log.h"
#include "runtime/common.h"
#include "sys/ps/psdata.h"

namespace qn::agent {

// Built on the first call and the same object ever after. The language makes that construction
// thread-safe, but later access has no lock, so writes belong to start-up, before other tasks read
// it.
Options& GlobalOptions() {
  static Options options;
  return options;
}

config::Config& GlobalConfig() {
  static config::Config cfg;
  return cfg;
}

// The store keeps pointers into `o`, so `o` must outlive the parsing done through `cfg`. The value
// a field holds when it is added is the option's default: 30 minutes in cloud_tags_interval shows
// as "30m0s". To change a default, change the initializer in Options.
void registerOptions(config::Config& cfg, Options& o) {
  cfg.Name = kAgentName;
  cfg.Version.text = config::kVersionText;
  cfg.ConfigFile = kDefaultConfigFiles;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.ParameterStorePrefix.clear();
  // The parameter store is AWS SSM, with the default credential chain and region settings.
  cfg.MakeParameterStoreClient = aws::NewParameterStoreClient;
  cfg.Synopsis =
      "the Quenlo host monitoring agent: it collects operating-system metrics every second and "
      "sends them to the local qn-aggregator agent";

  // Built from the logger's own level names so that the help follows them; it reads "Logging level
  // (DISABLED, FATAL, ... DEBUG)".
  const std::string log_level_help =
      fmt::format("Logging level ({}, {}, ... {})", log::LevelString(log::kDisabled),
                  log::LevelString(log::kFatal), log::LevelString(log::kDebug));

  // Adds the store's built-in options, config-file among them, whose default is the file list set
  // above. The agent's own options follow.
  cfg.Init();
  cfg.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robust_timeout, "robust-timeout",
          "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&o.fault_duration, "fault-duration",
          "How long to gather extra data when there is a fault");
  cfg.Add(&o.fault_interlude, "fault-interlude",
          "How long after a fault before triggering another");
  cfg.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  outputs::table::AddOptions(cfg, o.outputs);
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.api_uri, "api-uri", "The URI of the Quenlo API");
  cfg.Add(&o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that "
          "certificate");
  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.list_metrics, "list-metrics", "Print the metric families this program sends");
  cfg.Add(&o.list_metrics_json, "list-metrics-json",
          "Print the metric families this program sends as JSON");
  cfg.Add(&o.log_dir, "log-dir",
          "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&o.log_level, "log-level", log_level_help);
  cfg.Add(&o.log_max_size, "log-max-size",
          "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.profiling, "profiling",
          "Enable the run-time profiler and upload its profiles, as type/interval (example: "
          "cpu/30s)");
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.duplicate_event_delay, "duplicate-event-delay",
          "Time delay between reports of duplicate events");
  cfg.Add(&o.disk_full_threshold_warn, "disk-full-threshold-warn",
          "Percent-space-remaining threshold for reporting disk-full warning events");
  cfg.Add(&o.disk_full_threshold_crit, "disk-full-threshold-crit",
          "Percent-space-remaining threshold for reporting disk-full critical events");
  cfg.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  cfg.Add(&o.max_processes, "max-processes",
          "The maximum allowed number of processes that the agent should track at any one time.");
  // Bound to a word list instead of a plain string, so a word other than auto, true or false is
  // refused when it is set.
  cfg.Add(&o.count_file_descriptors, "count-file-descriptors",
          "Count the number of file descriptors each program is using");
  cfg.Add(&o.disable_disk_fault_detection, "disable-disk-fault-detection",
          "Disable disk fault detection");
  cfg.Add(&o.enable_cloudwatch, "enable-cloudwatch", "Enable AWS CloudWatch metrics for EC2 hosts");
  cfg.Add(&o.enable_ctxt_ranking, "enable-ctxt-ranking",
          "Enable sending metrics about top-N processes by context switches. Slow.");
  cfg.Add(&o.enable_oom_events, "enable-oom-events", "Enable OOM Killer detector and events");
  cfg.Add(&o.disable_system_metrics, "disable-system-metrics",
          "Only report Quenlo agents metrics, used mainly for off-host installations");
  cfg.Add(&o.enable_cloud_tags, "enable-cloud-tags", "Enable fetching tags from AWS automatically");
  cfg.Add(&o.cloud_tags_interval, "cloud-tags-interval",
          "Synchronization time interval before triggering another tag fetching");
  cfg.Add(&o.tags_sync_mode, "tags-sync-mode",
          "Tags synchronization mode: 'merge' to apply tags additively or 'mirror' to force the "
          "exact provided set.");
  cfg.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&o.help_secret, "help-secret", "Print all configuration options");

  // Hidden options can still be set, and help-secret prints them. The names are matched as text,
  // so a renamed option must be changed here as well.
  cfg.Hide({"robust-rate", "robust-timeout", "override-os-certs", "skip-certs", "license",
            "profiling", "fetch-config", "pid-dir", "duplicate-event-delay", "sample-batch-size",
            "count-file-descriptors", "disable-disk-fault-detection", "enable-ctxt-ranking",
            "dry-run", "help-secret"});
  cfg.Sensitive({"api-token"});
}

// The order of the steps matters. The printing options come before the checks, so --license works
// with neither a token nor a host id. The token check comes before the host id check because it
// decides use_api, on which the latter depends.
void configInit(config::Config& cfg, Options& o) {
  registerOptions(cfg, o);

  if (Error e = cfg.Parse(); !e.ok()) log::Fatal(e.message());

  if (o.help_secret) {
    cfg.Usage(true);
    cfg.Exit(0);
    // Exit is a replaceable function of the store; should a replacement come back, this return
    // keeps the start-up from going on.
    return;
  }
  if (o.license) {
    cfg.Stdout(std::string(LicenseText()) + "\n");
    cfg.Exit(0);
    return;
  }
  if (o.list_metrics || o.list_metrics_json) {
    // With both list options given, the JSON form wins.
    cfg.Stdout(o.list_metrics_json ? telemetry::catalog::ListJSON(cfg.Name, cfg.Version.String())
                                   : telemetry::catalog::ListText(cfg.Name));
    cfg.Exit(0);
    return;
  }
  // Without a token, fetch_config is cleared too, even if it was set explicitly, since there is no
  // API to fetch from.
  if (o.api_token.empty()) {
    // Someone who only wants the open outputs (Prometheus) has no token: the agent then runs
    // without the API. Without an open output there is nothing to send to but the API's world.
    if (!outputs::table::OpenOutputsOn(o.outputs)) common::Fatalln(3, "api-token flag required.");
    o.use_api = false;
    o.fetch_config = false;
  }
  // The token travels in a header: a line end in it would add headers of its own. The token
  // itself is never shown.
  if (o.use_api && HasControlCharacters(o.api_token)) {
    log::Fatal(
        "api-token holds a control character (such as a line end), which cannot be sent in "
        "an HTTP header");
  }
  // Zero is the default and so means "not given"; it can't be used as a real host id with the API.
  if (o.host_id == 0 && o.use_api) log::Fatal("host-id flag required.");
  // A URL or credential that cannot be sent safely is refused before any task starts; the
  // message names the option, never its value.
  if (Error e = outputs::table::Check(o.outputs); !e.ok()) log::Fatal(e.message());
  // Refused before any task starts: the process collector's tracked set needs room for one.
  if (Error e = sys::ps::ValidateMaxProcesses(o.max_processes); !e.ok()) log::Fatal(e.message());

  // Failure is only a warning: the agent works without the limit, for instance where a sandbox
  // forbids the call.
  if (Error e = limitToOneProcessor(); !e.ok()) {
    log::Warnf("cannot limit the agent to one processor: {}", e.message());
  }
  // Taken after parsing, as the field would otherwise keep the integer of "auto"; "false", for
  // example, gives 2.
  o.count_fds = o.count_file_descriptors.Int();
}

// Linux applies the mask to the calling thread alone, and threads created later inherit it. It
// therefore covers the whole process only when called before any other thread exists.
Error limitToOneProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Starts from the processors already permitted, because processor 0 may be closed to this
  // process by a container or taskset. With {2, 3} allowed, the loop passes over 0 and 1 and pins
  // to 2.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return Error(std::string("sched_getaffinity: ") + std::strerror(errno));
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Only the first permitted processor is tried; an error here is returned and the next one
    // isn't attempted.
    if (::sched_setaffinity(0, sizeof one, &one) != 0) {
      return Error(std::string("sched_setaffinity: ") + std::strerror(errno));
    }
    return OkError();
  }
  // Reached only if the mask read above was empty.
  return Error("no processor available");
}

}  // namespace qn::agent
