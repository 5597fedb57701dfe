/*
 * Checks the agent's options from their registration to a finished start-up. The table test
 * compares the store's entries with a written list; the others feed command lines to configInit
 * and look at the resulting Options, the printed text or the exit code. The store's output, exit
 * and environment functions are replaced where a test needs that, so that the host's settings stay
 * out and an exit can be observed. Where the process really ends, the call runs in a death test's
 * child process.
 */
#include "agent/options.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/telemetry/catalog/catalog.h"

namespace qn::agent {
namespace {

// Pins the name, default and visibility of each option. The rows are in name order, the order in
// which VisitAll is expected to walk, so a new option needs its row at the sorted place and not at
// the end.
TEST(AgentOptionsTest, TableOfOptions) {
  config::Config cfg;
  Options o;
  registerOptions(cfg, o);

  struct Row {
    std::string name;
    std::string default_text;
    bool hidden;
  };
  const std::vector<Row> rows = {
      {"api-token", "", false},
      {"api-uri", "https://api.quenlo.com/api", false},
      {"build-version", "false", true},
      {"cloud-tags-interval", "30m0s", false},
      {"config-file", "/etc/quenlo/qn-os-metrics.conf,/etc/quenlo/global.conf", false},
      {"count-file-descriptors", "auto", true},
      {"disable-disk-fault-detection", "false", true},
      {"disable-system-metrics", "false", false},
      {"disk-full-threshold-crit", "5", false},
      {"disk-full-threshold-warn", "10", false},
      {"dry-run", "false", true},
      {"duplicate-event-delay", "1h0m0s", true},
      {"enable-cloud-tags", "false", false},
      {"enable-cloudwatch", "true", false},
      {"enable-ctxt-ranking", "false", true},
      {"enable-oom-events", "true", false},
      {"fault-duration", "15s", false},
      {"fault-interlude", "2m0s", false},
      {"fetch-config", "true", true},
      {"h", "false", true},
      {"help", "false", false},
      {"help-json", "false", false},
      {"help-secret", "false", true},
      {"host-id", "0", false},
      {"license", "false", true},
      {"list-metrics", "false", false},
      {"list-metrics-json", "false", false},
      {"lock-dir", "/var/lock/quenlo", false},
      {"log-dir", "/var/log/quenlo/", false},
      {"log-level", "4", false},
      {"log-max-backups", "5", false},
      {"log-max-size", "50", false},
      {"log-type", "file", false},
      {"max-processes", "100", false},
      {"override-os-certs", "false", true},
      {"parameter-store-prefix", "", false},
      {"pid-dir", "/var/run", true},
      {"profiling", "", true},
      {"proxy-uri", "", false},
      {"robust-rate", "1", true},
      {"robust-timeout", "5s", true},
      {"sample-batch-size", "0", true},
      {"skip-certs", "false", true},
      {"tags-sync-mode", "merge", false},
      {"version", "false", false},
  };
  // The outputs' options are the outputs table's, registered among these and checked there.
  std::set<std::string> outputs_options;
  {
    // Finds the outputs' option names with a second store: whatever is present after Init is built
    // in, and whatever AddOptions brings on top belongs to the outputs. The list thus needs no
    // upkeep here.
    config::Config c;
    c.Init();
    std::set<std::string> built_in;
    c.VisitAll([&](const config::OptionEntry& e) { built_in.insert(e.name); });
    outputs::table::Options oo;
    outputs::table::AddOptions(c, oo);
    c.VisitAll([&](const config::OptionEntry& e) {
      if (!built_in.contains(e.name)) outputs_options.insert(e.name);
    });
  }
  EXPECT_FALSE(outputs_options.empty());
  std::vector<std::string> names;
  cfg.VisitAll([&](const config::OptionEntry& e) {
    // erase does two jobs. It returns 1 for an outputs' option, which is left out of `names` and
    // ticked off the set, and 0 for one that must have a row. Names still in the set after the
    // walk were never registered by the agent.
    if (outputs_options.erase(e.name) == 0) names.push_back(e.name);
  });
  EXPECT_TRUE(outputs_options.empty()) << "outputs' options not registered by the agent";
  // Fatal on a mismatch, because the loop below indexes `names` by row number.
  ASSERT_EQ(names.size(), rows.size());  // 38 of the agent's own and 7 built-in
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(names[i], rows[i].name);
    const config::OptionEntry* e = cfg.Lookup(rows[i].name);
    ASSERT_NE(e, nullptr) << rows[i].name;
    EXPECT_EQ(e->default_value, rows[i].default_text) << rows[i].name;
    EXPECT_EQ(cfg.IsHidden(rows[i].name), rows[i].hidden) << rows[i].name;
    // api-token must be the one sensitive option among these rows; a second one marked so would
    // fail here.
    EXPECT_EQ(cfg.IsSensitive(rows[i].name), rows[i].name == "api-token") << rows[i].name;
  }
  EXPECT_EQ(cfg.Lookup("log-level")->usage, "Logging level (DISABLED, FATAL, ... DEBUG)");
  EXPECT_EQ(cfg.Name, "qn-os-metrics");
  EXPECT_EQ(cfg.EnvPrefix, "QN");
  // Tied to the version text of the build, so this line and the one in the list-metrics-json check
  // change with each new version.
  EXPECT_EQ(cfg.Version.String(), "1.8.284");
  EXPECT_TRUE(cfg.BuildVersion.starts_with("# Built "));
}

TEST(AgentOptionsTest, CountFileDescriptorsWords) {
  config::Config cfg;
  Options o;
  registerOptions(cfg, o);
  // A word outside the list comes back as an error from Set and doesn't end the process; that is
  // left to configInit.
  EXPECT_EQ(cfg.Set("count-file-descriptors", "maybe").message(), "value not allowed");
  ASSERT_TRUE(cfg.Set("count-file-descriptors", "false").ok());
  EXPECT_EQ(o.count_file_descriptors.Int(), kCountFdsFalse);
}

// No token or host id is given on these command lines, which also proves that the printing options
// are served before the required ones are checked.
TEST(AgentOptionsTest, PrintingOptionsEndWithCodeZero) {
  struct Exited {
    int code;
  };
  for (std::string arg : {"--help-secret", "--license", "--list-metrics", "--list-metrics-json"}) {
    config::Config cfg;
    Options o;
    std::ostringstream out;
    cfg.Stdout = [&out](std::string_view s) { out << s; };
    // Throwing takes the place of ending the process: it unwinds out of configInit with the code,
    // and the test can then inspect what was printed.
    cfg.Exit = [](int code) { throw Exited{code}; };
    // An empty environment, so that QN-prefixed variables of the machine running the test can't
    // change the result.
    cfg.Environ = [] { return std::vector<std::string>{}; };
    // The explicit config-file overrides the default list under /etc/quenlo, which may exist on
    // the test machine.
    cfg.CommandLine = {arg, "--config-file="};
    try {
      configInit(cfg, o);
      FAIL() << arg << " did not end the process";
    } catch (const Exited& e) {
      EXPECT_EQ(e.code, 0);
    }
    if (arg == "--license") {
      EXPECT_EQ(out.str(), std::string(LicenseText()) + "\n");
      EXPECT_NE(out.str().find("-- zlib --"), std::string::npos);
    } else if (arg == "--list-metrics") {
      EXPECT_EQ(out.str(), telemetry::catalog::ListText("qn-os-metrics"));
    } else if (arg == "--list-metrics-json") {
      EXPECT_EQ(out.str(), telemetry::catalog::ListJSON("qn-os-metrics", "1.8.284"));
    } else {
      // dry-run is a hidden option, so finding it shows that the full list was printed and not the
      // ordinary help.
      EXPECT_NE(out.str().find("  -dry-run "), std::string::npos) << out.str();
      EXPECT_NE(out.str().find("  -help-secret=\"false\""), std::string::npos);
    }
  }
}

// With an open output and no token the agent runs without the API (and without a host id);
// without an open output the missing token stays fatal (code 3).
TEST(AgentOptionsTest, OpenOutputWithoutTokenRunsWithoutApi) {
  struct Case {
    std::vector<std::string> args;
    bool use_api;
  };
  for (const Case& c : std::vector<Case>{
           {{"--prometheus-listen=127.0.0.1:9717"}, false},
           {{"--remote-write-url=http://127.0.0.1:9090/api/v1/write"}, false},
           {{"--prometheus-listen=127.0.0.1:9717", "--api-token=t", "--host-id=7"}, true},
       }) {
    config::Config cfg;
    Options o;
    cfg.Environ = [] { return std::vector<std::string>{}; };
    cfg.CommandLine = c.args;
    cfg.CommandLine.push_back("--config-file=");
    // Runs to its end here, so it also pins the test's own thread to one processor for as long as
    // this process lives.
    configInit(cfg, o);
    EXPECT_EQ(o.use_api, c.use_api) << c.args[0];
    // fetch_config starts out true, so the first two cases show it being cleared along with
    // use_api and the third shows it left alone.
    EXPECT_EQ(o.fetch_config, c.use_api) << c.args[0];
  }
  auto no_token = [] {
    config::Config cfg;
    Options o;
    cfg.Environ = [] { return std::vector<std::string>{}; };
    // The host id is supplied so that the token is the only required option absent.
    cfg.CommandLine = {"--host-id=7", "--config-file="};
    configInit(cfg, o);
  };
  // Runs the lambda in a child process and matches the text against its standard error, so the
  // test itself survives the exit.
  EXPECT_EXIT(no_token(), ::testing::ExitedWithCode(3), "api-token flag required");
}

// The remote-write labels reach the writer's settings; a set that cannot be sent ends start-up
// with a line naming the option and the item, never its text.
TEST(AgentOptionsTest, RemoteWriteLabels) {
  // Needs no token or host id, since the remote-write URL counts as an open output. The options
  // are the caller's, so they can be read after the local store is gone.
  auto init = [](const std::string& labels, Options& o) {
    config::Config cfg;
    cfg.Environ = [] { return std::vector<std::string>{}; };
    cfg.CommandLine = {"--remote-write-url=http://127.0.0.1:9090/api/v1/write",
                       "--remote-write-labels=" + labels, "--config-file="};
    configInit(cfg, o);
  };
  Options o;
  init("env=prod,dc=eu-1", o);
  EXPECT_EQ(o.outputs.remote_write_labels, "env=prod,dc=eu-1");
  // Items are counted from 1: "env=prod" is accepted and "9zz=x", whose name starts with a digit,
  // is item 2. The expected text is a regular expression, hence the escaped parenthesis.
  EXPECT_EXIT(
      {
        Options bad;
        init("env=prod,9zz=x", bad);
      },
      ::testing::ExitedWithCode(1),
      "remote-write-labels: the name of item 2 is not a label name \\(letters, digits");
}

// Done in a thread of its own because the mask belongs to a thread: the restriction goes away with
// it, and the thread running the tests keeps its processors.
TEST(AgentOptionsTest, OneProcessor) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  std::thread t([&] {
    ASSERT_TRUE(limitToOneProcessor().ok());
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
  });
  t.join();
}

}  // namespace
}  // namespace qn::agent
