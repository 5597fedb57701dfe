#include "outputs/table/table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qn::outputs::table {
namespace {

// A value of each open output's enabling option that enables it.
const std::map<std::string, std::string> kEnabling = {
    {"prometheus-listen", "127.0.0.1:0"},
    {"remote-write-url", "http://127.0.0.1:1/api/v1/write"},
};

// Rules every row keeps: a unique name, a registered enabling option that alone turns it on (the
// aggregator is always on), a factory; the open outputs come first and the aggregator last, as
// it takes each sample over.
TEST(OutputsTableTest, RowsAreWellFormed) {
  std::set<std::string_view> names;
  std::span<const Row> rows = Rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().name, "aggregator");
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    EXPECT_TRUE(names.insert(r.name).second);
    ASSERT_NE(r.enabled, nullptr);
    EXPECT_NE(r.make, nullptr);
    config::Config cfg;
    Options o;
    AddOptions(cfg, o);
    EXPECT_NE(cfg.Lookup(r.option), nullptr) << r.option;
    if (!r.open) {
      EXPECT_EQ(&r, &rows.back());
      EXPECT_TRUE(r.enabled(o));
      continue;
    }
    EXPECT_FALSE(r.enabled(o));
    ASSERT_TRUE(kEnabling.contains(std::string(r.option))) << "no enabling value for " << r.option;
    ASSERT_TRUE(cfg.Set(r.option, kEnabling.at(std::string(r.option))).ok());
    EXPECT_TRUE(r.enabled(o));
    EXPECT_TRUE(OpenOutputsOn(o));
  }
  config::Config cfg;
  Options o;
  AddOptions(cfg, o);
  EXPECT_FALSE(OpenOutputsOn(o));
}

// The outputs' options as the usage text shows them: name, default and whether the value is a
// secret (masked in the usage text and the configuration report).
TEST(OutputsTableTest, Options) {
  struct Expected {
    std::string name, default_text;
    bool sensitive;
  };
  const std::vector<Expected> want = {
      {"aggr-bin-proto", "true", false},
      {"aggr-uri", "/var/run/quenlo/qn-aggregator/ipc.gob,127.0.0.1:8034", false},
      {"prometheus-listen", "", false},
      {"remote-write-bearer-token", "", true},
      {"remote-write-labels", "", false},
      {"remote-write-password", "", true},
      {"remote-write-url", "", false},
      {"remote-write-user", "", true},
  };
  config::Config cfg;
  cfg.Init();
  std::set<std::string> built_in;
  cfg.VisitAll([&](const config::OptionEntry& e) { built_in.insert(e.name); });
  Options o;
  AddOptions(cfg, o);
  std::vector<Expected> got;
  cfg.VisitAll([&](const config::OptionEntry& e) {
    if (!built_in.contains(e.name)) {
      got.push_back({e.name, e.default_value, cfg.IsSensitive(e.name)});
      EXPECT_FALSE(cfg.IsHidden(e.name)) << e.name;
    }
  });
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].default_text, want[i].default_text) << want[i].name;
    EXPECT_EQ(got[i].sensitive, want[i].sensitive) << want[i].name;
  }
  EXPECT_EQ(cfg.Lookup("prometheus-listen")->usage,
            "Serve the metrics to Prometheus at GET /metrics on this ADDR:PORT (empty: off)");
}

// The checks run for the enabled outputs only, and their texts name the option.
TEST(OutputsTableTest, ChecksTheEnabledOutputs) {
  Options o;
  o.remote_write_bearer_token = "line\nend";
  EXPECT_TRUE(Check(o).ok());
  o.remote_write_url = "ftp://127.0.0.1/w";
  EXPECT_EQ(Check(o).message(), "remote-write-url must be an http:// or https:// URL");
  o.remote_write_url = "http://127.0.0.1:1/w";
  EXPECT_EQ(Check(o).message(),
            "remote-write-bearer-token holds a control character (such as a line end), which "
            "cannot be sent in an HTTP header");
}

// Make gives the enabled outputs in table order (with the defaults, only the aggregator, which
// opens nothing before its start); a listener that cannot be opened is the start-up's error.
TEST(OutputsTableTest, MakesTheEnabledOutputs) {
  const Context ctx{.agent_name = "qn-os-metrics", .host_id = 7};
  Options o;
  auto only = Make(o, ctx);
  ASSERT_TRUE(only.ok()) << only.error().message();
  EXPECT_EQ(only->size(), 1u);

  o.prometheus_listen = "127.0.0.1:0";
  o.remote_write_url = "http://127.0.0.1:1/api/v1/write";
  auto all = Make(o, ctx);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  // The Prometheus output and the remote writer run tasks of their own: stopped here.
  const auto deadline = std::chrono::steady_clock::now();
  (*all)[0]->Close(deadline);
  (*all)[1]->Close(deadline);

  o.remote_write_url.clear();
  o.prometheus_listen = "127.0.0.1:x";
  auto bad = Make(o, ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().message().empty());
}

}  // namespace
}  // namespace qn::outputs::table
