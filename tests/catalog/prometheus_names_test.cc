// The Prometheus names of the whole catalogue, as Prometheus's own linter sees them: one series
// of every family (with a HELP and TYPE line, its labels and the fixed host_id label) through
// `promtool check metrics`, which fails on any naming problem. Skipped where promtool is not
// installed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "child_process.h"
#include "core/telemetry/catalog/catalog.h"
#include "core/telemetry/catalog/pattern.h"

namespace {

using namespace std::chrono_literals;
namespace catalog = qn::telemetry::catalog;

TEST(PrometheusNamesTest, PromtoolAcceptsEveryFamily) {
  const char* promtool = "/usr/bin/promtool";
  if (::access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  std::string body;
  for (const catalog::Family& f : catalog::Families()) {
    const catalog::PromFamily& p = catalog::Prometheus(f);
    std::string labels = "host_id=\"1\"";
    const qn::Result<std::vector<catalog::Component>> comps = catalog::ParsePattern(f.pattern);
    ASSERT_TRUE(comps.ok()) << f.pattern;
    for (const catalog::Component& c : *comps) {
      if (c.kind != catalog::Component::kFixed) labels += fmt::format(",{}=\"x\"", c.slot);
    }
    fmt::format_to(std::back_inserter(body), "# HELP {} {}\n# TYPE {} {}\n{}{{{}}} 1\n", p.name,
                   f.help, p.name, p.type == catalog::PromType::kCounter ? "counter" : "gauge",
                   p.name, labels);
  }
  const std::string path = fmt::format("/tmp/qn-promnames-{}.txt", ::getpid());
  std::ofstream(path) << body;
  qn::testing::ChildProcess check(
      {"/bin/sh", "-c", fmt::format("{} check metrics < {}", promtool, path)});
  const std::optional<int> code = check.Wait(60s);
  std::filesystem::remove(path);
  EXPECT_EQ(code, 0) << check.Out() << check.Err();
}

}  // namespace
