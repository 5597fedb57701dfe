/*
 * Checks the rule on plain values, then the cached decision with the log captured in a string. The
 * cache lasts as long as the process, so the second test needs to be the first caller of
 * IsSupervisorChild in its process.
 */
#include "runtime/supervisor_child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "log/log.h"

namespace qn::runtime {
namespace {

struct Capture : log::LineWriter {
  std::string* out;
  explicit Capture(std::string* o) : out(o) {}
  void WriteLine(std::string_view line) override { out->append(line); }
};

TEST(SupervisorChildTest, AnyNonEmptyValueMarksAChild) {
  EXPECT_FALSE(SupervisorChildFromEnv(nullptr));
  EXPECT_FALSE(SupervisorChildFromEnv(""));
  EXPECT_TRUE(SupervisorChildFromEnv("1"));
  // The content is not interpreted: "0" and a single blank count as set.
  EXPECT_TRUE(SupervisorChildFromEnv("0"));
  EXPECT_TRUE(SupervisorChildFromEnv(" "));
}

TEST(SupervisorChildTest, DecidedAndLoggedOnceFromTheEnvironment) {
  std::string got;
  log::UseWriter(std::make_unique<Capture>(&got), false);
  log::SetLevel(log::kDebug);
  setenv("__QN_SUPERVISOR", "yes", 1);
  EXPECT_TRUE(IsSupervisorChild());
  unsetenv("__QN_SUPERVISOR");
  EXPECT_TRUE(IsSupervisorChild());
  log::SetLevel(log::kInfo);
  log::UseWriter(std::make_unique<Capture>(nullptr), false);
  // Skips to the second ']' and the blank after it, leaving just the message.
  EXPECT_EQ(got.substr(got.find(']', got.find(']') + 1) + 2), "IsSupervisorChild true\n");
  EXPECT_EQ(got.find("IsSupervisorChild", got.find("IsSupervisorChild") + 1), std::string::npos);
}

}  // namespace
}  // namespace qn::runtime
